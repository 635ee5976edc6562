// The whole wizard from the keyboard alone: Tab to each control, Space to
// press it, the arrows and Home/End in the file list, Space to tick there,
// Escape to close About and the attention window; a rescue of a simulated
// card from the Card step to the summary without the mouse.
#include <thread>

#include <gtest/gtest.h>

#include "app/demo_card.h"
#include "app/file_list.h"
#include "app/pages.h"
#include "app_harness.h"
#include "device/platform_texts.h"
#include "support/test_support.h"

namespace relvane::app {
namespace {

using namespace std::chrono_literals;
using test::FakeComputer;
using test::Gui;
namespace fs = std::filesystem;

// Drives the wizard's real pages through `Gui` with key presses against a `FakeComputer`. The long
// test is one chain: one `AppState` goes through card, imaging, scan and recovery, so each stage
// needs what the stage before left in it. Imaging, scanning and saving end some frames after the
// key that starts them, and `frames_until` draws until their result is on screen. The short test
// sets up a single window by hand and closes it.
constexpr std::uint64_t MiB = 1'048'576;

// Draws up to 3000 frames with 10 ms between them, so a wait gives up after 30 seconds or a little
// more. `done` is asked again after `settle`, so the condition must last and not just flash by.
// The ASSERT leaves only this helper, not the calling test.
template <typename Done>
void frames_until(Gui& gui, AppState& state, Done done) {
  for (int i = 0; i < 3000 && !done(); ++i) {
    gui.frame(state);
    std::this_thread::sleep_for(10ms);
  }
  gui.settle(state);
  ASSERT_TRUE(done());
}

TEST(Keyboard, ARescueFromCardToSummaryWithoutTheMouse) {
  relvane::test::TempDir dir;
  auto demo = make_demo_card(dir / "demo", 16 * MiB);
  ASSERT_TRUE(demo);
  FakeComputer computer;
  const CardDescription card = *simulated_card_description(demo->image);
  // The listed card and the opener come from the same demo image, so the card picked on the page
  // is the one whose bytes are read.
  computer.cards.cards = {card};
  computer.opener = simulated_card_opener(demo->image, {});
  fs::create_directories(dir / "rescues");
  fs::create_directories(dir / "saved");
  computer.folder_answer = dir / "rescues";
  Gui gui;
  AppState state = gui.start(computer);
  // ImGui takes -FLT_MAX as "no mouse", so no control can be hovered while the keys do the work.
  ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);

  gui.tab_to(state, card_label(card), "card-row");
  gui.press(state, ImGuiKey_Space);
  ASSERT_TRUE(state.chosen_card);
  gui.tab_to(state, "Choose folder");
  gui.press(state, ImGuiKey_Space);
  gui.settle(state);
  EXPECT_EQ(state.image_folder, dir / "rescues");
  gui.tab_to(state, std::string(platform_texts().stopped_using_confirmation), "checkbox");
  gui.press(state, ImGuiKey_Space);
  EXPECT_TRUE(state.stopped_using_confirmed);
  gui.tab_to(state, "Start imaging");
  gui.press(state, ImGuiKey_Enter);
  ASSERT_EQ(state.step, Step::Image);
  frames_until(gui, state, [&] { return gui.shows("Continue to scan"); });

  gui.tab_to(state, "Continue to scan");
  gui.press(state, ImGuiKey_Space);
  ASSERT_EQ(state.step, Step::Scan);
  gui.tab_to(state, "Deep scan: also search every sector for lost folders and file signatures", "checkbox");
  gui.press(state, ImGuiKey_Space);
  EXPECT_FALSE(state.deep_scan);
  gui.tab_to(state, "Start scan");
  gui.press(state, ImGuiKey_Space);
  frames_until(gui, state, [&] { return gui.shows("Review and recover files"); });
  gui.tab_to(state, "Review and recover files");
  gui.press(state, ImGuiKey_Space);
  ASSERT_EQ(state.step, Step::Recover);
  const std::size_t found = state.scan_result->files.size();
  // The list steps below index `shown_rows[2]` and untick two files, so the scan has to find
  // enough of them.
  ASSERT_GT(found, 3U);

  // The list: Tab into it, End and Home move, Shift+Down widens the
  // selection, Space unticks what is selected.
  gui.frame(state);
  const std::string first = gui.labels("row").front();
  gui.tab_to(state, first, "row");
  EXPECT_EQ(state.selected_file, state.shown_rows.front());
  gui.press(state, ImGuiKey_End);
  EXPECT_EQ(state.selected_file, state.shown_rows.back());
  gui.press(state, ImGuiKey_Home);
  EXPECT_EQ(state.selected_file, state.shown_rows.front());
  // Shift is held by writing to ImGui's IO, and stays held until it is cleared. It must be
  // released before the Space below, which is meant as a plain key press.
  ImGui::GetIO().KeyShift = true;
  gui.press(state, ImGuiKey_DownArrow);
  ImGui::GetIO().KeyShift = false;
  EXPECT_EQ(state.selection, (std::vector<std::size_t>{state.shown_rows[0], state.shown_rows[1]}));
  gui.press(state, ImGuiKey_Space);
  EXPECT_FALSE(state.ticks[state.shown_rows[0]]);
  EXPECT_FALSE(state.ticks[state.shown_rows[1]]);
  EXPECT_TRUE(state.ticks[state.shown_rows[2]]);

  computer.folder_answer = dir / "saved";
  gui.tab_to(state, "Choose folder");
  gui.press(state, ImGuiKey_Space);
  gui.settle(state);
  EXPECT_EQ(state.recover_folder, dir / "saved");
  // The button's label carries the number of ticked files: all that were found, less the two
  // unticked above.
  const std::string recover = "Recover " + std::to_string(found - 2) + " files";
  gui.tab_to(state, recover);
  gui.press(state, ImGuiKey_Space);
  frames_until(gui, state, [&] { return gui.shows("Files saved", "heading"); });
  // Two layers are checked before the value is read: that a result has arrived, and that it is not
  // an error.
  ASSERT_TRUE(state.recovery_result && *state.recovery_result);
  EXPECT_EQ((*state.recovery_result)->files_saved, found - 2);

  // About opens from the side bar and Escape closes it.
  gui.tab_to(state, "About", "side-entry");
  gui.press(state, ImGuiKey_Space);
  EXPECT_TRUE(state.about_open);
  gui.press(state, ImGuiKey_Escape);
  EXPECT_FALSE(state.about_open);
  on_exit(state);
}

TEST(Keyboard, EscapeAnswersTheAttentionWindow) {
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  state.attention = "Something to read.";
  // One frame is drawn first, so the window is open when Escape arrives.
  gui.frame(state);
  gui.press(state, ImGuiKey_Escape);
  EXPECT_FALSE(state.attention);
}

}  // namespace
}  // namespace relvane::app

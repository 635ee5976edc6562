// Choosing folders and files: without a desktop chooser the window's own
// one opens, and a path can always be typed or pasted; a desktop chooser
// runs off the frame, the window keeps drawing meanwhile and the pages
// ignore clicks until it answers.
#include "app/chooser.h"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/pages.h"
#include "app_harness.h"
#include "support/test_support.h"

namespace relvane::app {
namespace {

using namespace std::chrono_literals;
using test::FakeComputer;
using test::Gui;
using test::test_card;
namespace fs = std::filesystem;

constexpr const char* kNoChooser =
    "Relvane could not show a file chooser. Install zenity (GNOME) or kdialog (KDE) and try again.";

std::string slash(const fs::path& folder) { return folder.string() + "/"; }

TEST(Chooser, WithoutADesktopChooserTheWindowsOwnOneChoosesAFolder) {
  relvane::test::TempDir dir;
  fs::create_directories(dir / "photos" / "2026");
  fs::create_directories(dir / "pictures");
  fs::create_directories(dir / ".hidden");
  FakeComputer computer;
  computer.no_chooser = kNoChooser;
  computer.places = {{"Home", dir.path()}};
  Gui gui;
  AppState state = gui.start(computer);
  gui.frame(state);
  gui.click(state, "Choose folder");
  ASSERT_TRUE(state.choosers.own);
  EXPECT_FALSE(state.attention) << "no dead end: the own chooser instead of a message";
  EXPECT_EQ(gui.labels("chooser-entry"), (std::vector<std::string>{"..", "photos/", "pictures/"}));

  // The pages ignore clicks while it is open: no second chooser.
  const std::size_t asked = computer.picker_titles.size();
  gui.click(state, "Choose folder");
  EXPECT_EQ(computer.picker_titles.size(), asked);

  // Tab completes as far as the folders agree, then into the one meant.
  gui.click(state, "Home");
  gui.type(state, "p");
  gui.press(state, ImGuiKey_Tab);
  EXPECT_EQ(state.choosers.own->path_text, slash(dir.path()) + "p");
  gui.type(state, "h");
  gui.press(state, ImGuiKey_Tab);
  EXPECT_EQ(state.choosers.own->path_text, slash(dir / "photos"));
  gui.press(state, ImGuiKey_Enter);
  EXPECT_FALSE(state.choosers.own);
  EXPECT_EQ(state.image_folder, dir / "photos/");

  // A path that names no folder is said, and nothing is chosen.
  gui.click(state, "Choose folder");
  ASSERT_TRUE(state.choosers.own);
  EXPECT_EQ(state.choosers.own->path_text, slash(dir / "photos")) << "starts where the last choice was";
  gui.type(state, "nowhere");
  gui.press(state, ImGuiKey_Enter);
  ASSERT_TRUE(state.choosers.own);
  EXPECT_TRUE(gui.shows("There is no folder at " + slash(dir / "photos") + "nowhere.", "problem"));
  gui.click(state, "Cancel");
  EXPECT_FALSE(state.choosers.own);
  EXPECT_EQ(state.image_folder, dir / "photos/");

  // A path typed from the root after the folder shown starts again there.
  gui.click(state, "Choose folder");
  gui.type(state, dir.path().string());
  EXPECT_EQ(state.choosers.own->path_text, dir.path().string());
  gui.press(state, ImGuiKey_Enter);
  EXPECT_EQ(state.image_folder, dir.path());
}

TEST(Chooser, TheOwnFileChooserListsImagesAndOpensOne) {
  relvane::test::TempDir dir;
  fs::create_directories(dir / "cards");
  relvane::test::write_bytes(dir / "cards" / "old card.IMG", relvane::test::random_bytes(65536, 3));
  relvane::test::write_text(dir / "cards" / "notes.txt", "not an image");
  FakeComputer computer;
  computer.no_chooser = kNoChooser;
  computer.places = {{"Home", dir.path()}};
  Gui gui;
  AppState state = gui.start(computer);
  gui.frame(state);
  gui.click(state, "Open an existing image");
  ASSERT_TRUE(state.choosers.own);
  gui.click(state, "cards/", "chooser-entry");
  EXPECT_EQ(gui.labels("chooser-entry"), (std::vector<std::string>{"..", "old card.IMG"}));
  gui.frames(state, 40);  // not a double click: the file row lies where the folder's was
  gui.click(state, "old card.IMG", "chooser-entry");
  gui.click(state, "Open");
  EXPECT_FALSE(state.choosers.own);
  EXPECT_EQ(state.image_file, dir / "cards" / "old card.IMG");
  EXPECT_EQ(state.step, Step::Scan);
}

TEST(Chooser, AFolderTypedIntoThePageIsTakenAsChosen) {
  relvane::test::TempDir dir;
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  gui.frame(state);
  gui.click(state, "No folder chosen", "folder");
  gui.type(state, "  \"" + dir.path().string() + "\"  ");  // pasted from a file manager, quotes and all
  gui.press(state, ImGuiKey_Enter);
  EXPECT_EQ(state.image_folder, dir.path());
  EXPECT_TRUE(computer.picker_titles.empty()) << "no chooser was needed";
  gui.frame(state);
  EXPECT_TRUE(gui.shows(dir.path().string(), "folder"));
}

TEST(Chooser, AFileDroppedOnTheWindowOpensAndAFolderBecomesThePagesFolder) {
  relvane::test::TempDir dir;
  relvane::test::write_bytes(dir / "dropped.dd", relvane::test::random_bytes(65536, 9));
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  open_dropped(state, dir.path());
  EXPECT_EQ(state.image_folder, dir.path());
  open_dropped(state, dir / "dropped.dd");
  EXPECT_EQ(state.step, Step::Scan);
  EXPECT_EQ(state.image_file, dir / "dropped.dd");
}

// A desktop chooser that stays open until the test lets it answer.
struct SlowChooser {
  std::mutex mutex;
  std::condition_variable changed;
  bool answer = false;
  void release() {
    std::lock_guard lock(mutex);
    answer = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return answer; });
  }
};

TEST(Chooser, ADesktopChooserRunsOffTheFrameAndThePagesWaitForIt) {
  relvane::test::TempDir dir;
  FakeComputer computer;
  auto slow = std::make_shared<SlowChooser>();
  Gui gui;
  AppState state = gui.start(computer);
  int asked = 0;
  state.services.pick_folder = [slow, &asked, folder = dir.path()](const std::string&) {
    ++asked;
    slow->wait();
    return Result<std::optional<fs::path>>(std::optional<fs::path>(folder));
  };
  gui.frame(state);
  const WidgetRecord* button = gui.find("Choose folder");
  ASSERT_NE(button, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2((button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2);
  gui.frame(state);
  io.MouseDown[0] = true;
  gui.frame(state);
  io.MouseDown[0] = false;
  // The window goes on drawing while the chooser is open, and a second
  // click reaches nothing.
  for (int i = 0; i < 3; ++i) {
    const auto before = Clock::now();
    gui.frame(state);
    EXPECT_LT(Clock::now() - before, 500ms);
    io.MouseDown[0] = i == 0;
  }
  EXPECT_TRUE(state.choosers.waiting_for);
  EXPECT_FALSE(state.image_folder);
  slow->release();
  gui.settle(state);
  EXPECT_EQ(asked, 1) << "one chooser, not two";
  EXPECT_EQ(state.image_folder, dir.path());
}

}  // namespace
}  // namespace relvane::app

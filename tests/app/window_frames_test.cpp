// When the window draws: input and what it changes are drawn at once, not
// at the next scheduled wake-up; and the window's size on opening fits the
// screen it opens on.
#include <gtest/gtest.h>

#include "app/frame_memory.h"
#include "app/frame_pacer.h"
#include "app/window_size.h"
#include "app_harness.h"

namespace relvane::app {
namespace {

using namespace std::chrono_literals;
using test::FakeComputer;
using test::Gui;

// The window's loop on a clock of its own: each frame takes 16 ms, and the
// pacer's wait passes between frames unless input arrives first.
struct PacedWindow {
  explicit PacedWindow(Gui& g, AppState& s) : gui(g), state(s) {}

  // Frames until `until` (ms since the start) or until input is due; input
  // scheduled for a moment arrives then and ends the wait.
  void run_until(std::chrono::milliseconds until, std::function<void()> input = nullptr,
                 std::chrono::milliseconds input_at = -1ms) {
    bool input_now = false;
    while (clock < until) {
      if (input && input_at >= 0ms && clock + wait >= input_at && !input_done) {
        clock = std::max(clock, input_at);
        input();
        input_done = true;
        input_now = true;
      } else {
        clock += wait;
      }
      gui.frame(state);
      if (input_now) ImGui::GetIO().MouseDown[0] = false;  // released before the next frame
      clock += 16ms;
      const bool changed = shown.changed(*ImGui::GetDrawData(), 0);
      if (changed) drawn.emplace_back(clock, gui.widgets());
      wait = pacer.after_frame(input_now, changed, state.scan_worker ? 120ms : 2000ms);
      input_now = false;
    }
  }
  // When a frame showing the widget was first presented.
  std::optional<std::chrono::milliseconds> first_shown(const std::string& label, const std::string& kind) const {
    for (const auto& [at, widgets] : drawn)
      for (const WidgetRecord& w : widgets)
        if (w.label == label && w.kind == kind) return at;
    return std::nullopt;
  }

  Gui& gui;
  AppState& state;
  FramePacer pacer;
  FrameMemory shown;
  std::chrono::milliseconds clock{0};
  std::chrono::milliseconds wait{0};
  bool input_done = false;
  std::vector<std::pair<std::chrono::milliseconds, std::vector<WidgetRecord>>> drawn;
};

TEST(WindowFrames, AClickWhosePressAndReleaseArriveTogetherIsDrawnAtOnce) {
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  state.scan_result = std::make_shared<const ScanResult>(ScanResult{{FoundFile{}}, {}, false});
  state.ticks.assign(1, true);
  state.map_entries = RescueMap::new_blank(1024);
  state.step = Step::Scan;
  PacedWindow window(gui, state);
  window.run_until(3000ms);  // idle: the window sleeps for 2 s at a time
  const WidgetRecord* button = gui.find("Review and recover files", "button");
  ASSERT_NE(button, nullptr);

  // The pointer is over the button; a tap presses and releases it between
  // two frames. The GLFW back end shows the press for one frame.
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2((button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2);
  window.run_until(6000ms);
  window.run_until(9000ms, [&] { io.MouseDown[0] = true; }, 7000ms);
  // The release is seen in the frame after the press.
  EXPECT_EQ(state.step, Step::Recover);
  const auto shown = window.first_shown("Save the files you want", "title");
  ASSERT_TRUE(shown);
  EXPECT_LE(*shown - 7000ms, 100ms) << "the Recover page was drawn " << (*shown - 7000ms).count() << " ms after the tap";
}

TEST(WindowFrames, AfterInputFramesFollowWhileTheyChangeThenTheWaitIsTheStates) {
  FramePacer pacer;
  int first = 0;
  while (pacer.after_frame(false, false, 2000ms) == FramePacer::kSettlingWait) ++first;  // the first frames settle the layout
  EXPECT_EQ(first, FramePacer::kFramesAfterInput);
  EXPECT_EQ(pacer.after_frame(false, true, 2000ms), 2000ms) << "a change without input waits";
  EXPECT_EQ(pacer.after_frame(true, false, 2000ms), FramePacer::kSettlingWait);
  EXPECT_EQ(pacer.after_frame(false, false, 2000ms), FramePacer::kSettlingWait);
  EXPECT_EQ(pacer.after_frame(false, false, 2000ms), FramePacer::kSettlingWait);
  EXPECT_EQ(pacer.after_frame(false, false, 2000ms), 2000ms) << "nothing changes any more";
  // An animation after input does not keep the frames going for ever.
  EXPECT_EQ(pacer.after_frame(true, true, 120ms), FramePacer::kSettlingWait);
  int quick = 1;
  while (pacer.after_frame(false, true, 120ms) == FramePacer::kSettlingWait && quick < 1000) ++quick;
  EXPECT_EQ(quick, FramePacer::kMostSettlingFrames);
}

TEST(WindowSize, OpensWithinTheScreensWorkAreaAndKeepsAUsableMinimum) {
  struct Case {
    std::optional<int> width, height;
    WindowSizes expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {1160, 800, 940, 640}},
      {1920, 1040, {1160, 800, 940, 640}},
      {1366, 728, {1160, 680, 940, 640}},
      {1024, 728, {1008, 680, 940, 640}},
      {800, 560, {784, 512, 784, 512}},
      {320, 200, {640, 400, 640, 400}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(window_sizes(c.width, c.height), c.expected) << c.width.value_or(0) << "x" << c.height.value_or(0);
}

}  // namespace
}  // namespace relvane::app

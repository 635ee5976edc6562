// When the window draws its next frame. Between frames the window sleeps
// until input arrives or the state's next frame is due; after input it
// draws frame after frame, without waiting, for as long as each frame
// draws something new. A click whose press and release arrive together is
// seen by Dear ImGui over two frames and acted on in the second, so what
// the click changed is drawn only in the frames after it: they must follow
// at once, not at the next scheduled wake-up.
#pragma once

#include <chrono>

namespace relvane::app {

class FramePacer {
 public:
  // The frames that always follow input, drawn or not: the press, the
  // release, and the frame that shows what the release did.
  static constexpr int kFramesAfterInput = 3;
  // A bound on the frames drawn back to back after input while each still
  // changes (an animation would otherwise keep them going).
  static constexpr int kMostSettlingFrames = 12;
  // Between those frames: at most about a hundred frames a second, even
  // where presenting a frame does not wait for the display.
  static constexpr std::chrono::milliseconds kSettlingWait{10};

  // Called after each frame: whether input arrived before it, whether it
  // drew something other than the frame before, and the wait the state
  // asked for. Returns how long to wait for input before the next frame.
  std::chrono::milliseconds after_frame(bool input_arrived, bool frame_changed, std::chrono::milliseconds asked);

 private:
  int frames_to_follow_ = kFramesAfterInput;  // the first frames settle the layout
  int settling_frames_ = 0;
};

}  // namespace relvane::app

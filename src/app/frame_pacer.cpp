#include "app/frame_pacer.h"

namespace relvane::app {

std::chrono::milliseconds FramePacer::after_frame(bool input_arrived, bool frame_changed,
                                                  std::chrono::milliseconds asked) {
  if (input_arrived) {
    frames_to_follow_ = kFramesAfterInput;
    settling_frames_ = 0;
  } else if (frame_changed && settling_frames_ > 0 && settling_frames_ < kMostSettlingFrames) {
    // Still settling: what the last frame drew may change what the next one draws.
    if (frames_to_follow_ < 1) frames_to_follow_ = 1;
  }
  if (frames_to_follow_ > 0) {
    --frames_to_follow_;
    ++settling_frames_;
    return kSettlingWait;
  }
  settling_frames_ = 0;
  return asked;
}

}  // namespace relvane::app

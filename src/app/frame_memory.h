// Remembers what the last frame drew, so that the window presents a frame
// only when it differs. Most frames on a schedule (a progress figure that
// did not move, an idle page woken to refresh the card list) draw exactly
// what is already on the screen; rasterising them again is wasted work,
// which on a software renderer is most of the window's cost.
#pragma once

#include <cstdint>
#include <vector>

struct ImDrawData;

namespace relvane::app {

class FrameMemory {
 public:
  // True when `frame` draws something other than the frame remembered, or
  // when `textures` (a count the caller bumps whenever a texture's pixels
  // change) moved; remembers `frame` either way.
  bool changed(const ImDrawData& frame, std::uint64_t textures);

  // The next frame counts as changed (the window was resized or uncovered).
  void forget() { valid_ = false; }

 private:
  std::vector<unsigned char> last_;
  std::vector<unsigned char> next_;
  bool valid_ = false;
};

}  // namespace relvane::app

#include "app/window_size.h"

#include <algorithm>

namespace relvane::app {

namespace {

// Room around the content for the window's frame and title bar.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;
// Below this the pages cannot be used at all; a window is never made smaller.
constexpr int kLeastWidth = 640;
constexpr int kLeastHeight = 400;

}  // namespace

WindowSizes window_sizes(std::optional<int> work_width, std::optional<int> work_height) {
  WindowSizes sizes;
  if (work_width) sizes.width = std::clamp(*work_width - kFrameWidth, kLeastWidth, sizes.width);
  if (work_height) sizes.height = std::clamp(*work_height - kFrameHeight, kLeastHeight, sizes.height);
  sizes.min_width = std::min(sizes.min_width, sizes.width);
  sizes.min_height = std::min(sizes.min_height, sizes.height);
  return sizes;
}

}  // namespace relvane::app

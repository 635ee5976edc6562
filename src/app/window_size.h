// The window's size when it opens and the smallest it may become, in
// points, for a screen whose work area (the screen less its panels and
// task bar) is given in points. The window opens at 1160 x 800 where that
// fits, and never larger than the work area less room for the window's
// frame and title bar; the smallest size is 940 x 640, or the opening size
// where even that does not fit.
#pragma once

#include <optional>

namespace relvane::app {

struct WindowSizes {
  int width = 1160;
  int height = 800;
  int min_width = 940;
  int min_height = 640;
  friend bool operator==(const WindowSizes&, const WindowSizes&) = default;
};

// Without a work area (the system does not say) the usual sizes.
WindowSizes window_sizes(std::optional<int> work_width, std::optional<int> work_height);

}  // namespace relvane::app

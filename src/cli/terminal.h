// Terminal helpers shared by the subcommands: a progress line that redraws in
// place when standard output is a terminal, Ctrl-C as a stop request, and
// card texts made safe to print.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "rescue/texts.h"  // printable_text

namespace relvane::cli {

// Redraws one line in place on a terminal; prints nothing otherwise. The
// text goes through printable_text.
class ProgressLine {
 public:
  void show(const std::string& text);
  // Ends the line so that later output starts on a fresh one.
  void finish();

 private:
  std::size_t last_width_ = 0;
  bool shown_ = false;
};

// A stop flag that the first Ctrl-C sets instead of ending the process.
std::shared_ptr<std::atomic<bool>> stop_flag_on_interrupt();

}  // namespace relvane::cli

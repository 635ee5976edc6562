// Terminal helpers shared by the subcommands: a progress line that redraws in
// place when standard output is a terminal, Ctrl-C as a stop request, and
// card texts made safe to print.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace relvane::cli {

// Text from a card as it may be printed to a terminal or a text listing:
// control characters (C0, DEL, C1) and bytes that are not UTF-8 are written
// as escapes (\n, \t, \r, \x1b, \u0085), and a backslash as two, so that
// a name can neither drive the terminal nor forge a line of the listing.
std::string printable_text(std::string_view text);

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

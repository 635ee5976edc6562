/*
 * Draws a progress line that overwrites itself, each show covering the width the last one left,
 * and turns Ctrl-C into one flag shared by all callers.
 */
#include "cli/terminal.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/console.h"
#include "util/text.h"

namespace relvane::cli {

void ProgressLine::show(const std::string& raw) {
  if (!platform::stdout_is_terminal()) return;
  const std::string text = printable_text(raw);
  std::string line = "\r" + text;
  // After a text of 20 bytes, one of 15 gets 5 spaces, or the old tail would stay on screen.
  if (text.size() < last_width_) line.append(last_width_ - text.size(), ' ');
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  last_width_ = text.size();
  shown_ = true;
}

void ProgressLine::finish() {
  if (!shown_) return;
  std::fputs("\n", stdout);
  std::fflush(stdout);
  shown_ = false;
  last_width_ = 0;
}

std::shared_ptr<std::atomic<bool>> stop_flag_on_interrupt() {
  // The static reference keeps the flag alive for the installed handler even when callers have
  // dropped theirs.
  static auto flag = std::make_shared<std::atomic<bool>>(false);
  static bool installed = false;
  if (!installed) {
    platform::stop_on_interrupt(*flag);
    installed = true;
  }
  return flag;
}

}  // namespace relvane::cli

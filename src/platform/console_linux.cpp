/*
 * Catches SIGINT and SIGTERM with one handler that reaches the caller's flag through g_flag, which
 * is therefore set before sigaction installs the handler.
 */
#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

namespace relvane::platform {

namespace {
std::atomic<bool>* g_flag = nullptr;

extern "C" void on_interrupt(int signal_number) {
  // exchange returns the old value, so true means the flag was already set.
  if (g_flag->exchange(true)) {
    signal(signal_number, SIG_DFL);
    raise(signal_number);
  }
}
}  // namespace

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

void stop_on_interrupt(std::atomic<bool>& flag) {
  g_flag = &flag;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace relvane::platform

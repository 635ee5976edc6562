#include "platform/console.h"

#include <windows.h>
#include <io.h>
#include <cstdio>

namespace relvane::platform {

namespace {
std::atomic<bool>* g_flag = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // A second request falls through to the default handler, which ends the process.
  return g_flag->exchange(true) ? FALSE : TRUE;
}
}  // namespace

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

void stop_on_interrupt(std::atomic<bool>& flag) {
  g_flag = &flag;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace relvane::platform

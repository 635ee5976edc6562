// The console as the command-line front end needs it: whether standard output
// is a terminal, and Ctrl-C turned into a stop request.
#pragma once

#include <atomic>

namespace relvane::platform {

bool stdout_is_terminal();

// From now on the first Ctrl-C (or termination request) sets flag instead of
// ending the process; a second one ends it at once. flag must outlive the
// process's use of it.
void stop_on_interrupt(std::atomic<bool>& flag);

}  // namespace relvane::platform

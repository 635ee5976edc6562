#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace relvane::cli {

void add_recover_command(CLI::App& app, int& exit_status) {
  (void)app;
  (void)exit_status;
}

}  // namespace relvane::cli

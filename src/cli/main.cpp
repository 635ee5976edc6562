// relvane-cli: the command-line front end for scripts, tests and experts.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>
#include <string>

#include "cli/commands.h"
#include "cli/terminal.h"
#include "util/version.h"

namespace {

// The status with which each command reports an error that ended it.
int error_status_of(const CLI::App& app) {
  for (const CLI::App* command : app.get_subcommands()) {
    const std::string& name = command->get_name();
    if (name == "scan" || name == "recover" || name == "map") return 2;
  }
  return 1;  // image, cards
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C asks every command to stop and say what it did, from the first
  // moment: a press while the image is opened is not lost.
  relvane::cli::stop_flag_on_interrupt();
  CLI::App app{"Relvane rescues photos, videos and other files from a damaged card without writing to it.",
               "relvane-cli"};
  app.set_version_flag("--version", std::string("relvane-cli ") + relvane::kVersion);
  app.require_subcommand(1);

  int exit_status = 0;
  relvane::cli::add_map_command(app, exit_status);
  relvane::cli::add_image_command(app, exit_status);
  relvane::cli::add_cards_command(app, exit_status);
  relvane::cli::add_scan_command(app, exit_status);
  relvane::cli::add_recover_command(app, exit_status);

  // A hostile file or a huge card may ask for more memory than there is: say
  // so and end with the command's error status, never with an abort.
  try {
    CLI11_PARSE(app, argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Relvane ran out of memory and stopped. Nothing was written to the card.\n");
    return error_status_of(app);
  }
  return exit_status;
}

// relvane-cli: the command-line front end for scripts, tests and experts.
#include <CLI/CLI.hpp>

#include "cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Relvane rescues photos, videos and other files from a damaged card without writing to it.",
               "relvane-cli"};
  app.set_version_flag("--version", "relvane-cli 0.1.2");
  app.require_subcommand(1);

  int exit_status = 0;
  relvane::cli::add_map_command(app, exit_status);
  relvane::cli::add_image_command(app, exit_status);
  relvane::cli::add_cards_command(app, exit_status);
  relvane::cli::add_scan_command(app, exit_status);
  relvane::cli::add_recover_command(app, exit_status);

  CLI11_PARSE(app, argc, argv);
  return exit_status;
}

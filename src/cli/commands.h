// Subcommands of relvane-cli. Each registers itself on the application; its
// callback, when the subcommand is chosen, sets the process exit status.
#pragma once

namespace CLI {
class App;
}

namespace relvane::cli {

void add_map_command(CLI::App& app, int& exit_status);
void add_image_command(CLI::App& app, int& exit_status);
void add_cards_command(CLI::App& app, int& exit_status);
void add_scan_command(CLI::App& app, int& exit_status);
void add_recover_command(CLI::App& app, int& exit_status);

}  // namespace relvane::cli

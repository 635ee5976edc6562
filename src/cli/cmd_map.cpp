// relvane-cli map show MAPFILE: the sums of a map file, one status a line.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.h"
#include "imager/rescue_map.h"
#include "platform/file.h"

namespace relvane::cli {

namespace {

int show_map(const std::string& path) {
  auto map = read_map_file(platform::path_from_utf8(path));
  if (!map) {
    fmt::print(stderr, "{}\n", map.error());
    return 2;
  }
  auto line = [&](const char* label, BlockStatus status) {
    const auto areas = map->count_with(status);
    fmt::print("{}: {} bytes in {} {}\n", label, map->bytes_with(status), areas, areas == 1 ? "area" : "areas");
  };
  line("Rescued", BlockStatus::Rescued);
  line("Not read yet", BlockStatus::NotRead);
  line("Failed once, not yet re-read", BlockStatus::FailedOnce);
  line("Unreadable", BlockStatus::Unreadable);
  fmt::print("Total: {} bytes\n", map->total_size());
  return 0;
}

}  // namespace

void add_map_command(CLI::App& app, int& exit_status) {
  auto* map = app.add_subcommand("map", "Work with rescue map files (GNU ddrescue mapfile format)");
  map->require_subcommand(1);
  auto* show = map->add_subcommand("show", "Print how many bytes of each status a map file records");
  auto path = std::make_shared<std::string>();
  show->add_option("MAPFILE", *path, "The map file to read")->required();
  show->callback([path, &exit_status] { exit_status = show_map(*path); });
}

}  // namespace relvane::cli

// relvane-cli scan PATH [--deep] [--json FILE] [--quiet]: scans an image the
// way the Scan page does and prints the messages, the counts and the files.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.h"
#include "cli/scan_common.h"
#include "platform/file.h"

namespace relvane::cli {

namespace {

struct ScanOptions {
  std::string path;
  bool deep = false;
  std::string json;
  bool quiet = false;
};

int run(const ScanOptions& options) {
  auto scan = scan_path(platform::path_from_utf8(options.path), options.deep);
  if (!scan) {
    fmt::print(stderr, "{}\n", scan.error());
    return 2;
  }
  fmt::print("{}", scan_report_text(scan->result, !options.quiet));
  std::fflush(stdout);
  if (!options.json.empty()) {
    auto written = write_text_file(platform::path_from_utf8(options.json), scan_json_text(scan->result));
    if (!written) {
      fmt::print(stderr, "{}\n", written.error());
      return 2;
    }
  }
  return scan->result.stopped ? 1 : 0;
}

}  // namespace

void add_scan_command(CLI::App& app, int& exit_status) {
  auto* scan = app.add_subcommand(
      "scan",
      "List the files found in an image");
  scan->footer(
      "Prints the scan's messages, the counts, then one line per file (path, size, found as, condition).\n"
      "Control characters in names from the card are shown escaped (\\x1b, \\n, \\t; a backslash as \\\\).\n"
      "Exit status: 0 done, 1 stopped with Ctrl-C, 2 the image cannot be opened.");
  auto options = std::make_shared<ScanOptions>();
  scan->add_option("PATH", options->path, "A session file, a rescue folder's image or an image made elsewhere")
      ->required();
  scan->add_flag("--deep", options->deep, "Deep scan: also read every sector for lost folders and files known by their signatures");
  scan->add_option("--json", options->json, "Also write the result as JSON to this file");
  scan->add_flag("--quiet", options->quiet, "Leave out the list of files");
  scan->callback([options, &exit_status] { exit_status = run(*options); });
}

}  // namespace relvane::cli

// relvane-cli scan PATH [--deep] [--verify] [--json FILE] [--quiet]: scans an
// image the way the Scan page does and prints the messages, the counts and
// the files; with --verify, each listed file is also decoded from the image
// by its format's verifier.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.h"
#include "cli/scan_common.h"
#include "cli/terminal.h"
#include "found/found_bytes.h"
#include "platform/file.h"
#include "rescue/found_list.h"

namespace relvane::cli {

namespace {

// Sets each file's verdict from its bytes in the image, with a progress line
// on a terminal; false when Ctrl-C stopped it (the rest stay not checked).
bool verify_found_files(const ImageReader& image, std::vector<FoundFile>& files) {
  const auto stop = stop_flag_on_interrupt();
  ProgressLine line;
  std::size_t done = 0;
  for (FoundFile& file : files) {
    if (stop->load()) break;
    line.show(fmt::format("Verifying   {} of {} files", done, files.size()));
    const FoundFileBytes bytes(image, file);
    file.verdict = verify_file(format_of_name(file.name), bytes, *stop);
    done += 1;
  }
  line.finish();
  return !stop->load();
}

struct ScanOptions {
  std::string path;
  bool deep = false;
  bool verify = false;
  std::string json;
  bool quiet = false;
};

int run(const ScanOptions& options) {
  auto scan = scan_path(platform::path_from_utf8(options.path), options.deep);
  if (!scan) {
    fmt::print(stderr, "{}\n", scan.error());
    return 2;
  }
  bool stopped = scan->result.stopped;
  if (options.verify && !stopped) stopped = !verify_found_files(*scan->reader, scan->result.files);
  fmt::print("{}", scan_report_text(scan->result, !options.quiet, options.verify));
  std::fflush(stdout);
  if (!options.json.empty()) {
    auto written = write_text_file(platform::path_from_utf8(options.json), scan_json_text(scan->result));
    if (!written) {
      fmt::print(stderr, "{}\n", written.error());
      return 2;
    }
  }
  return stopped ? 1 : 0;
}

}  // namespace

void add_scan_command(CLI::App& app, int& exit_status) {
  auto* scan = app.add_subcommand(
      "scan",
      "List the files found in an image");
  scan->footer(
      "Prints the scan's messages, the counts, then one line per file (path, size, found as, condition, and with\n"
      "--verify the verdict).\n"
      "Control characters in names from the card are shown escaped (\\x1b, \\n, \\t; a backslash as \\\\).\n"
      "Exit status: 0 done, 1 stopped with Ctrl-C, 2 the image cannot be opened.");
  auto options = std::make_shared<ScanOptions>();
  scan->add_option("PATH", options->path, "A session file, a rescue folder's image or an image made elsewhere")
      ->required();
  scan->add_flag("--deep", options->deep, "Deep scan: also read every sector for lost folders and files known by their signatures");
  scan->add_flag("--verify", options->verify,
                 "Also decode every listed file from the image and add the verdict (verified, damaged: why, not "
                 "checked) to each line");
  scan->add_option("--json", options->json, "Also write the result as JSON to this file");
  scan->add_flag("--quiet", options->quiet, "Leave out the list of files");
  scan->callback([options, &exit_status] { exit_status = run(*options); });
}

}  // namespace relvane::cli

// relvane-cli recover PATH --to DEST: scans an image (or a rescue's session
// file) as `scan` does, ticks the files that pass the same filters as the
// file list, checks the destination as the Recover page does, saves the files
// with the report and prints the page's summary. Ctrl-C stops like "Stop".
//
// Exit status: 0 every ticked file saved, 1 some not saved (failed, stopped
// with Ctrl-C, or nothing to recover), 2 an error that ended the run.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/scan_common.h"
#include "cli/terminal.h"
#include "device/destination_checks.h"
#include "device/discovery.h"
#include "device/drives.h"
#include "platform/file.h"
#include "recover/recovery.h"
#include "util/text.h"

namespace relvane::cli {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

struct RecoverOptions {
  std::string path;
  std::string to;
  bool deep = false;
  std::string type = "all";
  std::string source = "any";
  bool hide_poor = false;
  std::string search;
};

// The file list's filters, with the values the Recover page stores.
struct Filters {
  int type_filter = 0;         // 0 all, 1 photos, 2 video, 3 other
  int source_filter = 255;     // 255 any, else a FileSource value
  bool hide_poor = false;
  std::string term;            // trimmed, lower case; empty accepts all
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Filters filters_from(const RecoverOptions& options) {
  Filters f;
  const std::vector<std::string> types = {"all", "photos", "video", "other"};
  for (std::size_t i = 0; i < types.size(); ++i)
    if (options.type == types[i]) f.type_filter = static_cast<int>(i);
  const std::vector<std::string> sources = {"existing", "deleted", "lost", "carved"};
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (options.source == sources[i]) f.source_filter = static_cast<int>(i);
  f.hide_poor = options.hide_poor;
  f.term = ascii_lower(trim_white_space(options.search));
  return f;
}

bool passes(const FoundFile& file, const Filters& f) {
  if (f.type_filter != 0) {
    const TypeGroup wanted = f.type_filter == 1 ? TypeGroup::Photo : f.type_filter == 2 ? TypeGroup::Video : TypeGroup::Other;
    if (type_group(file) != wanted) return false;
  }
  if (f.source_filter != 255 && static_cast<int>(file.source) != f.source_filter) return false;
  if (f.hide_poor && condition(file) == Condition::Poor) return false;
  if (f.term.empty()) return true;
  if (ascii_lower(file.name).find(f.term) != std::string::npos) return true;
  std::string folder;
  for (const std::string& part : file.folder) {
    if (!folder.empty()) folder += '\\';
    folder += part;
  }
  return ascii_lower(folder).find(f.term) != std::string::npos;
}

std::string progress_text(const RecoveryProgress& p) {
  return fmt::format("{} of {} files   {} of {}   {}", p.files_done, p.files_total, size_text(p.bytes_done),
                     size_text(p.bytes_total), p.current_file);
}

void print_summary(const RecoverySummary& summary) {
  fmt::print("{}\n", summary.stopped ? "Stopped early" : "Files saved");
  fmt::print("{} files ({}) saved to {}\n", summary.files_saved, size_text(summary.bytes_saved),
             platform::path_to_utf8(summary.destination));
  if (!summary.failures.empty())
    fmt::print("{} files could not be saved. They are listed at the end of the report.\n", summary.failures.size());
  fmt::print(
      "Open the files and check them before you reuse or format the card. Files marked Check or Poor may be "
      "incomplete; the report lists why.\n");
  fmt::print(
      "Keep the image file until you are sure you have everything. A card that produced read errors should be "
      "retired, not reused.\n");
  fmt::print("Report: {}\n", platform::path_to_utf8(summary.report_path));
}

int recover(const RecoverOptions& options) {
  auto scanned = scan_path(platform::path_from_utf8(options.path), options.deep);
  if (!scanned) {
    fmt::print(stderr, "{}\n", scanned.error());
    return 2;
  }
  fmt::print("{}", scan_report_text(scanned->result, false));
  std::fflush(stdout);
  // Ctrl-C during the scan: the list is incomplete, so nothing is saved.
  const std::shared_ptr<StopFlag> interrupted = stop_flag_on_interrupt();
  if (scanned->result.stopped || interrupted->load()) {
    fmt::print("Stopped before saving anything.\n");
    return 1;
  }

  const Filters filters = filters_from(options);
  auto files = std::make_shared<const std::vector<FoundFile>>(std::move(scanned->result.files));
  std::vector<std::size_t> ticked;
  std::uint64_t ticked_size = 0;
  std::vector<std::string> large_files;
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (!passes((*files)[i], filters)) continue;
    ticked.push_back(i);
    ticked_size += (*files)[i].size;
    if (too_large_for_fat32((*files)[i].size)) large_files.push_back((*files)[i].name);
  }
  if (files->empty()) {
    fmt::print("No files were found to recover.\n");
    return 1;
  }
  fmt::print("{} of {} files ticked ({})\n", ticked.size(), files->size(), size_text(ticked_size));
  if (ticked.empty()) {
    fmt::print("No files pass the filters, so there is nothing to recover.\n");
    return 1;
  }

  // The Recover page's checks, in its order: errors end the run here.
  const std::filesystem::path destination = platform::path_from_utf8(options.to);
  std::vector<DestinationProblem> problems;
  std::optional<RescuedCard> rescued;
  if (!is_external(scanned->rescue.session))
    rescued = RescuedCard{scanned->rescue.session.card_size, scanned->rescue.session.card_model, scanned->rescue.session.card_serial};
  const std::vector<DestinationProblem> drive =
      recovery_destination_problems(disk_of_path(destination), drive_space(destination), list_cards(), rescued,
                                    ticked_size, large_files);
  problems.insert(problems.end(), drive.begin(), drive.end());
  bool blocked = false;
  for (const DestinationProblem& problem : problems) {
    const bool error = problem.severity == DestinationProblem::Severity::Error;
    // The FAT32 problem names files from the card: escaped like every name.
    fmt::print(stderr, "{}{}\n", error ? "" : "Warning: ", printable_text(problem.text));
    blocked = blocked || error;
  }
  if (blocked) return 2;

  RecoveryWorker worker = start_recovery_worker(scanned->reader, files, std::move(ticked), destination);
  ProgressLine line;
  while (!worker.finished()) {
    if (interrupted->load()) worker.request_stop();
    line.show(progress_text(worker.progress()->snapshot()));
    std::this_thread::sleep_for(kPollInterval);
  }
  line.finish();
  const RecoveryResult result = worker.take_result();
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 2;
  }
  print_summary(*result);
  return result->failures.empty() && !result->stopped ? 0 : 1;
}

}  // namespace

void add_recover_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<RecoverOptions>();
  auto* cmd = app.add_subcommand("recover", "Scan an image and save the files that pass the filters, with a CSV report");
  cmd->add_option("PATH", options->path, "An image file, or a rescue's card.relvane.json")->required();
  cmd->add_option("--to", options->to, "Folder for the recovered files (not on the damaged card)")->required();
  cmd->add_flag("--deep", options->deep, "Deep scan: also read every sector for lost folders and files known by their signatures");
  cmd->add_option("--type", options->type, "Which files: all, photos, video or other")
      ->check(CLI::IsMember({"all", "photos", "video", "other"}));
  cmd->add_option("--source", options->source, "How they were found: any, existing, deleted, lost or carved")
      ->check(CLI::IsMember({"any", "existing", "deleted", "lost", "carved"}));
  cmd->add_flag("--hide-poor", options->hide_poor, "Leave out files marked Poor");
  cmd->add_option("--search", options->search, "Only files whose name or folder contains this text");
  cmd->callback([options, &exit_status] { exit_status = recover(*options); });
}

}  // namespace relvane::cli

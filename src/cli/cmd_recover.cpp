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
#include "rescue/destinations.h"
#include "rescue/file_filter.h"
#include "rescue/summaries.h"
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
  bool no_verify = false;
  std::string search;
};

// The file list's filters from the options, with the values the Recover
// page stores.
FileFilters filters_from(const RecoverOptions& options) {
  std::uint8_t type = kAnyType;
  const std::vector<std::string> types = {"all", "photos", "video", "other"};
  for (std::size_t i = 0; i < types.size(); ++i)
    if (options.type == types[i]) type = static_cast<std::uint8_t>(i);
  std::uint8_t source = kAnySource;
  const std::vector<std::string> sources = {"existing", "deleted", "lost", "carved"};
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (options.source == sources[i]) source = static_cast<std::uint8_t>(i);
  return FileFilters(type, source, options.hide_poor, options.search);
}

std::string progress_text(const RecoveryProgress& p) {
  return fmt::format("{} of {} files   {} of {}   {}", p.files_done, p.files_total, size_text(p.bytes_done),
                     size_text(p.bytes_total), p.current_file);
}

void print_summary(const RecoverySummary& summary) {
  const SummaryText text = summary_text(summary);
  fmt::print("{}\n{}\n", text.heading, text.saved);
  if (!text.failures.empty()) fmt::print("{}\n", text.failures);
  fmt::print("{}\n{}\n", text.check_them, text.keep_the_image);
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

  const FileFilters filters = filters_from(options);
  auto files = std::make_shared<const std::vector<FoundFile>>(std::move(scanned->result.files));
  std::vector<std::size_t> ticked;
  std::uint64_t ticked_size = 0;
  std::vector<std::string> large_files;
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (!filters.passes((*files)[i])) continue;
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
  std::optional<CardIdentity> rescued;
  if (!is_external(scanned->rescue.session)) rescued = card_identity(scanned->rescue.session);
  const std::vector<DestinationProblem> drive =
      recover_folder_check(destination, folder_facts(destination), list_cards(), rescued, ticked_size, large_files);
  problems.insert(problems.end(), drive.begin(), drive.end());
  bool blocked = false;
  for (const DestinationProblem& problem : problems) {
    const bool error = problem.severity == DestinationProblem::Severity::Error;
    // The FAT32 problem names files from the card: escaped like every name.
    fmt::print(stderr, "{}{}\n", error ? "" : "Warning: ", printable_text(problem.text));
    blocked = blocked || error;
  }
  if (blocked) return 2;

  RecoveryWorker worker = start_recovery_worker(scanned->reader, files, std::move(ticked), destination, !options.no_verify);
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
  cmd->add_flag("--no-verify", options->no_verify,
                "Do not decode the saved files to check them (the report's Verified column says not checked)");
  cmd->add_option("--search", options->search, "Only files whose name or folder contains this text");
  cmd->callback([options, &exit_status] { exit_status = recover(*options); });
}

}  // namespace relvane::cli

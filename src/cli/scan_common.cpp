/*
 * Takes a path from the command line to a finished scan and its printable text. scan_path opens
 * the rescue, then its image with the rescue's map, and waits on the calling thread while a worker
 * scans; both sides share the progress object and the Ctrl-C stop flag. The CliScan it returns
 * keeps the reader, so a caller can go on reading file contents from the image.
 */
#include "cli/scan_common.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "cli/terminal.h"
#include "platform/file.h"
#include "rescue/scanning.h"
#include "rescue/summaries.h"
#include "util/text.h"

namespace relvane::cli {

namespace {

std::string progress_text(const ScanProgressValues& values) {
  // With a total of 0 there is nothing to count towards, so the phase name stands alone.
  if (values.total == 0 || values.phase == kPhaseDone) return std::string(values.phase);
  return fmt::format("{}   {}", values.phase, scan_progress_counts(values));
}

std::string file_path(const FoundFile& file) {
  std::string path;
  // Folders DCIM and 100 with the name a.jpg give DCIM/100/a.jpg; without folders the name stands
  // alone.
  for (const std::string& folder : file.folder) path += folder + "/";
  return path + file.name;
}

}  // namespace

Result<CliScan> scan_path(const std::filesystem::path& path, bool deep) {
  auto rescue = open_existing(path);
  if (!rescue) return Unexpected(rescue.error());
  auto reader = open_rescue_image(image_path(rescue->session), rescue->map);
  if (!reader) return Unexpected(reader.error());

  auto progress = std::make_shared<ScanProgress>();
  ScanWorker worker = ScanWorker::spawn(*reader, deep, stop_flag_on_interrupt(), progress);
  ProgressLine line;
  // Short naps keep a quick scan quick; the line is redrawn every tenth.
  for (int tick = 0; !worker.finished(); ++tick) {
    // Ten naps of 10 ms make a redraw about every 100 ms, the first at tick 0.
    if (tick % 10 == 0)
      if (const auto values = progress->snapshot(); !values.phase.empty()) line.show(progress_text(values));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  line.finish();
  // Reads map_problem, so it must come before rescue is moved from below.
  auto result = scan_outcome(worker.join(), rescue->map_problem);
  if (!result) return Unexpected(result.error());
  return CliScan{std::move(*rescue), std::move(*reader), std::move(*result)};
}

std::string scan_report_text(const ScanResult& result, bool list_files, bool with_verdicts) {
  std::string text;
  // Names from the card reach the terminal only escaped.
  for (const std::string& message : result.messages) text += printable_text(message) + "\n";

  const FoundCounts counts = count_found(result.files);
  for (FileSource source : kSourcesInOrder) text += fmt::format("{}: {}\n", source_label(source), counts.of(source));
  text += fmt::format("Marked poor: {}\n", counts.poor);

  if (list_files)
    for (const FoundFile& file : result.files) {
      // A tab inside a name comes out escaped, so the raw tabs split each line into four columns,
      // or five with verdicts.
      text += fmt::format("{}\t{}\t{}\t{}", printable_text(file_path(file)), file.size, source_label(file.source),
                          condition_label(condition(file)));
      if (with_verdicts) {
        text += '\t';
        text += printable_text(verdict_text(file.verdict));
      }
      text += "\n";
    }
  return text;
}

Result<void> write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temp = path;
  // Appends to the file name itself, where /= would add a path component: out.json gives
  // out.json.tmp in the same folder.
  temp += ".tmp";
  auto written = platform::replace_file(path, temp, text);
  if (!written)
    return Unexpected(fmt::format("Could not write {}: {}", platform::path_to_utf8(path), written.error().text()));
  return {};
}

}  // namespace relvane::cli

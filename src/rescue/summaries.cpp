#include "rescue/summaries.h"

#include <fmt/format.h>

#include "platform/file.h"
#include "rescue/texts.h"
#include "util/text.h"

namespace relvane {

FoundCounts count_found(const std::vector<FoundFile>& files) {
  FoundCounts counts;
  for (const FoundFile& file : files) {
    ++counts.by_source[static_cast<std::size_t>(file.source)];
    if (condition(file) == Condition::Poor) ++counts.poor;
  }
  return counts;
}

std::string scan_progress_counts(const ScanProgressValues& values) {
  if (values.unit == ProgressUnit::Files)
    return fmt::format("{} of {} files looked at for pieces   {} files so far", count_text(values.done),
                       count_text(values.total), count_text(values.found));
  return fmt::format("{} of {}   {} files so far", size_text(values.done), size_text(values.total),
                     count_text(values.found));
}

SummaryText summary_text(const RecoverySummary& summary) {
  SummaryText text;
  text.heading = summary.stopped ? "Stopped early" : "Files saved";
  text.saved = fmt::format("{} files ({}) saved to {}", count_text(summary.files_saved), size_text(summary.bytes_saved),
                           platform::path_to_utf8(summary.destination));
  if (!summary.failures.empty())
    text.failures = fmt::format("{} files could not be saved. They are listed at the end of the report.",
                                count_text(summary.failures.size()));
  text.check_them =
      "Open the files and check them before you reuse or format the card. Files marked Check or Poor may be "
      "incomplete; the report lists why.";
  text.keep_the_image =
      "Keep the image file until you are sure you have everything. A card that produced read errors should be "
      "retired, not reused.";
  return text;
}

}  // namespace relvane

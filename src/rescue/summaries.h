// What a scan found and what a recovery saved, in the sentences and counts
// the window and the command line both show.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "found/found_file.h"
#include "recover/recovery.h"
#include "scan/scan_job.h"

namespace relvane {

// The four counts by how the files were found, and the Poor ones (which
// overlap them).
struct FoundCounts {
  std::array<std::size_t, 4> by_source{};  // indexed by FileSource
  std::size_t poor = 0;
  std::size_t of(FileSource source) const { return by_source[static_cast<std::size_t>(source)]; }
};
FoundCounts count_found(const std::vector<FoundFile>& files);

inline constexpr FileSource kSourcesInOrder[] = {FileSource::Existing, FileSource::Deleted, FileSource::LostFolder,
                                                 FileSource::Carved};

// A working scan's counts, once its phase has a total: "1.2 GB of 4.0 GB
// 56 files so far", or while files are joined "3 of 12 files looked at for
// pieces   56 files so far".
std::string scan_progress_counts(const ScanProgressValues& values);

// The end of a recovery: the heading, then the sentences in order.
struct SummaryText {
  std::string heading;          // "Files saved" or "Stopped early"
  std::string saved;            // "{n} files ({size}) saved to {folder}"
  std::string failures;         // empty when every file was saved
  std::string check_them;
  std::string keep_the_image;
};
SummaryText summary_text(const RecoverySummary& summary);

}  // namespace relvane

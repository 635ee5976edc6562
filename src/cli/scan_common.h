// Scanning from the command line, shared by `scan` and `recover`: open what
// the user named (a session file, a rescue folder's image or an image made
// elsewhere), scan it on a worker thread with a progress line on a terminal
// and Ctrl-C as a stop request, and show or save the result.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "image/image_reader.h"
#include "imager/session.h"
#include "scan/scan_job.h"
#include "util/result.h"

namespace relvane::cli {

struct CliScan {
  Rescue rescue;
  std::shared_ptr<const ImageReader> reader;
  ScanResult result;
};

// Opens path as open_existing does and scans its image; the never-rescued
// ranges come from its map. The error is the sentence to print.
Result<CliScan> scan_path(const std::filesystem::path& path, bool deep);

// The messages, the five counts of the Scan page and, when list_files is
// set, one tab-separated line per file: path, size, found as, condition and,
// when with_verdicts is set, the verdict text. Card texts are escaped as
// printable_text does.
std::string scan_report_text(const ScanResult& result, bool list_files, bool with_verdicts = false);

// Writes text to path through a temporary file beside it.
Result<void> write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace relvane::cli

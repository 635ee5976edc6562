#include "recover/recovery.h"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "platform/sha256.h"
#include "recover/system_paths.h"
#include "util/text.h"

namespace relvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr int kMostCandidates = 9999;

// Component by component, so that "D" and "D/" mean the same folder and
// "D2" is not taken to lie inside "D".
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // Absolute first, so that a destination of "." or "../x" compares by place.
  std::error_code ec;
  const fs::path a = fs::absolute(inner, ec).lexically_normal();
  if (ec) return false;
  const fs::path b = fs::absolute(outer, ec).lexically_normal();
  if (ec) return false;
  auto i = a.begin();
  for (auto o = b.begin(); o != b.end(); ++o) {
    if (o->empty()) continue;
    if (i == a.end() || *i != *o) return false;
    ++i;
  }
  bool below = false;
  for (; i != a.end(); ++i) {
    if (i->empty()) continue;
    if (*i == "." || *i == "..") return false;
    below = true;
  }
  return below;
}

SaveOutcome failed(std::string error, fs::path path = {}) {
  SaveOutcome outcome;
  outcome.status = SaveStatus::Failed;
  outcome.error = std::move(error);
  outcome.path = std::move(path);
  return outcome;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Below the destination, which exists already, one level at a time: each call
// then creates at most one folder, also through the long-path form.
platform::OsStatus create_below(const fs::path& destination, const fs::path& folder) {
  fs::path level = destination;
  for (const fs::path& part : folder.lexically_relative(destination)) {
    level /= part;
    auto made = recover::create_folder(level);
    if (!made) return made;
  }
  return {};
}

struct ClaimedFile {
  platform::File file;
  fs::path path;
};

// Creates the first free name of n, "{stem} (2){ext}", ... in folder. The
// suffix goes before the last dot unless that dot starts the name (.hidden).
Result<ClaimedFile> claim_name(const fs::path& folder, const fs::path& destination, const std::string& n) {
  std::string stem = n;
  std::string ext;
  const std::size_t dot = n.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = n.substr(0, dot);
    ext = n.substr(dot);
  }
  for (int k = 1; k <= kMostCandidates; ++k) {
    const std::string name = k == 1 ? n : stem + " (" + std::to_string(k) + ")" + ext;
    const fs::path candidate = folder / platform::path_from_utf8(name);
    if (!lies_inside(candidate, destination)) return Unexpected(std::string("the file's path lies outside the destination folder"));
    auto created = platform::File::create_new(recover::system_path(candidate));
    if (created) return ClaimedFile{std::move(*created), candidate};
    if (!recover::is_name_taken(created.error())) return Unexpected(created.error().text());
  }
  return Unexpected(std::string("too many files with the same name"));
}

}  // namespace

SaveOutcome save_found_file(const ImageReader& image, const FoundFile& file, const fs::path& destination,
                            std::span<std::byte> buffer, const std::atomic<bool>& stop,
                            SharedRecoveryProgress& progress) {
  // Card names are hostile: each component is made safe on its own and the
  // result must still lie below the destination.
  fs::path folder = destination / platform::path_from_utf8(source_folder(file.source));
  for (const std::string& component : file.folder) folder /= platform::path_from_utf8(sanitise_name(component));
  if (!lies_inside(folder, destination)) return failed("the file's path lies outside the destination folder");
  if (auto made = create_below(destination, folder); !made) return failed(made.error().text());

  auto claimed = claim_name(folder, destination, sanitise_name(file.name));
  if (!claimed) return failed(claimed.error());
  platform::File& out = claimed->file;
  const fs::path& path = claimed->path;

  platform::Sha256 sha;
  std::uint64_t written = 0;
  for (const Extent& extent : file.extents) {
    std::uint64_t offset = extent.offset;
    std::uint64_t remaining = extent.length;
    while (remaining > 0) {
      if (stop.load()) {
        out.close();
        std::error_code ignored;
        fs::remove(recover::system_path(path), ignored);
        SaveOutcome outcome;
        outcome.status = SaveStatus::Stopped;
        return outcome;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
      const std::span<std::byte> chunk = buffer.first(n);
      if (image.read_at(offset, chunk) < n) {
        out.close();
        return failed("the image file ended early", path);
      }
      if (auto put = out.write_at(written, chunk); !put) {
        out.close();
        return failed(put.error().text(), path);
      }
      sha.update(chunk);
      progress.update([n](RecoveryProgress& p) { p.bytes_done += n; });
      // A full read means offset + n is within the image, so this cannot wrap.
      offset += n;
      remaining -= n;
      written += n;
    }
  }

  // A card's date that the file system refuses does not make the copy worse.
  if (file.modified) (void)out.set_last_write_time(*file.modified);
  const auto digest = sha.finish();
  out.close();

  SaveOutcome outcome;
  outcome.status = SaveStatus::Saved;
  outcome.path = path;
  outcome.sha256 = hex_lower(digest);
  return outcome;
}

Result<RecoverySummary> run_recovery(const ImageReader& image,
                                     std::span<const std::reference_wrapper<const FoundFile>> files,
                                     const fs::path& destination, const std::atomic<bool>& stop,
                                     SharedRecoveryProgress& progress) {
  if (auto made = platform::create_folders(destination); !made)
    return Unexpected(made.error().text());

  std::uint64_t bytes_total = 0;
  for (const FoundFile& file : files) bytes_total = saturating_add(bytes_total, file.size);
  progress.update([&](RecoveryProgress& p) {
    p.current_file.clear();
    p.files_done = 0;
    p.files_total = files.size();
    p.bytes_done = 0;
    p.bytes_total = bytes_total;
  });

  RecoverySummary summary;
  summary.destination = destination;
  summary.report_path = destination / platform::path_from_utf8("Relvane report " + compact_timestamp_now() + ".csv");
  auto report = platform::File::create_new(recover::system_path(summary.report_path));
  if (!report) return Unexpected(report.error().text());
  std::uint64_t report_end = 0;
  // Rows go out as files finish, so a run that ends early still leaves a report.
  auto write_line = [&](std::string line) -> platform::OsStatus {
    line += '\n';
    auto put = report->write_at(report_end, std::as_bytes(std::span(line)));
    if (put) report_end += line.size();
    return put;
  };
  if (auto put = write_line(std::string(kByteOrderMark) + std::string(kReportHeader)); !put)
    return Unexpected(put.error().text());

  std::vector<std::byte> buffer(kRecoveryChunkBytes);
  for (const FoundFile& file : files) {
    if (stop.load()) {
      summary.stopped = true;
      break;
    }
    progress.update([&](RecoveryProgress& p) { p.current_file = file.name; });
    SaveOutcome outcome = save_found_file(image, file, destination, buffer, stop, progress);
    if (outcome.status == SaveStatus::Stopped) {
      summary.stopped = true;
      break;
    }
    if (outcome.status == SaveStatus::Saved) {
      summary.files_saved += 1;
      summary.bytes_saved += file.size;
      if (auto put = write_line(report_row(file, destination, outcome.path, outcome.sha256)); !put)
        return Unexpected(put.error().text());
    } else {
      summary.failures.push_back(RecoveryFailure{file.name, std::move(outcome.error)});
    }
    progress.update([](RecoveryProgress& p) { p.files_done += 1; });
  }

  for (const RecoveryFailure& failure : summary.failures) {
    if (auto put = write_line(failure_row(failure)); !put) return Unexpected(put.error().text());
  }
  return summary;
}

}  // namespace relvane

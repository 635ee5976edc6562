#include "recover/recovery.h"

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file.h"
#include "platform/sha256.h"
#include "recover/system_paths.h"
#include "util/text.h"

namespace relvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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

SaveOutcome failed(std::string error) {
  SaveOutcome outcome;
  outcome.status = SaveStatus::Failed;
  outcome.error = std::move(error);
  return outcome;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct ClaimedFile {
  platform::File file;
  fs::path path;
};

// Creates the first free candidate of n in folder, each cut to room units.
Result<ClaimedFile> claim_name(const fs::path& folder, const fs::path& destination, const std::string& n,
                               std::size_t room, TextUnit unit) {
  for (int k = 1; k <= kMostCandidates; ++k) {
    const fs::path candidate = folder / platform::path_from_utf8(candidate_name(n, k, room, unit));
    if (!lies_inside(candidate, destination))
      return Unexpected(std::string("the file's path lies outside the destination folder"));
    auto created = platform::File::create_new(recover::system_path(candidate));
    if (created) return ClaimedFile{std::move(*created), candidate};
    if (!recover::is_name_taken(created.error())) return Unexpected(created.error().text());
  }
  return Unexpected(std::string("too many files with the same name"));
}

// A file that could not be saved whole leaves nothing behind.
void discard(platform::File& out, const fs::path& path) {
  out.close();
  std::error_code ignored;
  fs::remove(recover::system_path(path), ignored);
}

// A saved copy on the local disk, read for its verifier.
class SavedFileBytes final : public FileBytes {
 public:
  SavedFileBytes(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const override {
    std::size_t done = 0;
    while (done < out.size() && offset + done < size_) {
      auto got = file_.read_at(offset + done, out.subspan(done));
      if (!got || *got == 0) break;
      done += *got;
    }
    return done;
  }

 private:
  platform::File file_;
  std::uint64_t size_;
};

// The verdict on a saved file, from its bytes in memory when they were
// kept, else from the saved copy.
Verdict verify_saved(const FoundFile& file, const std::vector<std::byte>& kept, const fs::path& saved,
                     const std::atomic<bool>& stop) {
  const FileFormat* format = format_of_name(file.name);
  if (format == nullptr || format->verifier == nullptr) return {};
  if (kept.size() == file.size) return verify_file(format, MemoryBytes(kept), stop);
  auto opened = platform::File::open_read(recover::system_path(saved));
  if (!opened) return Verdict{VerifyOutcome::NotChecked, "the saved copy could not be read again"};
  return verify_file(format, SavedFileBytes(std::move(*opened), file.size), stop);
}

// A saved file whose row waits for its verdict, worked out on a thread of
// its own while the next file is copied.
struct PendingRow {
  FoundFile file;  // a copy, which receives the verdict
  fs::path path;
  std::string sha256;
  std::uint64_t kept_bytes = 0;
  std::future<Verdict> verdict;
};

// Verifiers at work at once: one per core. Decoding is several times slower
// than copying and hashing, so the copying thread mostly waits for them and
// needs no core of its own.
std::size_t verifier_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
}

}  // namespace

SaveOutcome save_found_file(const ImageReader& image, const FoundFile& file, const fs::path& destination,
                            FolderClaims& folders, std::span<std::byte> buffer, const std::atomic<bool>& stop,
                            SharedRecoveryProgress& progress, std::vector<std::byte>* kept) {
  // Card names are hostile: each component is made safe on its own and the
  // result must still lie below the destination.
  auto folder = folders.folder_for(file.source, file.folder);
  if (!folder) return failed(folder.error());
  if (!lies_inside(*folder, destination)) return failed("the file's path lies outside the destination folder");

  auto claimed = claim_name(*folder, destination, sanitise_name(file.name), folders.name_room(*folder),
                            folders.limits().unit);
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
        discard(out, path);
        SaveOutcome outcome;
        outcome.status = SaveStatus::Stopped;
        return outcome;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
      const std::span<std::byte> chunk = buffer.first(n);
      if (image.read_at(offset, chunk) < n) {
        discard(out, path);
        return failed("the image file ended early");
      }
      if (auto put = out.write_at(written, chunk); !put) {
        discard(out, path);
        return failed(put.error().text());
      }
      sha.update(chunk);
      if (kept != nullptr) kept->insert(kept->end(), chunk.begin(), chunk.end());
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
                                     SharedRecoveryProgress& progress, bool verify) {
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
  const std::string stamp = compact_timestamp_text(platform::precise_system_time());
  summary.report_path = destination / platform::path_from_utf8("Relvane report " + stamp + ".csv");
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
  FolderClaims folders(destination, platform_path_limits());
  // Files are verified on other threads while the next ones are copied; the
  // rows go out in order, each once its verdict is in. The files held in
  // memory for it stay below kVerifyInMemoryBytes together (the one being
  // copied comes on top), and at most verifier_threads() run at once.
  std::deque<PendingRow> pending;
  std::uint64_t pending_bytes = 0;
  const std::size_t most_pending = verifier_threads();
  auto finish_oldest = [&]() -> platform::OsStatus {
    PendingRow& row = pending.front();
    row.file.verdict = row.verdict.get();
    auto put = write_line(report_row(row.file, destination, row.path, row.sha256));
    pending_bytes -= row.kept_bytes;
    pending.pop_front();
    return put;
  };
  for (const FoundFile& file : files) {
    if (stop.load()) {
      summary.stopped = true;
      break;
    }
    progress.update([&](RecoveryProgress& p) { p.current_file = file.name; });
    const FileFormat* format = format_of_name(file.name);
    // A verdict the file already carries (the window verifies the list from
    // the same image bytes) stands; the rest are verified here.
    const bool verifiable = verify && format != nullptr && format->verifier != nullptr &&
                            file.verdict.outcome == VerifyOutcome::NotChecked;
    auto kept = std::make_shared<std::vector<std::byte>>();
    const bool keep = verifiable && file.size <= kVerifyInMemoryBytes;
    if (keep) kept->reserve(static_cast<std::size_t>(file.size));
    SaveOutcome outcome =
        save_found_file(image, file, destination, folders, buffer, stop, progress, keep ? kept.get() : nullptr);
    if (outcome.status == SaveStatus::Stopped) {
      summary.stopped = true;
      break;
    }
    if (outcome.status == SaveStatus::Saved) {
      summary.files_saved += 1;
      summary.bytes_saved += file.size;
      while (!pending.empty() &&
             (pending.size() >= most_pending || pending_bytes + kept->size() > kVerifyInMemoryBytes))
        if (auto put = finish_oldest(); !put) return Unexpected(put.error().text());
      PendingRow row{file, outcome.path, std::move(outcome.sha256), kept->size(), {}};
      if (verifiable) {
        row.verdict = std::async(std::launch::async, [&stop, kept, copy = file, path = outcome.path] {
          return verify_saved(copy, *kept, path, stop);
        });
      } else {
        std::promise<Verdict> known;
        known.set_value(file.verdict);
        row.verdict = known.get_future();
      }
      pending_bytes += row.kept_bytes;
      pending.push_back(std::move(row));
    } else {
      summary.failures.push_back(RecoveryFailure{file.name, std::move(outcome.error)});
    }
    progress.update([](RecoveryProgress& p) { p.files_done += 1; });
  }
  while (!pending.empty())
    if (auto put = finish_oldest(); !put) return Unexpected(put.error().text());

  for (const RecoveryFailure& failure : summary.failures) {
    if (auto put = write_line(failure_row(failure)); !put) return Unexpected(put.error().text());
  }
  return summary;
}

}  // namespace relvane

// The recovery job: copies the ticked found files out of the card image into a
// destination folder, sorted by how they were found, and writes a CSV report
// beside them with each file's condition, origin and SHA-256.
//
// run_recovery is the worker body; start_recovery_worker spawns it on a thread
// of its own for the window and the command line, which share with it only a
// progress record, a stop flag and, read-only, the image reader and the list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "image/image_reader.h"
#include "recover/names.h"
#include "found/found_file.h"
#include "util/result.h"
#include "util/worker.h"

namespace relvane {

// The size of the one copy buffer of a run; also the stop-reaction granularity.
inline constexpr std::size_t kRecoveryChunkBytes = 1024 * 1024;

struct RecoveryProgress {
  // The found file's name as found (not sanitised); "" until the first file.
  std::string current_file;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// One RecoveryProgress behind one mutex. The worker is its only writer and
// holds the lock only for single updates; readers copy a snapshot.
class SharedRecoveryProgress {
 public:
  RecoveryProgress snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  template <typename Change>
  void update(Change&& change) {
    std::lock_guard lock(mutex_);
    change(values_);
  }

 private:
  mutable std::mutex mutex_;
  RecoveryProgress values_;
};

struct RecoveryFailure {
  std::string name;   // as found
  std::string error;  // the error's text
  friend bool operator==(const RecoveryFailure&, const RecoveryFailure&) = default;
};

struct RecoverySummary {
  std::vector<RecoveryFailure> failures;  // in the order they failed
  std::filesystem::path report_path;
  std::filesystem::path destination;  // as passed in
  std::uint64_t files_saved = 0;
  std::uint64_t bytes_saved = 0;
  // The stop flag ended the run while ticked files were still waiting.
  bool stopped = false;
};

// "Existing files", "Deleted files", "Lost folders", "Carved files".
std::string_view source_folder(FileSource source);

// A quoted CSV cell: inner double quotes doubled. Text that a spreadsheet
// would take as a formula (starting with = + - @, tab or carriage return) gets
// a single quote in front, inside the quotes, because names come from the card.
std::string csv_text(std::string_view text);

// The report's first line, without its line end.
inline constexpr std::string_view kReportHeader =
    "Recovered file,Bytes,Found as,Condition,Notes,Original folder,Original name,"
    "Modified (UTC),Offset in image,SHA-256,Verified,Taken";

// Files up to this size are verified from the bytes the copy already read,
// kept in memory; larger ones from the saved copy, which lies on a local
// disk, never from the card image again. The files waiting for their
// verdicts hold at most this much memory together.
inline constexpr std::uint64_t kVerifyInMemoryBytes = 256 * 1024 * 1024;

// The report row of a saved file (no line end). saved_path is where it was
// written; it is shown relative to destination with backslashes. The last
// cells are the file's verdict ("verified", "damaged: ...", "not checked")
// and when it was taken ("2024-03-05 07:08:09", as its bytes say it).
std::string report_row(const FoundFile& file, const std::filesystem::path& destination,
                       const std::filesystem::path& saved_path, std::string_view sha256_hex);
// "{name},,,NOT RECOVERED,{error},,,,,,," with both texts through csv_text.
std::string failure_row(const RecoveryFailure& failure);

enum class SaveStatus : std::uint8_t { Saved, Failed, Stopped };

struct SaveOutcome {
  SaveStatus status = SaveStatus::Failed;
  std::filesystem::path path;  // the saved file; empty unless saved
  std::string sha256;          // lower-case hex, when saved
  std::string error;           // the error's text, when failed
};

// Saves one found file under destination (source folder, then the folders
// claimed for its card folder, then a claimed name with " (k)" before the
// extension), copying through buffer (any non-empty size) and hashing the
// same bytes. A file that is not saved whole (stopped, or failed while
// copying) is deleted again. Never overwrites anything. When kept is given,
// the bytes copied are appended to it as well.
SaveOutcome save_found_file(const ImageReader& image, const FoundFile& file,
                            const std::filesystem::path& destination, FolderClaims& folders,
                            std::span<std::byte> buffer, const std::atomic<bool>& stop,
                            SharedRecoveryProgress& progress, std::vector<std::byte>* kept = nullptr);

// The worker body: saves files in order and writes the report. Each saved
// file is verified by its format's verifier on other threads (one per core)
// while the next ones are copied; its row is written once its verdict is in, and a Good
// file found damaged is reported Poor. Errors that end the whole run
// (destination, report file) come back as the error's text. Without verify,
// every row says "not checked".
Result<RecoverySummary> run_recovery(const ImageReader& image,
                                     std::span<const std::reference_wrapper<const FoundFile>> files,
                                     const std::filesystem::path& destination,
                                     const std::atomic<bool>& stop, SharedRecoveryProgress& progress,
                                     bool verify = true);

// What a recovery thread hands back: the summary, or "Could not save files:
// {error}" (or "Recovery stopped unexpectedly." if the thread faulted).
using RecoveryResult = Result<RecoverySummary>;

// A running recovery thread with what it shares. Destroying it sets the stop
// flag and waits for the thread.
class RecoveryWorker {
 public:
  explicit RecoveryWorker(Worker<SharedRecoveryProgress, RecoveryResult> worker) : worker_(std::move(worker)) {}
  RecoveryWorker(RecoveryWorker&&) noexcept = default;
  RecoveryWorker& operator=(RecoveryWorker&&) noexcept = default;

  const std::shared_ptr<SharedRecoveryProgress>& progress() const { return worker_.progress(); }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return worker_.stop_flag(); }
  void request_stop() { worker_.request_stop(); }
  // True once the thread has returned; take_result then never blocks.
  bool finished() const { return worker_.finished(); }
  // Joins the thread (blocking until it ends) and returns its result. Once only.
  RecoveryResult take_result();

 private:
  Worker<SharedRecoveryProgress, RecoveryResult> worker_;
};

// Spawns the recovery thread for the files at indices (ascending) of the
// shared list and returns at once, with a fresh progress record and stop flag.
RecoveryWorker start_recovery_worker(std::shared_ptr<const ImageReader> image,
                                     std::shared_ptr<const std::vector<FoundFile>> files,
                                     std::vector<std::size_t> indices,
                                     std::filesystem::path destination, bool verify = true);

}  // namespace relvane

// The scan job: turns an image into the sorted, de-duplicated list of found
// files plus plain-language messages. It locates the filesystems, opens and
// walks each from its root, flags files that touch never-rescued areas and
// sorts them. It runs on a worker thread of its own and shares with the
// window only the progress record, the stop flag and the read-only image
// reader; the result comes back when the thread is joined.
//
//   auto worker = ScanWorker::spawn(reader, deep, stop, progress);
//   ... each frame: progress->snapshot(); once worker.finished(): worker.join()
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "carve/carve_sweep.h"
#include "found/found_file.h"
#include "found/volume_records.h"
#include "image/image_reader.h"
#include "scan/walk.h"
#include "util/result.h"
#include "util/worker.h"

namespace relvane {

inline constexpr std::string_view kPhaseLooking = "Looking for filesystems";
inline constexpr std::string_view kPhaseReadingFolders = "Reading folders";
inline constexpr std::string_view kPhaseDeepScan = "Deep scan: every sector";
inline constexpr std::string_view kPhaseRebuilding = "Rebuilding lost folders";
inline constexpr std::string_view kPhaseJoining = "Joining fragmented files";
inline constexpr std::string_view kPhaseDone = "Done";

// What a phase's done and total count.
enum class ProgressUnit : std::uint8_t { Bytes, Files };

// The values the window shows while a scan runs.
struct ScanProgressValues {
  std::string_view phase;   // one of the phase texts above; empty before the job starts
  std::uint64_t done = 0;   // bytes scanned (deep scan), files looked at (joining); 1 when done
  std::uint64_t total = 0;  // image length (deep scan), files to look at (joining); 0 in the other
                            // working phases; 1 when done
  std::uint64_t found = 0;  // files counted so far
  ProgressUnit unit = ProgressUnit::Bytes;
  friend bool operator==(const ScanProgressValues&, const ScanProgressValues&) = default;
};

// The progress record shared by the worker and the window: one lock, held
// only while the four values are written or copied.
class ScanProgress {
 public:
  void set(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t found,
           ProgressUnit unit = ProgressUnit::Bytes);
  ScanProgressValues snapshot() const;

 private:
  mutable std::mutex mutex_;
  ScanProgressValues values_;
};

using StopFlag = std::atomic<bool>;

struct ScanResult {
  std::vector<FoundFile> files;       // sorted
  std::vector<std::string> messages;  // in the order produced
  bool stopped = false;               // the stop flag was set when the job finished
};

// A deep scan remembers at most this many folder clusters per volume.
inline constexpr std::size_t kMaxFolderCandidates = 1 << 22;

// One opened filesystem during a scan.
struct ScanVolume {
  std::unique_ptr<VolumeRecords> volume;
  VolumeWalk walk;                         // shared by every walk of this volume
  std::vector<FolderCluster> candidates;   // folder clusters found by a deep scan, in order
  bool candidates_cut = false;             // more were found than are remembered
  std::string name;                        // "{kind} filesystem at {offset}", for messages
};

// The whole job; never fails: every problem becomes a message. A deep scan
// carves every sector outside the files the filesystems list.
ScanResult run_scan(std::shared_ptr<const ImageReader> reader, bool deep,
                    std::shared_ptr<const StopFlag> stop, std::shared_ptr<ScanProgress> progress);

// Photos' and videos' dates taken, from a few small reads of each file's
// headers in the image; stops between files once the flag is set.
void read_dates_taken(std::vector<FoundFile>& files, const ImageReader& reader, const StopFlag& stop);

// How long the search for fragmented files' pieces may take in one scan.
inline constexpr std::chrono::seconds kJoinSecondsPerScan{300};

// The steps after collecting, exposed for tests.
// Of files with the same first extent offset and size, keeps the one with
// the lowest source (Existing, Deleted, Lost folder, Carved), then one listed
// from a live entry, the first of those; keeps files without extents only
// when they are Existing. The kept files stay in their order.
void deduplicate_found_files(std::vector<FoundFile>& files);
// Appends a Carved file per carved file that does not start inside a listed
// file; returns how many were added.
std::size_t add_carved_files(std::vector<FoundFile>& files, const std::vector<CarvedFile>& carved);
// Sets includes_unreadable on every file with an extent touching an
// unreadable range or running past the end of the image.
void mark_unreadable(std::vector<FoundFile>& files, const ImageReader& reader);

// run_scan on a worker thread of its own. Destroying a worker that still
// runs sets its stop flag and waits for the thread, which stops at its next
// check (within a second): no scan thread outlives the window.
class ScanWorker {
 public:
  static ScanWorker spawn(std::shared_ptr<const ImageReader> reader, bool deep,
                          std::shared_ptr<StopFlag> stop, std::shared_ptr<ScanProgress> progress);
  ScanWorker(ScanWorker&&) noexcept = default;
  ScanWorker& operator=(ScanWorker&&) noexcept = default;

  const std::shared_ptr<ScanProgress>& progress() const { return worker_.progress(); }
  const std::shared_ptr<StopFlag>& stop_flag() const { return worker_.stop_flag(); }
  void request_stop() const { worker_.request_stop(); }
  // True once the thread has returned; join() then does not block.
  bool finished() const { return worker_.finished(); }
  // Waits for the thread. The error is the text of a fault that escaped the
  // job; the window then tells the user that the scan stopped unexpectedly.
  Result<ScanResult> join() { return worker_.join(); }

 private:
  ScanWorker() = default;

  Worker<ScanProgress, ScanResult> worker_;
};

}  // namespace relvane

// The search that joins a fragmented deleted file whose chain is gone, when
// its start cluster and exact size are known (a deleted entry, or an entry
// of a lost folder). A camera writes a file into the first free gaps, in
// ascending order, so the file's clusters are some of the clusters that are
// free now, taken upward from its start, in at most kMaxJoinPieces runs. The
// search tries such placements and lets the format's probe judge each one:
// a wrong join shows as a fault just after it, and the search then tries a
// gap there. Its signals:
//   - the exact size fixes the end: a JPEG's end marker in its last
//     cluster, or an ISO media file's index (moov) where its media data's
//     size says it starts;
//   - the start clusters of other deleted entries are where a gap began,
//     and their sizes tell how long it was;
//   - clusters in use now are walls the file was written around.
// A placement is taken when the format's verifier passes it whole; the file
// is Good only when no other placement passed too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "found/found_file.h"
#include "found/volume_records.h"
#include "image/image_reader.h"

namespace relvane {

inline constexpr std::size_t kMaxJoinPieces = 8;
// Free clusters beyond the file's own count that a placement may pass over.
inline constexpr std::uint64_t kMaxJoinFreeClusters = 65536;

struct JoinLimits {
  std::chrono::milliseconds photo_time{2000};  // search time per photo
  std::chrono::milliseconds video_time{5000};  // search time per video
  std::size_t probes = 4000;                   // placements judged per file
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();  // whole scan
  // Only files that show a sign of pieces without being read: their run
  // over the free clusters passes a live file, or another deleted entry
  // starts inside it. A quick scan then reads no file that lies in one run.
  bool only_with_signs = false;
};

// Told after each file a join looked at: how many of how many it has.
using JoinTally = std::function<void(std::size_t done, std::size_t total)>;

// Whether the search can judge a file of this name (JPEG, ISO media).
bool joinable_name(const FoundFile& file);

// Tries to join files[i] for every i in indices (deleted or lost-folder
// files lying on this volume); each file whose one-run bytes do not read
// whole gets its joined extents (joined_pieces), or join_ambiguous, or
// join_failed. others: every file of the scan, for the start clusters of
// other deleted entries. Stops soon after the stop flag is set.
void join_fragmented_files(const VolumeRecords& volume, const ImageReader& image, std::vector<FoundFile>& files,
                           std::span<const std::size_t> indices, const JoinLimits& limits,
                           const std::atomic<bool>& stop, const JoinTally& tally = {});

// Tries to join each carved JPEG files[i] (i in indices) that starts at a
// cluster of this volume and breaks past its first cluster, and each JPEG
// start in starts (carved files the carver could not follow to an end):
// first where another file of files starts inside it, going on after that
// file (or after files lying end to end from there), in up to
// kMaxJoinPieces pieces; then as two pieces, the continuation at one of the
// free clusters after the break, nearest first. The last piece ends where
// the decoder reaches the image's end. A joining that verifies whole
// replaces the carved extents (joined_pieces, and join_ambiguous when
// another also passed); none leaves the file as carved, with join_failed.
// Starts that join are added to files; the others are dropped.
void join_carved_jpegs(const VolumeRecords& volume, const ImageReader& image, std::vector<FoundFile>& files,
                       std::span<const std::size_t> indices, std::vector<FoundFile> starts, const JoinLimits& limits,
                       const std::atomic<bool>& stop, const JoinTally& tally = {});

// As join_carved_jpegs, for carved JPEGs files[i] (i in indices) and starts
// that lie in no volume, so that no cluster size is known: each is tried on
// the cluster sizes cards are usually formatted with (32, 64, 16 and 4
// KiB), clusters aligned to its start and all taken as free.
void join_unplaced_jpegs(const ImageReader& image, std::vector<FoundFile>& files,
                         std::span<const std::size_t> indices, std::vector<FoundFile> starts, const JoinLimits& limits,
                         const std::atomic<bool>& stop, const JoinTally& tally = {});

}  // namespace relvane

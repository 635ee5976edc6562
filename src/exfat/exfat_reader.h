// Reads one exFAT filesystem out of the image and lists its files, live and
// deleted, as found files. exFAT keeps allocation in a bitmap, lets a file
// skip the FAT (NoFatChain), and leaves a deleted file's whole entry set in
// place with only the InUse bits cleared; the reader relies on all three.
//
// The scan job opens each located exFAT volume with open_exfat and walks it
// from the root with walk_exfat; lost-folder rebuilding walks it again from
// folders a deep scan found (recognised with is_entry_set), sharing the
// volume's visited-cluster set.
//
// Everything read from the image is hostile: the FAT and bitmap are held only
// as far as the image holds them, every chain is loop-checked, every folder
// and walk is capped, and long loops look at the stop flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "found/folder_task.h"
#include "image/image_reader.h"
#include "partition/partitions.h"
#include "found/found_file.h"
#include "util/result.h"
#include "util/text.h"

namespace relvane {

// The FAT is read up to this many bytes.
inline constexpr std::uint64_t kMaxExfatFatBytes = 0x80000000;
// A folder's data is read up to this many bytes; a sub-folder claiming more
// is not entered.
inline constexpr std::uint64_t kMaxExfatFolderBytes = 0x1000000;
// A folder whose path has this many components or more is not read.
inline constexpr std::size_t kMaxExfatFolderDepth = 49;
inline constexpr std::size_t kExfatEntryBytes = 32;

struct ExfatVolume {
  // The first FAT as far as the image holds it: entries of clusters whose
  // FAT bytes lie beyond the FAT or the image are not stored and read as 0.
  std::vector<std::uint32_t> fat;
  // The allocation bitmap, bit (c - 2) for cluster c, least significant bit
  // first; clusters beyond it count as free. May be empty.
  std::vector<std::uint8_t> bitmap;
  ExfatBootParams params;
  std::shared_ptr<const ImageReader> reader;
  std::uint64_t offset = 0;  // of the filesystem in the image
  bool almost_empty = false;  // few clusters in use, as after a format
  std::string label;          // the root's volume label, empty when none

  // 2 <= value < cluster_count + 2
  bool valid_cluster(std::uint64_t value) const;
  // The FAT entry of cluster c (0 when not held).
  std::uint32_t next(std::uint64_t cluster) const;
  // Whether the bitmap marks cluster c in use.
  bool in_use(std::uint64_t cluster) const;
  // Byte offset of the cluster heap, and of cluster c (c must be valid).
  std::uint64_t heap_offset() const;
  std::uint64_t cluster_offset(std::uint32_t cluster) const;
};

struct ExfatEntry {
  std::string name;  // UTF-8
  std::uint64_t length = 0;  // DataLength
  std::optional<FileTime> modified;  // UTC
  std::uint32_t cluster = 0;
  bool is_folder = false;
  bool no_fat_chain = false;
  bool deleted = false;  // some entry of the set lacks the InUse bit
  friend bool operator==(const ExfatEntry&, const ExfatEntry&) = default;
};

struct ExfatEntries {
  std::vector<ExfatEntry> entries;
  // The first allocation bitmap entry's FirstCluster and DataLength.
  std::optional<std::uint32_t> bitmap_cluster;
  std::uint64_t bitmap_length = 0;
  std::optional<std::string> label;  // the first volume label entry's text
};

struct ExfatFolder {
  std::vector<std::byte> bytes;
  std::vector<std::uint32_t> clusters;  // in the order read
};

// The clusters of a stream as merged byte ranges of the image (not yet cut
// to the stream's length), and whether its chain broke and was completed by
// guess.
struct ClusterRuns {
  std::vector<Extent> ranges;
  bool damaged = false;
};

using ExfatVisited = std::unordered_set<std::uint32_t>;

// The exFAT entry-set checksum over a whole set, skipping bytes 2 and 3 (the
// checksum itself) and taking each entry's first byte with InUse set, so a
// deleted set still adds up.
std::uint16_t entry_set_checksum(std::span<const std::byte> set);

// The length in bytes of the valid file entry set (live or deleted) that the
// bytes begin with, or nothing.
std::optional<std::size_t> is_entry_set(std::span<const std::byte> bytes);

// The file entry sets, bitmap and label entries of a folder, in order, up to
// the first end-of-folder entry.
ExfatEntries parse_exfat_entries(std::span<const std::byte> folder);

// Error: "FAT is too large to load". The stop flag, when given, ends a long
// FAT or bitmap read early (the volume is then incomplete but usable).
Result<ExfatVolume> open_exfat(std::shared_ptr<const ImageReader> reader, std::uint64_t offset,
                               const ExfatBootParams& params, const std::atomic<bool>* stop = nullptr);

// The clusters of a stream of length bytes from first. A chain that leaves
// the volume, frees a cluster or comes back to one it took is broken there.
ClusterRuns cluster_runs(const ExfatVolume& volume, std::uint32_t first, std::uint64_t length,
                         bool no_fat_chain, bool lenient);

// A folder's bytes (capped at 16 MiB) and the clusters they came from. An
// unknown length or NoFatChain flag (the root, lost folders) reads until the
// chain or the end-of-folder rules end it. Clusters in stop_at are not read
// (they belong to a folder read already).
ExfatFolder read_exfat_folder(const ExfatVolume& volume, std::uint32_t first,
                              std::optional<std::uint64_t> length, std::optional<bool> no_fat_chain,
                              bool lenient, const ExfatVisited* stop_at = nullptr);

// Reads the folder tree below start and appends a found file for every file
// met. The stop flag is looked at once per folder and within long folders.
void walk_exfat(const ExfatVolume& volume, const FolderTask& start, const std::atomic<bool>& stop,
                ExfatVisited& visited, std::vector<FoundFile>& found);

// Lost folders. The cluster that a sector at offset begins, when it is the
// first sector of a cluster and starts with a valid entry set.
std::optional<std::uint32_t> exfat_folder_start(const ExfatVolume& volume, std::uint64_t offset,
                                                std::span<const std::byte> sector);
// The candidates that candidate cluster's folder data reaches: its later
// clusters and its sub-folders. Clusters in read_in_pass (read for an
// earlier candidate) are not read again; the clusters read are added.
std::vector<std::uint32_t> exfat_lost_children(const ExfatVolume& volume, std::uint32_t cluster,
                                               const std::unordered_set<std::uint32_t>& candidates,
                                               ExfatVisited& read_in_pass);
// The walk of a lost folder: "lost_folder_{cluster}", length and NoFatChain
// unknown, source Lost folder.
FolderTask exfat_lost_task(std::uint32_t cluster);

}  // namespace relvane

// Reads one FAT12, FAT16 or FAT32 filesystem out of the image and lists its
// files, live and deleted, as found files. Made for damaged cards: it picks
// the best FAT copy, caps every folder and chain it follows, reconstructs
// deleted files as one run of clusters and notices when that run is in use.
//
// The scan job opens each located FAT volume with open_fat and walks it from
// the root with walk_fat; lost-folder rebuilding walks it again from folders
// a deep scan found, sharing the volume's visited-cluster set.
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

#include "fat/folder_task.h"
#include "image/image_reader.h"
#include "partition/partitions.h"
#include "scan/found_file.h"
#include "util/result.h"
#include "util/text.h"

namespace relvane {

// A FAT copy larger than this is refused.
inline constexpr std::uint64_t kMaxFatBytes = 0x40000000;
// A folder's data is read up to this many bytes.
inline constexpr std::uint64_t kMaxFatFolderBytes = 0x400000;
// A folder whose path has this many components or more is not read.
inline constexpr std::size_t kMaxFolderDepth = 49;

// Decoded table values, alike for all three kinds.
inline constexpr std::uint32_t kFatEndOfChain = 0x0FFFFFF8;
inline constexpr std::uint32_t kFatBadCluster = 0x0FFFFFF7;

struct FatVolume {
  // The chosen FAT copy, decoded: cluster_count + 2 entries, index = cluster.
  std::vector<std::uint32_t> table;
  FatBootParams params;
  std::shared_ptr<const ImageReader> reader;
  std::uint64_t offset = 0;  // of the filesystem in the image
  std::uint64_t bytes_per_cluster = 0;
  bool table_empty = false;  // fewer than 3 clusters marked in use

  bool is_fat32() const;
  // 2 <= value < cluster_count + 2
  bool valid_cluster(std::uint64_t value) const;
  // Byte offset of cluster c in the image (c must be valid).
  std::uint64_t cluster_offset(std::uint32_t cluster) const;
};

struct FatEntry {
  std::string name;  // long name when usable, else the 8.3 name (UTF-8)
  std::uint64_t length = 0;
  std::optional<FileTime> modified;  // UTC
  std::uint32_t cluster = 0;
  std::uint16_t cluster_high = 0;  // FAT32 only
  bool is_folder = false;
  bool deleted = false;
  friend bool operator==(const FatEntry&, const FatEntry&) = default;
};

struct FatFolder {
  std::vector<std::byte> bytes;
  std::vector<std::uint32_t> clusters;  // in the order read
};

// Start clusters of folders already read on one volume, shared by every walk
// of that volume during one scan.
using VisitedClusters = std::unordered_set<std::uint32_t>;

// Errors: "FAT is too large to load", "no FAT copy present".
Result<FatVolume> open_fat(std::shared_ptr<const ImageReader> reader, std::uint64_t offset,
                           const FatBootParams& params);

// Decodes cluster_count + 2 entries of one FAT copy; entries whose bytes lie
// beyond the copy are 0. FAT12/16 end-of-chain and bad values are widened to
// the FAT32 ones; FAT32 entries keep their low 28 bits.
std::vector<std::uint32_t> decode_fat(std::span<const std::byte> fat, FilesystemKind kind,
                                      std::uint64_t cluster_count);

// A folder's bytes (capped at 4 MiB) and the clusters they came from. No
// start cluster means the root folder.
FatFolder read_fat_folder(const FatVolume& volume, std::optional<std::uint32_t> start,
                          bool contiguous);

// The entries of a folder, in order. Lenient parsing (for folders that are
// not known to be live) gives up once rejected entries dominate.
std::vector<FatEntry> parse_fat_entries(std::span<const std::byte> folder, bool is_fat32,
                                        bool lenient);

// Reads the folder tree below start and appends a found file for every file
// met. The stop flag is looked at once per folder.
void walk_fat(const FatVolume& volume, const FolderTask& start, const std::atomic<bool>& stop,
              VisitedClusters& visited, std::vector<FoundFile>& found);

}  // namespace relvane

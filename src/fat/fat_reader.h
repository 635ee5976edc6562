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
#include <utility>
#include <vector>

#include "found/folder_task.h"
#include "image/image_reader.h"
#include "partition/partitions.h"
#include "found/found_file.h"
#include "util/result.h"
#include "util/text.h"

namespace relvane {

// A FAT copy larger than this is refused.
inline constexpr std::uint64_t kMaxFatBytes = 0x40000000;
// The decoded table a volume may hold in memory (64 Mi clusters: 2 TiB of
// 32 KiB clusters). Only entries whose bytes the image holds are kept, so
// only a large image with a bogus boot sector comes near it.
inline constexpr std::uint64_t kMaxTableBytes = 256ULL << 20;
// A folder's data is read up to this many bytes.
inline constexpr std::uint64_t kMaxFatFolderBytes = 0x400000;
// A folder whose path has this many components or more is not read.
inline constexpr std::size_t kMaxFolderDepth = 49;
// A deleted file placed "in one run" over free clusters that would need more
// pieces than this is cut there and flagged: such a guess says nothing.
inline constexpr std::size_t kMaxGuessedRuns = 1024;
// A live file whose chain has more pieces than this is cut there and flagged.
inline constexpr std::size_t kMaxChainRuns = 65536;

// Decoded table values, alike for all three kinds.
inline constexpr std::uint32_t kFatEndOfChain = 0x0FFFFFF8;
inline constexpr std::uint32_t kFatBadCluster = 0x0FFFFFF7;

using EntryRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct FatVolume {
  // The chosen FAT, decoded, index = cluster. It holds at most
  // cluster_count + 2 entries, and only those whose bytes lie within the
  // image: entries past its end read as free (see entry).
  std::vector<std::uint32_t> table;
  // [first, end) table indexes whose bytes were rescued in no FAT copy,
  // sorted.
  EntryRanges unrescued;
  // The table's bytes run past the end of the image: entries past the held
  // table count as never rescued.
  bool cut_by_image_end = false;
  FatBootParams params;
  std::shared_ptr<const ImageReader> reader;
  std::uint64_t offset = 0;  // of the filesystem in the image
  std::uint64_t bytes_per_cluster = 0;
  bool table_empty = false;  // fewer than 3 clusters marked in use

  bool is_fat32() const;
  // 2 <= value < cluster_count + 2
  bool valid_cluster(std::uint64_t value) const;
  // The table value of cluster c; 0 past the held table.
  std::uint32_t entry(std::uint64_t c) const { return c < table.size() ? table[c] : 0; }
  // True when the table value of some cluster in [from, to) came from bytes
  // that no FAT copy had rescued.
  bool entries_unrescued(std::uint64_t from, std::uint64_t to) const;
  bool entry_unrescued(std::uint64_t c) const { return entries_unrescued(c, c + 1); }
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
  // Listed after never-rescued bytes of its folder, which may have held more.
  bool after_gap = false;
  friend bool operator==(const FatEntry&, const FatEntry&) = default;
};

struct FatFolder {
  std::vector<std::byte> bytes;
  std::vector<std::uint32_t> clusters;  // in the order read
  // [start, end) parts of bytes that were never rescued or lie past the end
  // of the image, sorted.
  ByteRanges gaps;
};

// Start clusters of folders already read on one volume, shared by every walk
// of that volume during one scan.
using VisitedClusters = std::unordered_set<std::uint32_t>;

// What the walks of one volume may spend during one scan: the memory of the
// files they list and the clusters they examine. A walk that runs out sets
// exceeded and returns; the scan job then leaves the volume out.
struct WalkBudget {
  std::uint64_t bytes = 192ULL << 20;
  std::uint64_t steps = 0;  // 0: set from the volume on the first walk
  bool exceeded = false;
};

// Errors: "FAT is too large to load", "no FAT copy present".
// Each table sector comes from the first plausible copy that holds it
// rescued. A set stop flag ends the opening early with the error "stopped".
Result<FatVolume> open_fat(std::shared_ptr<const ImageReader> reader, std::uint64_t offset,
                           const FatBootParams& params, const std::atomic<bool>* stop = nullptr);

// Decodes cluster_count + 2 entries of one FAT copy; entries whose bytes lie
// beyond the copy are 0. FAT12/16 end-of-chain and bad values are widened to
// the FAT32 ones; FAT32 entries keep their low 28 bits.
std::vector<std::uint32_t> decode_fat(std::span<const std::byte> fat, FilesystemKind kind,
                                      std::uint64_t cluster_count);

// A folder's bytes (capped at 4 MiB) and the clusters they came from. No
// start cluster means the root folder. Beyond its start cluster the folder
// ends before a cluster that is in visited (already read as a folder), and,
// read as consecutive clusters, before a cluster that begins with a "."
// entry (another folder's start).
FatFolder read_fat_folder(const FatVolume& volume, std::optional<std::uint32_t> start,
                          bool contiguous, const VisitedClusters* visited = nullptr);

// True when the bytes begin with a folder's "." entry, and with dot_dot also
// its ".." entry.
bool begins_folder(std::span<const std::byte> bytes, bool dot_dot);

// The entries of a folder, in order. Lenient parsing (for folders that are
// not known to be live) gives up once rejected entries dominate. Entries
// inside gaps (never-rescued bytes, sorted) are skipped rather than taken
// for the end of the folder; the entries after one say so.
std::vector<FatEntry> parse_fat_entries(std::span<const std::byte> folder, bool is_fat32,
                                        bool lenient, const ByteRanges& gaps = {});

// Reads the folder tree below start and appends a found file for every file
// met: every live folder before any deleted one. The stop flag is looked at
// for every folder and inside long placements. Running out of budget sets
// budget.exceeded and ends the walk.
void walk_fat(const FatVolume& volume, const FolderTask& start, const std::atomic<bool>& stop,
              VisitedClusters& visited, std::vector<FoundFile>& found, WalkBudget& budget);
// The same with a budget of its own.
void walk_fat(const FatVolume& volume, const FolderTask& start, const std::atomic<bool>& stop,
              VisitedClusters& visited, std::vector<FoundFile>& found);

}  // namespace relvane

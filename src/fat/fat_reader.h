// Reads one FAT12, FAT16 or FAT32 filesystem out of the image for the walk
// that lists its files (src/scan): the chosen table, folder entries with
// their long names and never-rescued gaps, and the sectors that begin or
// continue a folder. Made for damaged cards: each table sector comes from
// the first plausible copy that holds it rescued, and every folder read is
// capped and loop-checked.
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
#include "found/volume_records.h"
#include "image/image_reader.h"
#include "partition/partitions.h"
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

// Decoded table values, alike for all three kinds.
inline constexpr std::uint32_t kFatEndOfChain = 0x0FFFFFF8;
inline constexpr std::uint32_t kFatBadCluster = 0x0FFFFFF7;

class FatVolume : public VolumeRecords {
 public:
  // The chosen FAT, decoded, index = cluster. It holds at most
  // cluster_count + 2 entries, and only those whose bytes lie within the
  // image: entries past its end read as free (see entry).
  std::vector<std::uint32_t> table;
  // [first, end) table indexes whose bytes were rescued in no FAT copy,
  // sorted.
  ByteRanges unrescued;
  // The table's bytes run past the end of the image: entries past the held
  // table count as never rescued.
  bool cut_by_image_end = false;
  FatBootParams params;
  std::shared_ptr<const ImageReader> reader;
  std::uint64_t offset = 0;  // of the filesystem in the image
  std::uint64_t cluster_bytes = 0;  // bytes_per_sector * sectors_per_cluster
  bool table_empty = false;  // fewer than 3 clusters marked in use

  bool is_fat32() const;
  // The table value of cluster c; 0 past the held table.
  std::uint32_t entry(std::uint64_t c) const { return c < table.size() ? table[c] : 0; }
  // True when the table value of some cluster in [from, to) came from bytes
  // that no FAT copy had rescued.
  bool entries_unrescued(std::uint64_t from, std::uint64_t to) const;
  bool entry_unrescued(std::uint64_t c) const { return entries_unrescued(c, c + 1); }
  // Byte offset of cluster c in the image (c must be valid).
  std::uint64_t cluster_offset(std::uint32_t cluster) const override;

  std::uint64_t cluster_count() const override { return params.cluster_count; }
  std::uint64_t bytes_per_cluster() const override { return cluster_bytes; }
  const ClusterBits& in_use() const override { return in_use_; }
  const ByteRanges& allocation_unknown() const override { return unknown_; }
  std::optional<std::uint32_t> next_cluster(std::uint32_t cluster) const override;
  bool link_unknown(std::uint64_t cluster) const override { return entry_unrescued(cluster); }
  bool chain_ends(std::uint32_t cluster) const override { return entry(cluster) >= kFatEndOfChain; }
  bool starts_lose_high_word() const override { return is_fat32() && params.cluster_count > 0xFFFF; }
  FolderTask root_task() const override;
  FolderRead read_folder(const FolderTask& task, const VisitedClusters& taken,
                         const RecordSink& sink) const override;
  FolderCluster folder_cluster(std::uint64_t offset, std::span<const std::byte> sector) const override;
  bool cluster_ends_folder(std::uint32_t cluster) const override;

  // Derives the allocation bits and unknown ranges from the table.
  void index_allocation();

 private:
  ClusterBits in_use_;
  ByteRanges unknown_;
};

struct FatFolder {
  std::vector<std::byte> bytes;
  std::vector<std::uint32_t> clusters;  // in the order read
  // [start, end) parts of bytes that were never rescued or lie past the end
  // of the image, sorted.
  ByteRanges gaps;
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

// The given clusters of a folder, in order, each once (capped at 4 MiB).
FatFolder read_fat_clusters(const FatVolume& volume, std::span<const std::uint32_t> clusters);

// True when the bytes begin with a folder's "." entry, and with dot_dot also
// its ".." entry.
bool begins_folder(std::span<const std::byte> bytes, bool dot_dot);

// The entries of a folder, in order. Lenient parsing (for folders that are
// not known to be live) gives up once rejected entries dominate. Entries
// inside gaps (never-rescued bytes, sorted) are skipped rather than taken
// for the end of the folder; the entries after one say so.
std::vector<FolderRecord> parse_fat_entries(std::span<const std::byte> folder, bool is_fat32, bool lenient,
                                            const ByteRanges& gaps = {});

// True when every 32-byte entry of the bytes could stand in a folder (long
// name parts, 8.3 entries, deleted ones, the end of the folder followed by
// nothing) and the first is not the end: a folder cluster found by its
// contents.
bool plausible_fat_entries(std::span<const std::byte> bytes);

}  // namespace relvane

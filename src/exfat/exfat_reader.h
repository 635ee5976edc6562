// Reads one exFAT filesystem out of the image for the walk that lists its
// files (src/scan). exFAT keeps allocation in a bitmap, lets a file skip the
// FAT (NoFatChain), and leaves a deleted file's whole entry set in place
// with only the InUse bits cleared; the reader relies on all three.
//
// Everything read from the image is hostile: the FAT and bitmap are held only
// as far as the image holds them, folders are read a piece at a time and
// handed on entry by entry, and every chain is loop-checked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "found/folder_task.h"
#include "found/volume_records.h"
#include "image/image_reader.h"
#include "partition/partitions.h"
#include "util/result.h"
#include "util/text.h"

namespace relvane {

// The FAT is read up to this many bytes.
inline constexpr std::uint64_t kMaxExfatFatBytes = 0x80000000;
// A folder's entries may take up to this many bytes (the format's own limit).
inline constexpr std::uint64_t kMaxExfatFolderBytes = 256ULL << 20;
inline constexpr std::size_t kExfatEntryBytes = 32;

class ExfatVolume : public VolumeRecords {
 public:
  // The first FAT as far as the image holds it: entries of clusters whose
  // FAT bytes lie beyond the FAT or the image are not stored and read as 0.
  std::vector<std::uint32_t> fat;
  // [first, end) clusters whose FAT entries were never rescued.
  ByteRanges fat_unrescued;
  ExfatBootParams params;
  std::shared_ptr<const ImageReader> reader;
  std::uint64_t offset = 0;  // of the filesystem in the image
  bool almost_empty = false;  // few clusters in use, as after a format
  std::string label;          // the root's volume label, empty when none

  // The FAT entry of cluster c (0 when not held).
  std::uint32_t next(std::uint64_t cluster) const;
  // Byte offset of the cluster heap.
  std::uint64_t heap_offset() const;

  std::uint64_t cluster_count() const override { return params.cluster_count; }
  std::uint64_t bytes_per_cluster() const override { return params.bytes_per_cluster; }
  std::uint64_t cluster_offset(std::uint32_t cluster) const override;
  const ClusterBits& in_use() const override { return in_use_; }
  const ByteRanges& allocation_unknown() const override { return unknown_; }
  std::optional<std::uint32_t> next_cluster(std::uint32_t cluster) const override;
  bool link_unknown(std::uint64_t cluster) const override;
  bool chain_ends(std::uint32_t cluster) const override { return next(cluster) == 0xFFFFFFFF; }
  FolderTask root_task() const override;
  FolderRead read_folder(const FolderTask& task, const VisitedClusters& taken,
                         const RecordSink& sink) const override;
  FolderCluster folder_cluster(std::uint64_t offset, std::span<const std::byte> sector) const override;
  bool cluster_ends_folder(std::uint32_t cluster) const override;

  // The allocation bitmap, as far as the image holds it, with the clusters
  // whose bits were never rescued.
  void set_bitmap(std::span<const std::uint8_t> bitmap, ByteRanges unknown);

 private:
  ClusterBits in_use_;
  ByteRanges unknown_;
};

struct ExfatEntries {
  std::vector<FolderRecord> entries;
  // The first allocation bitmap entry's FirstCluster and DataLength.
  std::optional<std::uint32_t> bitmap_cluster;
  std::uint64_t bitmap_length = 0;
  std::optional<std::string> label;  // the first volume label entry's text
  bool ended = false;                // an end-of-folder entry was met
  // Bytes at the end that may start an entry set continued in the next
  // piece of the folder (parse_exfat_entries with partial).
  std::size_t unparsed = 0;
};

// The clusters of a stream as merged byte ranges of the image (not yet cut
// to the stream's length), and whether its chain broke and was completed by
// guess.
struct ClusterRuns {
  std::vector<Extent> ranges;
  bool damaged = false;
};

// The exFAT entry-set checksum over a whole set, skipping bytes 2 and 3 (the
// checksum itself) and taking each entry's first byte with InUse set, so a
// deleted set still adds up.
std::uint16_t entry_set_checksum(std::span<const std::byte> set);

// The length in bytes of the valid file entry set (live or deleted) that the
// bytes begin with, or nothing.
std::optional<std::size_t> is_entry_set(std::span<const std::byte> bytes);

// The file entry sets, bitmap and label entries of a folder, in order, up to
// the first end-of-folder entry. A live set whose checksum fails is still
// listed, marked damaged. With partial, a set cut off by the end of the
// bytes is left for the next piece (counted in unparsed). Entries inside
// gaps (never-rescued bytes, sorted) are skipped rather than taken for the
// end of the folder; the entries after one say so.
ExfatEntries parse_exfat_entries(std::span<const std::byte> folder, bool partial = false,
                                 const ByteRanges& gaps = {});

// Error: "FAT is too large to load". The stop flag, when given, ends a long
// FAT or bitmap read early (the volume is then incomplete but usable).
Result<ExfatVolume> open_exfat(std::shared_ptr<const ImageReader> reader, std::uint64_t offset,
                               const ExfatBootParams& params, const std::atomic<bool>* stop = nullptr);

// The clusters of a stream of length bytes from first, following the FAT
// unless no_fat_chain. A chain that leaves the volume or comes back to a
// cluster it took is broken there.
ClusterRuns cluster_runs(const ExfatVolume& volume, std::uint32_t first, std::uint64_t length, bool no_fat_chain);

}  // namespace relvane

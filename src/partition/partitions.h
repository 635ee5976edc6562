// Finds where the image's FAT12, FAT16, FAT32 and exFAT filesystems start.
// Tries the card's first sector (a card without a partition table), then the
// MBR with its extended chain and a GPT behind a protective MBR, then each
// partition's backup boot sector and, only when all that found nothing, a
// search of the first 256 MiB for anything that looks like a boot sector.
//
// The boot-sector and table parsers take bytes, so tests and fuzzers need no
// image; locate_filesystems and probe read through the image reader.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "image/image_reader.h"

namespace relvane {

enum class FilesystemKind : std::uint8_t { FAT12, FAT16, FAT32, exFAT };

// "FAT12", "FAT16", "FAT32", "exFAT"
std::string_view kind_name(FilesystemKind kind);

// Values from a FAT boot sector; counts in sectors unless said.
struct FatBootParams {
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t reserved_sectors = 0;
  std::uint32_t fat_count = 0;
  std::uint32_t root_entries = 0;       // FAT12/16 root folder size in 32-byte entries
  std::uint32_t fat_sectors = 0;
  std::uint32_t hidden_sectors = 0;     // only used to recognise a backup boot sector
  std::uint64_t root_dir_sector = 0;    // relative to the filesystem start
  std::uint64_t first_data_sector = 0;  // sector of cluster 2
  std::uint32_t root_cluster = 0;       // FAT32 only, else 0
  std::uint64_t cluster_count = 0;
  FilesystemKind kind = FilesystemKind::FAT32;
  friend bool operator==(const FatBootParams&, const FatBootParams&) = default;
};

// Values from an exFAT main (or backup) boot sector.
struct ExfatBootParams {
  std::uint64_t partition_offset = 0;  // sectors; only used to recognise a backup
  std::uint32_t fat_offset = 0;        // sectors
  std::uint32_t fat_length = 0;        // sectors
  std::uint32_t cluster_heap_offset = 0;  // sectors
  std::uint64_t bytes_per_sector = 0;
  std::uint64_t bytes_per_cluster = 0;
  std::uint32_t cluster_count = 0;
  std::uint32_t root_cluster = 0;
  friend bool operator==(const ExfatBootParams&, const ExfatBootParams&) = default;
};

using BootParams = std::variant<FatBootParams, ExfatBootParams>;

// How a filesystem was found, as the scan's messages say it.
inline constexpr std::string_view kFoundAtCardStart = "boot sector at the start of the card";
inline constexpr std::string_view kFoundByBootSector = "boot sector";
inline constexpr std::string_view kFoundByBackup = "backup boot sector";
inline constexpr std::string_view kFoundBySearch = "boot sector search";

struct ProbedFilesystem {
  BootParams params;
  FilesystemKind kind = FilesystemKind::FAT32;
  friend bool operator==(const ProbedFilesystem&, const ProbedFilesystem&) = default;
};

struct LocatedFilesystem {
  std::string_view found_by;
  std::uint64_t offset = 0;  // of the filesystem's main boot sector in the image
  BootParams params;         // the backup's values when found through the backup
  FilesystemKind kind = FilesystemKind::FAT32;

  bool is_exfat() const { return kind == FilesystemKind::exFAT; }
  friend bool operator==(const LocatedFilesystem&, const LocatedFilesystem&) = default;
};

// The exFAT and FAT boot-sector tests on at least 512 bytes (nothing for fewer).
std::optional<ExfatBootParams> parse_exfat_boot(std::span<const std::byte> sector);
std::optional<FatBootParams> parse_fat_boot(std::span<const std::byte> sector);

// One of the four primary entries of an MBR (or the two of an extended boot
// record): partition type and starting sector.
struct MbrEntry {
  std::uint8_t type = 0;
  std::uint32_t start_sector = 0;
  friend bool operator==(const MbrEntry&, const MbrEntry&) = default;
};

// The four entries of a 512-byte table sector, or nothing when it lacks the
// 0x55, 0xAA signature.
std::optional<std::array<MbrEntry, 4>> parse_mbr(std::span<const std::byte> sector);

// Where a GPT's entries lie, from its 512-byte header sector.
struct GptHeader {
  std::uint64_t entries_offset = 0;  // bytes
  std::uint32_t entry_count = 0;     // capped at 256
  std::uint32_t entry_size = 0;      // 128 to 1024
  friend bool operator==(const GptHeader&, const GptHeader&) = default;
};

// Nothing when the sector is not a usable GPT header.
std::optional<GptHeader> parse_gpt_header(std::span<const std::byte> sector);

// The sector at offset as a filesystem, unless it cannot be read in full or
// touches an area that was never rescued.
std::optional<ProbedFilesystem> probe(const ImageReader& reader, std::uint64_t offset);

// Byte offsets of the partitions that sector 0 (the MBR) and, through it, the
// extended chain and a GPT list, in table order. Reads further table sectors
// through the reader; 512-byte sectors throughout.
std::vector<std::uint64_t> partition_candidates(const ImageReader& reader);

// The whole search; never fails (an unreadable or empty image yields nothing).
// A set stop flag ends the boot-sector search early.
std::vector<LocatedFilesystem> locate_filesystems(const ImageReader& reader,
                                                  const std::atomic<bool>* stop = nullptr);

}  // namespace relvane

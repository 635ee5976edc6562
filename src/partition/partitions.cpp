/*
 * Turns raw 512-byte sectors into filesystem parameters and byte offsets. locate_filesystems
 * drives the rest: it probes offset 0 and returns at once if that works, otherwise probes what
 * partition_candidates collected, and sweeps the image only if its list is still empty. The
 * parsers return nothing when a check fails, so callers try exFAT first and then FAT on the same
 * bytes. The found list is passed from step to step and holds an offset only once. Partition
 * tables count in sectors, so their values go through checked_mul before they serve as byte
 * positions.
 */
#include "partition/partitions.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "util/bytes.h"

namespace relvane {
namespace {

constexpr std::size_t kSector = 512;
// The backup boot sectors: sector 12 of an exFAT volume, sector 6 of FAT32.
constexpr std::uint64_t kExfatBackupDistance = 12 * kSector;
constexpr std::uint64_t kFat32BackupDistance = 6 * kSector;
constexpr std::uint64_t kSearchBytes = 256ULL << 20;
constexpr std::size_t kSearchChunk = 1U << 20;
// Bounds the walk when damaged links form a loop.
constexpr int kMaxExtendedRecords = 64;
// A damaged header can claim billions of entries; this limits how many reads it can cause.
constexpr std::uint32_t kMaxGptEntries = 256;

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 leaves 8. Zero would pass that
// test, so it is excluded first.
bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool has_signature(std::span<const std::byte> sector) {
  return sector.size() >= kSector && byte_at(sector, 510) == 0x55 && byte_at(sector, 511) == 0xAA;
}

bool text_at(std::span<const std::byte> bytes, std::size_t pos, std::string_view text) {
  if (pos > bytes.size() || bytes.size() - pos < text.size()) return false;
  return std::memcmp(bytes.data() + pos, text.data(), text.size()) == 0;
}

std::uint64_t backup_distance(const LocatedFilesystem& fs) {
  return fs.is_exfat() ? kExfatBackupDistance : kFat32BackupDistance;
}

bool offset_listed(const std::vector<LocatedFilesystem>& found, std::uint64_t offset) {
  return std::any_of(found.begin(), found.end(),
                     [offset](const LocatedFilesystem& fs) { return fs.offset == offset; });
}

void add_sector(std::vector<std::uint64_t>& candidates, std::uint64_t sector) {
  if (auto offset = checked_mul(sector, kSector)) candidates.push_back(*offset);
}

// Follows the linked extended boot records and keeps what it collected when a record is unreadable
// or unsigned. With first_record 1000, a logical start of 63 gives sector 1063; a link of 5000
// leads to record 6000, where a logical start of 63 gives 6063. An empty logical slot does not end
// the walk, an empty link does.
void add_extended_chain(const ImageReader& reader, std::uint64_t first_record,
                        std::vector<std::uint64_t>& candidates) {
  std::uint64_t record = first_record;
  for (int i = 0; i < kMaxExtendedRecords; ++i) {
    auto offset = checked_mul(record, kSector);
    if (!offset) return;
    auto sector = reader.read_range(*offset, kSector);
    if (!sector) return;
    auto entries = parse_mbr(*sector);
    if (!entries) return;
    const MbrEntry& logical = (*entries)[0];
    const MbrEntry& link = (*entries)[1];
    if (logical.type != 0 && logical.start_sector != 0) add_sector(candidates, record + logical.start_sector);
    if (link.type == 0 || link.start_sector == 0) return;
    // Links are relative to the first record of the chain, not to this one.
    record = first_record + link.start_sector;
  }
}

void add_gpt_entries(const ImageReader& reader, std::vector<std::uint64_t>& candidates) {
  auto sector = reader.read_range(kSector, kSector);
  if (!sector) return;
  auto header = parse_gpt_header(*sector);
  if (!header) return;
  for (std::uint32_t i = 0; i < header->entry_count; ++i) {
    auto at = checked_add(header->entries_offset, std::uint64_t{i} * header->entry_size);
    if (!at) return;
    auto entry = reader.read_range(*at, 48);
    if (!entry) return;
    // An all-zero type GUID marks an unused entry. It is skipped rather than taken as the end,
    // because used entries may follow a gap.
    const bool unused = std::all_of(entry->begin(), entry->begin() + 16,
                                    [](std::byte b) { return b == std::byte{0}; });
    if (!unused) add_sector(candidates, le64(*entry, 32));
  }
}

// True when the 8 bytes at pos start a FAT32 table of a volume whose media
// byte is media: entry 0 holds the media byte with all other bits set.
bool fat32_table_at(const ImageReader& reader, std::uint64_t pos, std::uint8_t media) {
  // The top four bits of a FAT32 entry are reserved, so they are masked off: media 0xF8 must give
  // 0x0FFFFFF8.
  const auto head = reader.read_range(pos, 8);
  return head && (le32(*head, 0) & 0x0FFFFFFFu) == (0x0FFFFF00u | media);
}

// A FAT32 boot sector at X may be the backup in sector 6 of a volume whose
// main boot sector (at X - 3072) is gone. The hidden-sectors field tells
// only when it was filled in; otherwise the volume's first FAT tells: it
// follows the reserved sectors counted from the main boot sector, not from
// the backup.
std::uint64_t fat32_main_offset(const ImageReader& reader, std::span<const std::byte> sector,
                                const FatBootParams& fat, std::uint64_t at) {
  const std::uint64_t hidden_main = std::uint64_t{fat.hidden_sectors} * kSector;
  // With 2048 hidden sectors the main boot sector belongs at 1048576, so a sector found at
  // 1051648, 3072 bytes further, is its backup.
  if (hidden_main + kFat32BackupDistance == at) return hidden_main;
  // The first test keeps the subtraction below from wrapping. The field at byte 50 names the
  // backup's sector; unless it says 6, the sector counts as a main one.
  if (at < kFat32BackupDistance || le16(sector, 50) != kFat32BackupDistance / kSector) return at;
  const std::uint64_t main = at - kFat32BackupDistance;
  const std::uint64_t reserved = std::uint64_t{fat.reserved_sectors} * fat.bytes_per_sector;
  const std::uint8_t media = byte_at(sector, 21);
  const bool table_after_main = fat32_table_at(reader, main + reserved, media);
  const bool table_after_this = fat32_table_at(reader, at + reserved, media);
  // Moving the start back needs clear evidence: if a table shows up at both places or at neither,
  // the sector keeps its own offset.
  return table_after_main && !table_after_this ? main : at;
}

// A boot sector found by the search: its main boot sector's offset, which is
// before the sector itself when the sector is a backup.
std::optional<LocatedFilesystem> searched_sector(const ImageReader& reader, std::span<const std::byte> sector,
                                                 std::uint64_t at) {
  if (auto exfat = parse_exfat_boot(sector)) {
    std::uint64_t offset = at;
    auto main = checked_mul(exfat->partition_offset, kSector);
    // A partition_offset of 32768 sectors puts the main boot sector at 16777216 and its backup at
    // 16783360; a match there moves the offset back. An overflowed sum is an empty optional, which
    // never equals at.
    if (main && checked_add(*main, kExfatBackupDistance) == at) offset = *main;
    return LocatedFilesystem{kFoundBySearch, offset, *exfat, FilesystemKind::exFAT};
  }
  if (auto fat = parse_fat_boot(sector)) {
    const std::uint64_t offset =
        fat->kind == FilesystemKind::FAT32 ? fat32_main_offset(reader, sector, *fat, at) : at;
    return LocatedFilesystem{kFoundBySearch, offset, *fat, fat->kind};
  }
  return std::nullopt;
}

// Sweeps upwards, so an intact main boot sector is listed before its backup is reached. The stop
// flag is looked at once per 1 MiB chunk, and what was found until then stays in the list. After a
// short read only the whole sectors received are examined.
void search_boot_sectors(const ImageReader& reader, std::vector<LocatedFilesystem>& found,
                         const std::atomic<bool>* stop) {
  const std::uint64_t end = std::min(reader.length(), kSearchBytes);
  std::vector<std::byte> chunk(kSearchChunk);
  for (std::uint64_t base = 0; base < end; base += kSearchChunk) {
    if (stop && stop->load(std::memory_order_relaxed)) return;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSearchChunk, end - base));
    const std::size_t got = reader.read_at(base, std::span(chunk).first(want));
    for (std::size_t pos = 0; pos + kSector <= got; pos += kSector) {
      const auto sector = std::span<const std::byte>(chunk).subspan(pos, kSector);
      if (!has_signature(sector)) continue;
      const std::uint64_t at = base + pos;
      // A backup does not always reveal its main sector, for example when an exFAT
      // partition_offset is 0. Without this test it would be listed as a second volume at its own
      // offset.
      const bool known_backup = std::any_of(found.begin(), found.end(), [at](const LocatedFilesystem& fs) {
        return fs.offset + backup_distance(fs) == at;
      });
      if (known_backup) continue;
      auto fs = searched_sector(reader, sector, at);
      if (fs && fs->offset < reader.length() && !offset_listed(found, fs->offset)) found.push_back(*fs);
    }
  }
}

}  // namespace

std::string_view kind_name(FilesystemKind kind) {
  switch (kind) {
    case FilesystemKind::FAT12: return "FAT12";
    case FilesystemKind::FAT16: return "FAT16";
    case FilesystemKind::FAT32: return "FAT32";
    case FilesystemKind::exFAT: return "exFAT";
  }
  return "FAT32";
}

std::optional<ExfatBootParams> parse_exfat_boot(std::span<const std::byte> sector) {
  if (!has_signature(sector)) return std::nullopt;
  if (byte_at(sector, 0) != 0xEB || byte_at(sector, 1) != 0x76 || byte_at(sector, 2) != 0x90) return std::nullopt;
  if (!text_at(sector, 3, "EXFAT   ")) return std::nullopt;
  const std::uint8_t sector_shift = byte_at(sector, 108);
  const std::uint8_t cluster_shift = byte_at(sector, 109);
  // Limits a cluster to 2^25 bytes (32 MiB) and keeps the shifts below in range: with 512-byte
  // sectors (shift 9) the cluster shift may be at most 16.
  if (sector_shift < 9 || sector_shift > 12 || cluster_shift > 25 - sector_shift) return std::nullopt;

  ExfatBootParams p;
  p.partition_offset = le64(sector, 64);
  p.fat_offset = le32(sector, 80);
  p.fat_length = le32(sector, 84);
  p.cluster_heap_offset = le32(sector, 88);
  p.cluster_count = le32(sector, 92);
  p.root_cluster = le32(sector, 96);
  p.bytes_per_sector = std::uint64_t{1} << sector_shift;
  p.bytes_per_cluster = std::uint64_t{1} << (sector_shift + cluster_shift);
  if (p.fat_length == 0 || p.fat_offset < 24) return std::nullopt;
  if (p.cluster_heap_offset < std::uint64_t{p.fat_offset} + p.fat_length) return std::nullopt;
  // Clusters are numbered from 2, so the highest number is cluster_count + 1. The limit keeps that
  // at 0xFFFFFFF6 or less, just under the bad-cluster mark 0xFFFFFFF7.
  if (p.cluster_count < 1 || p.cluster_count > 0xFFFFFFF5 || p.root_cluster < 2) return std::nullopt;
  return p;
}

std::optional<FatBootParams> parse_fat_boot(std::span<const std::byte> sector) {
  if (!has_signature(sector)) return std::nullopt;
  if (byte_at(sector, 0) != 0xEB && byte_at(sector, 0) != 0xE9) return std::nullopt;
  // Keeps an exFAT sector that failed its own parser from being read as FAT.
  if (text_at(sector, 3, "NTFS    ") || text_at(sector, 3, "EXFAT   ")) return std::nullopt;

  FatBootParams p;
  p.bytes_per_sector = le16(sector, 11);
  p.sectors_per_cluster = byte_at(sector, 13);
  p.reserved_sectors = le16(sector, 14);
  p.fat_count = byte_at(sector, 16);
  p.root_entries = le16(sector, 17);
  if (!is_power_of_two(p.bytes_per_sector) || p.bytes_per_sector < 512 || p.bytes_per_sector > 4096)
    return std::nullopt;
  if (!is_power_of_two(p.sectors_per_cluster) || p.reserved_sectors == 0) return std::nullopt;
  if (p.fat_count < 1 || p.fat_count > 4 || byte_at(sector, 21) < 0xF0) return std::nullopt;

  const std::uint16_t fat_sectors16 = le16(sector, 22);
  p.fat_sectors = fat_sectors16 != 0 ? fat_sectors16 : le32(sector, 36);
  const std::uint16_t total16 = le16(sector, 19);
  const std::uint64_t total_sectors = total16 != 0 ? total16 : le32(sector, 32);
  p.hidden_sectors = le32(sector, 28);
  if (total_sectors == 0 || p.fat_sectors == 0) return std::nullopt;

  // All terms are at most 32 bits wide, so none of this can overflow 64 bits.
  p.root_dir_sector = p.reserved_sectors + std::uint64_t{p.fat_count} * p.fat_sectors;
  // Rounds the root folder up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512
  // bytes, and the 0 entries of FAT32 give 0 sectors.
  p.first_data_sector =
      p.root_dir_sector + (std::uint64_t{p.root_entries} * 32 + p.bytes_per_sector - 1) / p.bytes_per_sector;
  // Also keeps the unsigned subtraction below from wrapping.
  if (p.first_data_sector >= total_sectors) return std::nullopt;
  p.cluster_count = (total_sectors - p.first_data_sector) / p.sectors_per_cluster;
  if (p.cluster_count == 0 || p.cluster_count >= 0x0FFFFFF1) return std::nullopt;

  // The cluster count separates FAT12 from FAT16, but FAT32 is recognised by a zero 16-bit table
  // size, so a FAT32 volume with few clusters is still accepted. A volume with a 16-bit table size
  // and 65525 or more clusters falls into the else branch and is refused there.
  if (fat_sectors16 != 0 && p.cluster_count < 65525) {
    p.kind = p.cluster_count < 4085 ? FilesystemKind::FAT12 : FilesystemKind::FAT16;
    if (p.root_entries == 0) return std::nullopt;
  } else {
    p.kind = FilesystemKind::FAT32;
    p.root_cluster = le32(sector, 44);
    if (fat_sectors16 != 0 || p.root_cluster < 2) return std::nullopt;
  }
  return p;
}

std::optional<ProbedFilesystem> probe(const ImageReader& reader, std::uint64_t offset) {
  auto sector = reader.read_range(offset, kSector);
  // A successful read is not enough: a sector touching an unreadable area is refused too, which
  // sends locate_filesystems on to the backup.
  if (!sector || reader.overlaps_unreadable(offset, kSector)) return std::nullopt;
  if (auto exfat = parse_exfat_boot(*sector)) return ProbedFilesystem{*exfat, FilesystemKind::exFAT};
  if (auto fat = parse_fat_boot(*sector)) return ProbedFilesystem{*fat, fat->kind};
  return std::nullopt;
}

std::optional<std::array<MbrEntry, 4>> parse_mbr(std::span<const std::byte> sector) {
  if (!has_signature(sector)) return std::nullopt;
  std::array<MbrEntry, 4> entries;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = 446 + 16 * i;
    entries[i] = MbrEntry{byte_at(sector, at + 4), le32(sector, at + 8)};
  }
  return entries;
}

std::optional<GptHeader> parse_gpt_header(std::span<const std::byte> sector) {
  if (sector.size() < kSector || !text_at(sector, 0, "EFI PART")) return std::nullopt;
  auto entries_offset = checked_mul(le64(sector, 72), kSector);
  const std::uint32_t entry_size = le32(sector, 84);
  // The lower limit also ensures that the 48 bytes add_gpt_entries reads lie within one entry.
  if (!entries_offset || entry_size < 128 || entry_size > 1024) return std::nullopt;
  return GptHeader{*entries_offset, std::min(le32(sector, 80), kMaxGptEntries), entry_size};
}

std::vector<std::uint64_t> partition_candidates(const ImageReader& reader) {
  std::vector<std::uint64_t> candidates;
  auto sector = reader.read_range(0, kSector);
  if (!sector) return candidates;
  auto entries = parse_mbr(*sector);
  if (!entries) return candidates;
  for (const MbrEntry& entry : *entries) {
    if (entry.type == 0 || entry.start_sector == 0) continue;
    // These three types are containers, so their start sector leads to a chain and is not a
    // candidate itself. For 0xEE the start sector is not used, since the GPT header is read from
    // sector 1.
    if (entry.type == 0x05 || entry.type == 0x0F || entry.type == 0x85)
      add_extended_chain(reader, entry.start_sector, candidates);
    else if (entry.type == 0xEE)
      add_gpt_entries(reader, candidates);
    else
      add_sector(candidates, entry.start_sector);
  }
  return candidates;
}

std::vector<LocatedFilesystem> locate_filesystems(const ImageReader& reader, const std::atomic<bool>* stop) {
  if (auto at_start = probe(reader, 0))
    return {LocatedFilesystem{kFoundAtCardStart, 0, at_start->params, at_start->kind}};

  std::vector<LocatedFilesystem> found;
  for (const std::uint64_t candidate : partition_candidates(reader)) {
    std::optional<LocatedFilesystem> fs;
    if (auto main = probe(reader, candidate)) {
      fs = LocatedFilesystem{kFoundByBootSector, candidate, main->params, main->kind};
    } else {
      auto exfat_backup = checked_add(candidate, kExfatBackupDistance);
      auto fat_backup = checked_add(candidate, kFat32BackupDistance);
      std::optional<ProbedFilesystem> backup;
      if (exfat_backup) backup = probe(reader, *exfat_backup);
      // A FAT sector at the exFAT distance does not count as a backup, so the FAT32 distance is
      // tried next. There only FAT32 is accepted, because FAT12 and FAT16 keep no backup boot
      // sector. The recorded offset is the candidate's, not that of the backup.
      if (!backup || backup->kind != FilesystemKind::exFAT) {
        backup = fat_backup ? probe(reader, *fat_backup) : std::nullopt;
        if (backup && backup->kind != FilesystemKind::FAT32) backup.reset();
      }
      if (backup) fs = LocatedFilesystem{kFoundByBackup, candidate, backup->params, backup->kind};
    }
    if (fs && fs->offset < reader.length() && !offset_listed(found, fs->offset)) found.push_back(*fs);
  }
  if (found.empty()) search_boot_sectors(reader, found, stop);
  return found;
}

}  // namespace relvane

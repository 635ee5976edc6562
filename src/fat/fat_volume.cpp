// Opening a FAT volume: choosing and decoding a FAT copy.
#include <algorithm>
#include <utility>

#include "fat/fat_reader.h"
#include "util/bytes.h"

namespace relvane {

bool FatVolume::is_fat32() const { return params.kind == FilesystemKind::FAT32; }

bool FatVolume::valid_cluster(std::uint64_t value) const {
  return value >= 2 && value < table.size();
}

std::uint64_t FatVolume::cluster_offset(std::uint32_t cluster) const {
  // open_fat checked that the last cluster's end is representable.
  const std::uint64_t sector = static_cast<std::uint64_t>(params.first_data_sector) +
                               static_cast<std::uint64_t>(params.sectors_per_cluster) * (cluster - 2);
  return offset + static_cast<std::uint64_t>(params.bytes_per_sector) * sector;
}

std::vector<std::uint32_t> decode_fat(std::span<const std::byte> fat, FilesystemKind kind,
                                      std::uint64_t cluster_count) {
  const std::uint64_t entries = cluster_count + 2;
  std::vector<std::uint32_t> table(entries, 0);
  switch (kind) {
    case FilesystemKind::FAT12: {
      for (std::uint64_t j = 0; j < entries; ++j) {
        const std::uint64_t pos = j + j / 2;
        const auto pair = try_le<std::uint16_t>(fat, pos);
        if (!pair) break;  // this entry and all after it lie beyond the copy
        const std::uint32_t v = (j % 2 == 0) ? (*pair & 0x0FFFu) : (*pair >> 4);
        table[j] = v > 0xFF7 ? kFatEndOfChain : v == 0xFF7 ? kFatBadCluster : v;
      }
      break;
    }
    case FilesystemKind::FAT16: {
      const std::uint64_t n = std::min<std::uint64_t>(entries, fat.size() / 2);
      for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint32_t v = le16(fat, j * 2);
        table[j] = v > 0xFFF7 ? kFatEndOfChain : v == 0xFFF7 ? kFatBadCluster : v;
      }
      break;
    }
    default: {
      const std::uint64_t n = std::min<std::uint64_t>(entries, fat.size() / 4);
      for (std::uint64_t j = 0; j < n; ++j) table[j] = le32(fat, j * 4) & 0x0FFFFFFFu;
      break;
    }
  }
  return table;
}

namespace {

// Where FAT copy i starts in the image, if that is representable at all.
std::optional<std::uint64_t> copy_position(std::uint64_t offset, const FatBootParams& params,
                                           std::uint64_t i) {
  const auto copies_before = checked_mul(params.fat_sectors, i);
  if (!copies_before) return std::nullopt;
  const auto sector = checked_add(params.reserved_sectors, *copies_before);
  if (!sector) return std::nullopt;
  const auto rel = checked_mul(params.bytes_per_sector, *sector);
  if (!rel) return std::nullopt;
  return checked_add(offset, *rel);
}

}  // namespace

Result<FatVolume> open_fat(std::shared_ptr<const ImageReader> reader, std::uint64_t offset,
                           const FatBootParams& params) {
  const std::uint64_t sector_bytes = params.bytes_per_sector;
  const auto fat_bytes = checked_mul(sector_bytes, params.fat_sectors);
  if (!fat_bytes || *fat_bytes > kMaxFatBytes) return Unexpected("FAT is too large to load");
  if (params.fat_count == 0) return Unexpected("no FAT copy present");
  // The boot-sector test keeps cluster_count below 0x0FFFFFF1; parameters
  // that did not pass it must not make the table unbounded either.
  if (params.cluster_count >= 0x0FFFFFF1) return Unexpected("FAT is too large to load");

  FatVolume volume;
  volume.params = params;
  volume.offset = offset;
  volume.bytes_per_cluster = sector_bytes * params.sectors_per_cluster;
  // Every position computed later (the end of the last cluster) must fit.
  const auto last_end = checked_mul(sector_bytes, static_cast<std::uint64_t>(params.first_data_sector) +
                                                       static_cast<std::uint64_t>(params.sectors_per_cluster) *
                                                           params.cluster_count);
  if (!last_end || !checked_add(offset, *last_end) || volume.bytes_per_cluster == 0)
    return Unexpected("FAT is too large to load");

  // Only the chosen copy is decoded, so at most one copy's bytes and one
  // table are held at a time, however large the FAT.
  std::vector<std::byte> copy(static_cast<std::size_t>(*fat_bytes));
  const auto read_copy = [&](std::uint64_t i) -> std::optional<std::uint64_t> {
    std::fill(copy.begin(), copy.end(), std::byte{0});
    const auto pos = copy_position(offset, params, i);
    if (pos) reader->read_at(*pos, copy);
    return pos;
  };
  bool accepted = false;
  for (std::uint64_t i = 0; i < params.fat_count && !accepted; ++i) {
    const auto pos = read_copy(i);
    const std::uint32_t media = decode_fat(std::span(copy).first(std::min<std::size_t>(copy.size(), 4)),
                                           params.kind, 0)[0];
    accepted = pos && (media & 0xF0u) == 0xF0u && !reader->overlaps_unreadable(*pos, *fat_bytes);
  }
  // With no plausible, fully rescued copy the first one is used as it is.
  if (!accepted) read_copy(0);
  volume.table = decode_fat(copy, params.kind, params.cluster_count);
  copy = {};

  std::uint64_t in_use = 0;
  for (std::size_t c = 2; c < volume.table.size() && in_use < 3; ++c)
    if (volume.table[c] != 0) ++in_use;
  volume.table_empty = in_use < 3;
  volume.reader = std::move(reader);
  return volume;
}

}  // namespace relvane

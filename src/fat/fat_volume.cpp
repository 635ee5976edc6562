// Opening a FAT volume: choosing and decoding a FAT copy.
#include <algorithm>
#include <array>
#include <utility>

#include "fat/fat_reader.h"
#include "util/bytes.h"

namespace relvane {

bool FatVolume::is_fat32() const { return params.kind == FilesystemKind::FAT32; }

bool FatVolume::entries_unrescued(std::uint64_t from, std::uint64_t to) const {
  return (to > table.size() && cut_by_image_end) || overlaps_any(unrescued, from, to);
}

std::optional<std::uint32_t> FatVolume::next_cluster(std::uint32_t cluster) const {
  const std::uint32_t next = entry(cluster);
  if (!valid_cluster(next)) return std::nullopt;
  return next;
}

void FatVolume::index_allocation() {
  in_use_ = ClusterBits(table.size());
  for (std::size_t c = 2; c < table.size(); ++c)
    if (table[c] != 0) in_use_.set(c);
  in_use_.index();
  unknown_ = unrescued;
  if (cut_by_image_end) unknown_.emplace_back(table.size(), params.cluster_count + 2);
  unknown_ = merged(std::move(unknown_));
}

std::uint64_t FatVolume::cluster_offset(std::uint32_t cluster) const {
  // open_fat checked that the last cluster's end is representable.
  const std::uint64_t sector = static_cast<std::uint64_t>(params.first_data_sector) +
                               static_cast<std::uint64_t>(params.sectors_per_cluster) * (cluster - 2);
  return offset + static_cast<std::uint64_t>(params.bytes_per_sector) * sector;
}

namespace {

// One raw table value, widened so that all three kinds compare alike.
std::uint32_t widen(FilesystemKind kind, std::uint32_t raw) {
  switch (kind) {
    case FilesystemKind::FAT12: return raw > 0xFF7 ? kFatEndOfChain : raw == 0xFF7 ? kFatBadCluster : raw;
    case FilesystemKind::FAT16: return raw > 0xFFF7 ? kFatEndOfChain : raw == 0xFFF7 ? kFatBadCluster : raw;
    default: return raw & 0x0FFFFFFFu;
  }
}

// Decodes entries first, first + 1, ... of a FAT16 or FAT32 table from bytes
// that start at entry first, into table.
void decode_wide(std::span<const std::byte> bytes, FilesystemKind kind, std::span<std::uint32_t> table) {
  const std::size_t width = kind == FilesystemKind::FAT16 ? 2 : 4;
  const std::size_t n = std::min(table.size(), bytes.size() / width);
  for (std::size_t j = 0; j < n; ++j)
    table[j] = widen(kind, width == 2 ? le16(bytes, j * 2) : le32(bytes, j * 4));
}

}  // namespace

std::vector<std::uint32_t> decode_fat(std::span<const std::byte> fat, FilesystemKind kind,
                                      std::uint64_t cluster_count) {
  const std::uint64_t entries = cluster_count + 2;
  std::vector<std::uint32_t> table(entries, 0);
  if (kind != FilesystemKind::FAT12) {
    decode_wide(fat, kind, table);
    return table;
  }
  for (std::uint64_t j = 0; j < entries; ++j) {
    const auto pair = try_le<std::uint16_t>(fat, j + j / 2);
    if (!pair) break;  // this entry and all after it lie beyond the copy
    table[j] = widen(kind, (j % 2 == 0) ? (*pair & 0x0FFFu) : (*pair >> 4));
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

// Bytes of the table that hold entries 0 to entries - 1.
std::uint64_t table_bytes_for(FilesystemKind kind, std::uint64_t entries) {
  switch (kind) {
    case FilesystemKind::FAT12: return entries + (entries + 1) / 2;
    case FilesystemKind::FAT16: return entries * 2;
    default: return entries * 4;
  }
}

// Entries whose bytes all lie in the first `bytes` bytes of the table.
std::uint64_t entries_in(FilesystemKind kind, std::uint64_t bytes) {
  switch (kind) {
    case FilesystemKind::FAT12: return bytes * 2 / 3;
    case FilesystemKind::FAT16: return bytes / 2;
    default: return bytes / 4;
  }
}

// Table indexes whose bytes touch [from, to) of the table.
std::pair<std::uint64_t, std::uint64_t> entries_touching(FilesystemKind kind, std::uint64_t from,
                                                         std::uint64_t to) {
  switch (kind) {
    case FilesystemKind::FAT12: return {from == 0 ? 0 : (from - 1) * 2 / 3, to * 2 / 3 + 1};
    case FilesystemKind::FAT16: return {from / 2, (to + 1) / 2};
    default: return {from / 4, (to + 3) / 4};
  }
}

// Reads one FAT sector by sector from the copies, each sector from the first
// candidate copy that holds it rescued, and decodes it chunk by chunk.
class TableBuilder {
 public:
  TableBuilder(const ImageReader& reader, std::uint64_t offset, const FatBootParams& params)
      : reader_(reader), offset_(offset), params_(params) {}

  Result<void> build(FatVolume& volume, const std::atomic<bool>* stop) {
    const std::uint64_t sector = params_.bytes_per_sector;
    const std::uint64_t fat_bytes = sector * params_.fat_sectors;
    const auto first_copy = copy_position(offset_, params_, 0);
    if (!first_copy) return Unexpected("FAT is too large to load");
    choose_candidates();

    // Entries whose bytes lie past the end of the image in every copy are
    // not held: they read as free and count as never rescued.
    const std::uint64_t in_image = reader_.length() > *first_copy ? reader_.length() - *first_copy : 0;
    const std::uint64_t held_bytes = std::min(fat_bytes, in_image);
    const std::uint64_t entries = std::min(params_.cluster_count + 2, entries_in(params_.kind, held_bytes));
    if (entries * sizeof(std::uint32_t) > kMaxTableBytes) return Unexpected("FAT is too large to load");
    volume.table.assign(static_cast<std::size_t>(entries), 0);
    const std::uint64_t needed = std::min(fat_bytes, table_bytes_for(params_.kind, entries));

    // FAT12 entries straddle sectors, but a FAT12 table is a few KiB: one chunk.
    const std::uint64_t chunk_bytes = params_.kind == FilesystemKind::FAT12 ? std::max<std::uint64_t>(needed, 1)
                                                                            : kChunkBytes;
    std::vector<std::byte> chunk;
    for (std::uint64_t from = 0; from < needed; from += chunk_bytes) {
      // A table of one chunk always opens; a larger one stops between chunks.
      if (from != 0 && stop && stop->load(std::memory_order_relaxed)) return Unexpected("stopped");
      const std::uint64_t to = std::min(needed, from + chunk_bytes);
      chunk.assign(static_cast<std::size_t>(to - from), std::byte{0});
      if (const auto pos = checked_add(candidates_.front(), from); pos && !reader_.lacks_bytes(*pos, to - from)) {
        reader_.read_at(*pos, chunk);  // the usual case: all of it rescued in the first copy
        decode_chunk(volume.table, from, chunk);
        continue;
      }
      for (std::uint64_t s = from; s < to; s += sector) {
        const std::uint64_t n = std::min(sector, to - s);
        const auto bytes = std::span(chunk).subspan(static_cast<std::size_t>(s - from), static_cast<std::size_t>(n));
        if (!read_sector(s, bytes)) mark_unrescued(volume, s, s + sector);
      }
      decode_chunk(volume.table, from, chunk);
    }
    if (held_bytes < fat_bytes) {
      mark_unrescued(volume, held_bytes, fat_bytes);
      volume.cut_by_image_end = true;
    }
    return {};
  }

 private:
  static constexpr std::uint64_t kChunkBytes = 4ULL << 20;

  // Copies whose first table entry carries a media marker; a copy whose
  // first sector was never rescued cannot be judged and stays a candidate.
  // With none, the first copy is used as it is.
  void choose_candidates() {
    for (std::uint64_t i = 0; i < params_.fat_count; ++i) {
      const auto pos = copy_position(offset_, params_, i);
      if (!pos) break;
      std::array<std::byte, 4> head{};
      reader_.read_at(*pos, head);
      const bool judged = !reader_.lacks_bytes(*pos, params_.bytes_per_sector);
      const std::uint32_t media = decode_fat(head, params_.kind, 0)[0];
      if (!judged || (media & 0xF0u) == 0xF0u) candidates_.push_back(*pos);
    }
    if (candidates_.empty()) candidates_.push_back(*copy_position(offset_, params_, 0));
  }

  // Table bytes [at, at + bytes.size()) from the first candidate that holds
  // them rescued; false (with the first candidate's bytes) when none does.
  bool read_sector(std::uint64_t at, std::span<std::byte> bytes) {
    for (const std::uint64_t copy : candidates_) {
      const auto pos = checked_add(copy, at);
      if (!pos || reader_.lacks_bytes(*pos, bytes.size())) continue;
      reader_.read_at(*pos, bytes);
      return true;
    }
    if (const auto pos = checked_add(candidates_.front(), at)) reader_.read_at(*pos, bytes);
    return false;
  }

  void mark_unrescued(FatVolume& volume, std::uint64_t from, std::uint64_t to) {
    auto [first, end] = entries_touching(params_.kind, from, to);
    end = std::min<std::uint64_t>(end, volume.table.size());
    if (first >= end) return;
    auto& ranges = volume.unrescued;
    if (!ranges.empty() && ranges.back().second >= first)
      ranges.back().second = std::max(ranges.back().second, end);
    else
      ranges.emplace_back(first, end);
  }

  // Decodes the entries whose bytes lie in the chunk that starts at table
  // byte from.
  void decode_chunk(std::vector<std::uint32_t>& table, std::uint64_t from, std::span<const std::byte> chunk) const {
    if (params_.kind == FilesystemKind::FAT12) {  // the whole table is one chunk
      for (std::uint64_t j = 0; j < table.size(); ++j) {
        const auto pair = try_le<std::uint16_t>(chunk, j + j / 2);
        if (!pair) break;
        table[j] = widen(params_.kind, (j % 2 == 0) ? (*pair & 0x0FFFu) : (*pair >> 4));
      }
      return;
    }
    const std::uint64_t first = from / (params_.kind == FilesystemKind::FAT16 ? 2 : 4);
    if (first < table.size()) decode_wide(chunk, params_.kind, std::span(table).subspan(first));
  }

  const ImageReader& reader_;
  std::uint64_t offset_;
  const FatBootParams& params_;
  std::vector<std::uint64_t> candidates_;
};

}  // namespace

Result<FatVolume> open_fat(std::shared_ptr<const ImageReader> reader, std::uint64_t offset,
                           const FatBootParams& params, const std::atomic<bool>* stop) {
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
  volume.cluster_bytes = sector_bytes * params.sectors_per_cluster;
  // Every position computed later (the end of the last cluster) must fit.
  const auto last_end = checked_mul(sector_bytes, static_cast<std::uint64_t>(params.first_data_sector) +
                                                       static_cast<std::uint64_t>(params.sectors_per_cluster) *
                                                           params.cluster_count);
  if (!last_end || !checked_add(offset, *last_end) || volume.cluster_bytes == 0)
    return Unexpected("FAT is too large to load");

  if (auto built = TableBuilder(*reader, offset, params).build(volume, stop); !built)
    return Unexpected(built.error());

  std::uint64_t in_use = 0;
  for (std::size_t c = 2; c < volume.table.size() && in_use < 3; ++c)
    if (volume.table[c] != 0) ++in_use;
  volume.table_empty = in_use < 3;
  volume.index_allocation();
  volume.reader = std::move(reader);
  return volume;
}

}  // namespace relvane

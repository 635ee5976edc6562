// Opening an exFAT volume: its FAT, its allocation bitmap and label.
#include <algorithm>
#include <bit>
#include <utility>

#include "exfat/exfat_reader.h"
#include "util/bytes.h"

namespace relvane {
namespace {

// The FAT is read in pieces of this size, looking at the stop flag between.
constexpr std::size_t kFatPieceBytes = 0x400000;
// A bitmap this sparse marks a volume as almost empty.
constexpr std::uint64_t kAlmostEmptyBytes = 0x3FFFFFF;
constexpr std::uint64_t kAlmostEmptyDivisor = 50;

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// The bytes of the FAT that the image holds, decoded. Entries beyond them
// read as 0 through ExfatVolume::next, so a boot sector claiming a huge FAT
// on a small image allocates nothing for it.
std::vector<std::uint32_t> read_fat(const ImageReader& reader, std::uint64_t position, std::uint64_t bytes,
                                    const std::atomic<bool>* stop) {
  const std::uint64_t held = position < reader.length() ? std::min(bytes, reader.length() - position) : 0;
  std::vector<std::uint32_t> fat(static_cast<std::size_t>(held / 4));
  // Read straight into the table, a piece at a time; entries are stored
  // little-endian, which is what the machines we run on use too.
  static_assert(std::endian::native == std::endian::little);
  const auto bytes_of = std::as_writable_bytes(std::span(fat));
  for (std::size_t done = 0; done < bytes_of.size(); done += kFatPieceBytes) {
    if (stopped(stop)) {
      fat.resize(done / 4);
      break;
    }
    reader.read_at(position + done, bytes_of.subspan(done, std::min(kFatPieceBytes, bytes_of.size() - done)));
  }
  return fat;
}

// The bitmap as far as the image holds it: its clusters' bytes up to length,
// stopping where they leave the image. Clusters whose bits were never
// rescued, or lie past the end of the image, are unknown.
void read_bitmap(ExfatVolume& volume, std::uint32_t first, std::uint64_t length) {
  const ClusterRuns runs = cluster_runs(volume, first, length, false);
  std::vector<std::uint8_t> bitmap;
  ByteRanges unknown;
  const std::uint64_t image = volume.reader->length();
  const auto bits_of = [&](std::uint64_t from, std::uint64_t to) { unknown.emplace_back(from * 8 + 2, to * 8 + 2); };
  for (const Extent& range : runs.ranges) {
    if (bitmap.size() >= length || range.offset >= image) break;
    const std::uint64_t take = std::min({range.length, length - bitmap.size(), image - range.offset});
    const std::size_t at = bitmap.size();
    bitmap.resize(at + static_cast<std::size_t>(take));
    volume.reader->read_at(range.offset, std::as_writable_bytes(std::span(bitmap).subspan(at)));
    for (const auto& [from, to] : volume.reader->lacking_parts(range.offset, take)) bits_of(at + from, at + to);
  }
  if (runs.damaged || bitmap.size() < length) bits_of(bitmap.size(), length);
  volume.set_bitmap(bitmap, merged(std::move(unknown)));
}

}  // namespace

std::uint32_t ExfatVolume::next(std::uint64_t cluster) const { return cluster < fat.size() ? fat[cluster] : 0; }

std::optional<std::uint32_t> ExfatVolume::next_cluster(std::uint32_t cluster) const {
  const std::uint32_t value = next(cluster);
  if (!valid_cluster(value)) return std::nullopt;
  return value;
}

bool ExfatVolume::link_unknown(std::uint64_t cluster) const {
  return cluster >= fat.size() || overlaps_any(fat_unrescued, cluster, cluster + 1);
}

void ExfatVolume::set_bitmap(std::span<const std::uint8_t> bitmap, ByteRanges unknown) {
  in_use_ = ClusterBits(bitmap.size() * 8 + 2);
  for (std::size_t i = 0; i < bitmap.size(); ++i)
    for (unsigned bit = 0; bitmap[i] >> bit != 0; ++bit)
      if ((bitmap[i] >> bit) & 1) in_use_.set(i * 8 + bit + 2);
  in_use_.index();
  unknown_ = std::move(unknown);
}

std::uint64_t ExfatVolume::heap_offset() const { return offset + params.bytes_per_sector * params.cluster_heap_offset; }

std::uint64_t ExfatVolume::cluster_offset(std::uint32_t cluster) const {
  // open_exfat checked that the end of the last cluster is representable.
  return heap_offset() + params.bytes_per_cluster * (cluster - 2);
}

Result<ExfatVolume> open_exfat(std::shared_ptr<const ImageReader> reader, std::uint64_t offset,
                               const ExfatBootParams& params, const std::atomic<bool>* stop) {
  const std::uint64_t entries = static_cast<std::uint64_t>(params.cluster_count) + 2;
  const auto claimed = checked_mul(params.bytes_per_sector, params.fat_length);
  if (!claimed) return Unexpected("FAT is too large to load");
  const std::uint64_t fat_bytes = std::min(entries * 4, *claimed);
  if (fat_bytes > kMaxExfatFatBytes) return Unexpected("FAT is too large to load");
  // Every position computed later must be representable: the FAT's and the
  // end of the last cluster.
  const auto fat_position = checked_add(offset, params.bytes_per_sector * params.fat_offset);
  const auto heap = checked_add(offset, params.bytes_per_sector * params.cluster_heap_offset);
  const auto heap_bytes = checked_mul(params.bytes_per_cluster, params.cluster_count);
  if (!fat_position || !heap || !heap_bytes || !checked_add(*heap, *heap_bytes) || params.bytes_per_cluster == 0)
    return Unexpected("FAT is too large to load");

  ExfatVolume volume;
  volume.params = params;
  volume.offset = offset;
  volume.reader = std::move(reader);
  volume.fat = read_fat(*volume.reader, *fat_position, fat_bytes, stop);
  for (const auto& [from, to] : volume.reader->lacking_parts(*fat_position, volume.fat.size() * 4))
    volume.fat_unrescued.emplace_back(from / 4, (to + 3) / 4);

  // The root's first cluster holds the bitmap and label entries.
  std::vector<std::byte> root(static_cast<std::size_t>(std::min<std::uint64_t>(params.bytes_per_cluster, 1 << 20)));
  if (volume.valid_cluster(params.root_cluster))
    volume.reader->read_at(volume.cluster_offset(params.root_cluster), root);
  const ExfatEntries parsed = parse_exfat_entries(root);
  volume.label = parsed.label.value_or("");
  const std::uint64_t length = std::min<std::uint64_t>(params.cluster_count / 8 + 1, parsed.bitmap_length);
  if (parsed.bitmap_cluster && volume.valid_cluster(*parsed.bitmap_cluster) && !stopped(stop))
    read_bitmap(volume, *parsed.bitmap_cluster, length);

  std::uint64_t used = 0;
  for (const std::uint64_t word : volume.in_use().words_view()) used += static_cast<std::uint64_t>(std::popcount(word));
  volume.almost_empty = volume.in_use().bits() != 0 && used * params.bytes_per_cluster <= kAlmostEmptyBytes &&
                        used < params.cluster_count / kAlmostEmptyDivisor;
  return volume;
}

}  // namespace relvane

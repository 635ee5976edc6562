/*
 * Matches a sector to the folder cluster it starts, finds which candidate clusters that folder's
 * entries name, and builds the task that walks such a folder.
 */
#include "fat/fat_lost_folders.h"

#include <string>

#include "util/bytes.h"

namespace relvane {

std::optional<std::uint32_t> fat_folder_start(const FatVolume& volume, std::uint64_t offset,
                                              std::span<const std::byte> sector) {
  const FatBootParams& params = volume.params;
  const std::uint64_t data = volume.offset + static_cast<std::uint64_t>(params.bytes_per_sector) * params.first_data_sector;
  // 64 bytes cover the "." and ".." entries; checking offset < data first keeps the unsigned
  // subtraction from wrapping.
  if (sector.size() < 64 || offset < data || (offset - data) % volume.bytes_per_cluster != 0) return std::nullopt;
  // Data clusters count from 2: with 4096-byte clusters, 12288 bytes past data gives 3 + 2 = 5.
  const std::uint64_t cluster = (offset - data) / volume.bytes_per_cluster + 2;
  if (!volume.valid_cluster(cluster)) return std::nullopt;
  if (!begins_folder(sector, true)) return std::nullopt;
  const std::uint32_t high = volume.is_fat32() ? le16(sector, 20) : 0;
  if (((high << 16) | le16(sector, 26)) != cluster) return std::nullopt;
  return static_cast<std::uint32_t>(cluster);
}

std::vector<std::uint32_t> fat_lost_children(const FatVolume& volume, std::uint32_t cluster,
                                             const std::unordered_set<std::uint32_t>& candidates) {
  std::vector<std::uint32_t> children;
  // A table value of 0 leaves no chain to follow, so the clusters are read consecutively.
  const FatFolder folder = read_fat_folder(volume, cluster, volume.entry(cluster) == 0);
  // Skips entries naming the folder itself, as "." does; a candidate named twice is listed twice.
  for (const FatEntry& entry : parse_fat_entries(folder.bytes, volume.is_fat32(), true))
    if (entry.is_folder && entry.cluster != cluster && candidates.count(entry.cluster) != 0)
      children.push_back(entry.cluster);
  return children;
}

FolderTask fat_lost_task(const FatVolume& volume, std::uint32_t cluster) {
  FolderTask task;
  task.folder = {"lost_folder_" + std::to_string(cluster)};
  task.cluster = cluster;
  task.source = FileSource::LostFolder;
  task.contiguous = volume.entry(cluster) == 0;
  return task;
}

}  // namespace relvane

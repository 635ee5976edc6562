// The exFAT side of lost folders: recognising the first sector of a folder
// cluster and finding which candidates another candidate's data reaches.
#include "exfat/exfat_reader.h"

namespace relvane {

std::optional<std::uint32_t> exfat_folder_start(const ExfatVolume& volume, std::uint64_t offset,
                                                std::span<const std::byte> sector) {
  const std::uint64_t heap = volume.heap_offset();
  const std::uint64_t bpc = volume.params.bytes_per_cluster;
  if (offset < heap || (offset - heap) % bpc != 0) return std::nullopt;
  const std::uint64_t cluster = (offset - heap) / bpc + 2;
  if (!volume.valid_cluster(cluster) || !is_entry_set(sector)) return std::nullopt;
  return static_cast<std::uint32_t>(cluster);
}

std::vector<std::uint32_t> exfat_lost_children(const ExfatVolume& volume, std::uint32_t cluster,
                                               const std::unordered_set<std::uint32_t>& candidates,
                                               ExfatVisited& read_in_pass) {
  std::vector<std::uint32_t> children;
  const ExfatFolder folder = read_exfat_folder(volume, cluster, std::nullopt, std::nullopt, true, &read_in_pass);
  read_in_pass.insert(folder.clusters.begin(), folder.clusters.end());
  // A folder that spans several clusters may show an entry set at the start
  // of each: those are the same folder, not folders of their own.
  for (std::size_t i = 1; i < folder.clusters.size(); ++i)
    if (candidates.count(folder.clusters[i]) != 0) children.push_back(folder.clusters[i]);
  for (const ExfatEntry& entry : parse_exfat_entries(folder.bytes).entries)
    if (entry.is_folder && entry.cluster != cluster && candidates.count(entry.cluster) != 0)
      children.push_back(entry.cluster);
  return children;
}

FolderTask exfat_lost_task(std::uint32_t cluster) {
  FolderTask task;
  task.folder = {"lost_folder_" + std::to_string(cluster)};
  task.cluster = cluster;
  task.source = FileSource::LostFolder;
  return task;
}

}  // namespace relvane

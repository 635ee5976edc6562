#include "scan/lost_folders.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace relvane {
namespace {

using ClusterSet = std::unordered_set<std::uint32_t>;

// The candidates the root walks did not read, each once, joined into
// folders: a later cluster goes to the folder before it that is still open
// (its last cluster has no end-of-folder entry), a cluster that may begin a
// folder too only when it directly follows that folder's last one.
std::vector<std::vector<std::uint32_t>> join_clusters(ScanVolume& volume, const StopFlag& stop) {
  const VolumeRecords& records = *volume.volume;
  std::vector<std::vector<std::uint32_t>> folders;
  std::unordered_map<std::uint32_t, bool> ends;  // cluster -> holds an end-of-folder entry
  const auto ends_folder = [&](std::uint32_t c) {
    auto [it, fresh] = ends.try_emplace(c, false);
    if (fresh) {
      volume.walk.budget.steps -= std::min<std::uint64_t>(volume.walk.budget.steps, records.bytes_per_cluster() / 32);
      it->second = records.cluster_ends_folder(c);
    }
    return it->second;
  };
  ClusterSet seen;
  std::size_t open = SIZE_MAX;
  for (const FolderCluster& candidate : volume.candidates) {
    const std::uint32_t c = candidate.cluster;
    if (stop.load(std::memory_order_relaxed)) break;
    if (!records.valid_cluster(c) || volume.walk.visited.contains(c) || !seen.insert(c).second) continue;
    bool attach = false;
    if (open != SIZE_MAX) {
      const std::uint32_t last = folders[open].back();
      attach = candidate.kind == FolderClusterKind::Continuation ||
               (candidate.kind == FolderClusterKind::Either && c == last + 1);
      if (attach && ends_folder(last)) attach = false;
    }
    if (attach) {
      folders[open].push_back(c);
    } else {
      folders.push_back({c});
      open = folders.size() - 1;
    }
  }
  return folders;
}

FolderTask lost_task(const VolumeRecords& records, const std::vector<std::uint32_t>& clusters) {
  FolderTask task;
  const std::uint32_t first = clusters.front();
  task.folder = {"lost_folder_" + std::to_string(first)};
  task.cluster = first;
  task.source = FileSource::LostFolder;
  task.contiguous = !records.in_use().test(first);
  // A folder the table still links is read by its chain; one found by its
  // contents, by the clusters found.
  if (task.contiguous || !records.next_cluster(first)) task.clusters = clusters;
  return task;
}

}  // namespace

void detect_folder_start(ScanVolume& volume, std::uint64_t offset, std::span<const std::byte> sector) {
  if (volume.candidates.size() >= kMaxFolderCandidates) {
    volume.candidates_cut = true;
    return;
  }
  const FolderCluster found = volume.volume->folder_cluster(offset, sector);
  if (found.kind != FolderClusterKind::None) volume.candidates.push_back(found);
}

void rebuild_lost_folders(ScanVolume& volume, const StopFlag& stop, std::vector<FoundFile>& found) {
  const VolumeRecords& records = *volume.volume;
  const auto folders = join_clusters(volume, stop);

  // Which folders another folder's entries name: those are its sub-folders.
  std::unordered_map<std::uint32_t, std::size_t> first_of;
  for (std::size_t i = 0; i < folders.size(); ++i) first_of.emplace(folders[i].front(), i);
  ClusterSet children;
  for (const auto& clusters : folders) {
    if (stop.load(std::memory_order_relaxed)) break;
    const FolderTask task = lost_task(records, clusters);
    records.read_folder(task, {}, [&](FolderRecord&& record) {
      if (record.is_folder && record.cluster != clusters.front() && first_of.contains(record.cluster))
        children.insert(record.cluster);
      return !stop.load(std::memory_order_relaxed);
    });
    volume.walk.lost_layouts.emplace(clusters.front(), clusters);
  }

  // Top-level folders first; then the sub-folders their walks did not reach.
  for (int round = 0; round < 2; ++round)
    for (const auto& clusters : folders) {
      const std::uint32_t c = clusters.front();
      if (volume.walk.visited.contains(c) || (round == 0 && children.contains(c))) continue;
      walk_volume(records, lost_task(records, clusters), stop, volume.walk, found);
    }
}

}  // namespace relvane

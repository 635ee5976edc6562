#include "scan/lost_folders.h"

#include <unordered_set>

#include "exfat/exfat_reader.h"
#include "fat/fat_lost_folders.h"

namespace relvane {
namespace {

using ClusterSet = std::unordered_set<std::uint32_t>;

// The per-kind steps, overloaded so that one algorithm serves both.
std::optional<std::uint32_t> folder_start(const FatVolume& volume, std::uint64_t offset,
                                          std::span<const std::byte> sector) {
  // Only a sector that begins with "." and a space can hold a "." entry.
  if (sector.size() < 2 || sector[0] != std::byte{'.'} || sector[1] != std::byte{' '}) return std::nullopt;
  return fat_folder_start(volume, offset, sector);
}
std::optional<std::uint32_t> folder_start(const ExfatVolume& volume, std::uint64_t offset,
                                          std::span<const std::byte> sector) {
  if (sector.empty() || (std::to_integer<std::uint8_t>(sector[0]) & 0x7F) != 0x05) return std::nullopt;
  return exfat_folder_start(volume, offset, sector);
}

std::vector<std::uint32_t> children_of(const FatVolume& volume, std::uint32_t cluster, const ClusterSet& candidates,
                                       ClusterSet&) {
  return fat_lost_children(volume, cluster, candidates);
}
std::vector<std::uint32_t> children_of(const ExfatVolume& volume, std::uint32_t cluster,
                                       const ClusterSet& candidates, ClusterSet& read_in_pass) {
  return exfat_lost_children(volume, cluster, candidates, read_in_pass);
}

bool valid(const FatVolume& volume, std::uint32_t cluster) { return volume.valid_cluster(cluster); }
bool valid(const ExfatVolume& volume, std::uint32_t cluster) { return volume.valid_cluster(cluster); }

void walk_lost(const FatVolume& volume, std::uint32_t cluster, const StopFlag& stop, VisitedClusters& visited,
               std::vector<FoundFile>& found, WalkBudget& budget) {
  walk_fat(volume, fat_lost_task(volume, cluster), stop, visited, found, budget);
}
void walk_lost(const ExfatVolume& volume, std::uint32_t cluster, const StopFlag& stop, VisitedClusters& visited,
               std::vector<FoundFile>& found, WalkBudget&) {
  walk_exfat(volume, exfat_lost_task(cluster), stop, visited, found);
}

}  // namespace

void detect_folder_start(ScanVolume& volume, std::uint64_t offset, std::span<const std::byte> sector) {
  std::visit(
      [&](const auto& v) {
        if (const auto cluster = folder_start(v, offset, sector)) volume.candidates.push_back(*cluster);
      },
      volume.volume);
}

void rebuild_lost_folders(ScanVolume& volume, const StopFlag& stop, std::vector<FoundFile>& found) {
  std::visit(
      [&](const auto& v) {
        // Candidates the root walks did not read, each once, in the order found.
        std::vector<std::uint32_t> filtered;
        ClusterSet candidates;
        for (std::uint32_t c : volume.candidates)
          if (valid(v, c) && volume.visited.count(c) == 0 && candidates.insert(c).second) filtered.push_back(c);

        // Which candidates another candidate reaches. Once stopped, no walk
        // below would run, so reading further candidates is pointless.
        ClusterSet children;
        ClusterSet read_in_pass;
        for (std::uint32_t c : filtered) {
          if (stop.load(std::memory_order_relaxed)) break;
          for (std::uint32_t child : children_of(v, c, candidates, read_in_pass)) children.insert(child);
        }

        // Top-level folders first; then the children their walks did not reach.
        for (int round = 0; round < 2; ++round)
          for (std::uint32_t c : filtered) {
            if (volume.visited.count(c) != 0 || (round == 0 && children.count(c) != 0)) continue;
            walk_lost(v, c, stop, volume.visited, found, volume.budget);
          }
      },
      volume.volume);
}

}  // namespace relvane

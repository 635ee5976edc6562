// The walk that turns one volume's folders into found files, for every
// filesystem alike: the readers below (src/fat, src/exfat) provide records
// through VolumeRecords, and the walk decides everything a damaged card asks
// of them. Live folders are read before deleted ones; every folder once;
// depth and work are bounded by a budget that grows with the volume; the
// stop flag is looked at inside every long loop. Files are placed by their
// chain, by their contiguous run, or (deleted ones) over the clusters that
// are free now, and flagged where the placement is a guess, where the
// clusters are in use by something else, or where the card never gave us the
// allocation that the guess relied on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "found/found_file.h"
#include "found/volume_records.h"

namespace relvane {

// A folder path with this many components or more is not read.
inline constexpr std::size_t kMaxFolderDepth = 1024;
// A deleted file placed over free clusters that would need more pieces than
// this is cut there and flagged: such a guess says nothing.
inline constexpr std::size_t kMaxGuessedRuns = 1024;
// A file whose chain has more pieces than this is cut there and flagged.
inline constexpr std::size_t kMaxChainRuns = 1 << 20;

// What the walks of one volume may spend during one scan: the memory of the
// files they list and the entries and clusters they examine. Running out
// ends the walks; what was listed stays listed.
struct WalkBudget {
  std::uint64_t bytes = 192ULL << 20;
  std::uint64_t steps = 0;  // 0: set from the volume on the first walk
  bool exceeded = false;
};

// The state every walk of one volume shares during one scan.
struct VolumeWalk {
  VisitedClusters visited;
  WalkBudget budget;
  bool too_deep = false;  // some folder was left unread for its depth
  // The clusters of folders found by their contents, by first cluster: a
  // sub-folder the table no longer links is read from these.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> lost_layouts;
};

// Reads the folder tree below start and appends a found file for every file
// met, every live folder before any deleted one.
void walk_volume(const VolumeRecords& volume, const FolderTask& start, const std::atomic<bool>& stop,
                 VolumeWalk& state, std::vector<FoundFile>& found);

// Flags every deleted or lost-folder file whose bytes lie in a live file's
// clusters: the live file was written over it. A flag set already stays.
void mark_overwritten(std::vector<FoundFile>& files);

// What the walks of a volume gave up on, as sentences for the scan's
// messages ({name} is the volume's "{kind} filesystem at {offset}").
std::vector<std::string> walk_limit_messages(const VolumeWalk& state, const std::string& name);

}  // namespace relvane

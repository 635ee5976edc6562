// The FAT side of lost folders: recognising the first sector of a folder
// cluster by its "." and ".." entries, and finding which candidates another
// candidate's folder reaches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "fat/fat_reader.h"

namespace relvane {

// The cluster that a sector at offset begins, when it is the first sector of
// a cluster whose "." entry names that very cluster.
std::optional<std::uint32_t> fat_folder_start(const FatVolume& volume, std::uint64_t offset,
                                              std::span<const std::byte> sector);
// The candidates that candidate cluster's sub-folder entries name.
std::vector<std::uint32_t> fat_lost_children(const FatVolume& volume, std::uint32_t cluster,
                                             const std::unordered_set<std::uint32_t>& candidates);
// The walk of a lost folder: "lost_folder_{cluster}", source Lost folder,
// read as consecutive clusters when the table has nothing for it.
FolderTask fat_lost_task(const FatVolume& volume, std::uint32_t cluster);

}  // namespace relvane

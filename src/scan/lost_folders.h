// Lost folders: folders whose data survives on the card but that nothing
// links to any more (after a quick format, or when a parent entry was
// overwritten). The deep scan shows every sector to detect_folder_start,
// which remembers the clusters that begin or continue a folder, by their
// contents, as candidates of their volume; afterwards rebuild_lost_folders
// joins each folder's clusters (a later cluster to the folder it continues,
// as a card writes them in order) and walks the folders the root walks did
// not reach, each top-level one as "lost_folder_{cluster}".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scan/scan_job.h"

namespace relvane {

// Remembers the cluster when the 512-byte sector at image offset u begins a
// folder cluster of that volume.
void detect_folder_start(ScanVolume& volume, std::uint64_t offset, std::span<const std::byte> sector);

// Walks the volume's lost folders, appending their files with the source
// Lost folder. Folders reached from another lost folder (its sub-folders)
// are walked inside it, and on their own only when that walk did not reach
// them.
void rebuild_lost_folders(ScanVolume& volume, const StopFlag& stop, std::vector<FoundFile>& found);

}  // namespace relvane

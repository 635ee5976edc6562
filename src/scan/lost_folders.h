// Lost folders: folders whose data survives on the card but that nothing
// links to any more (after a quick format, or when a parent entry was
// overwritten). The deep scan shows every sector to detect_folder_start,
// which remembers the first clusters of FAT and exFAT folders as candidates
// of their volume; afterwards rebuild_lost_folders walks the candidates the
// root walks did not reach, each top-level one as "lost_folder_{cluster}".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scan/scan_job.h"

namespace relvane {

// Appends the cluster to the volume's candidates when the 512-byte sector at
// image offset u starts a folder cluster of that volume.
void detect_folder_start(ScanVolume& volume, std::uint64_t offset, std::span<const std::byte> sector);

// Walks the volume's lost folders, appending their files with the source
// Lost folder. Candidates reached from another candidate (its sub-folders,
// or the later clusters of one exFAT folder) are walked inside it, and on
// their own only when that walk did not reach them.
void rebuild_lost_folders(ScanVolume& volume, const StopFlag& stop, std::vector<FoundFile>& found);

}  // namespace relvane

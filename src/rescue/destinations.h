// The checks of the two destinations, the folder for the card image and
// the folder for recovered files, as the window and the command line both
// make them: the folder must exist and take new files, then the drive
// checks (not the card, free space, FAT32). A RAM-backed folder (tmpfs) is
// on no disk at all, so it cannot be the card: it is allowed, with the
// free-space check.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device/card_description.h"
#include "device/destination_checks.h"
#include "device/drives.h"
#include "platform/folder_access.h"

namespace relvane {

// What the system says about a destination folder.
struct FolderFacts {
  platform::FolderAccess access = platform::FolderAccess::Writable;
  // When the folder is not there: its nearest ancestor that is, and what
  // that one takes (a recovery makes the folders it saves into).
  std::filesystem::path existing;
  platform::FolderAccess existing_access = platform::FolderAccess::Missing;
  DiskOfPath disk;
  std::optional<DriveSpace> space;
  // It already holds a recovery's folders ("Existing files", ...).
  bool holds_saved_files = false;
};

// Asks the system (may wait on a slow drive: not for a window's frame).
FolderFacts folder_facts(const std::filesystem::path& folder);
// The same, stopping between its questions once `stop` is set (the facts
// are then incomplete), so that a window closing does not wait for them.
FolderFacts folder_facts(const std::filesystem::path& folder, const std::atomic<bool>& stop);

// Whether the file system lives in memory (tmpfs, ramfs).
bool ram_backed(const std::optional<DriveSpace>& space);

// Problems with a folder for the image of `card`; empty when it may be used.
std::vector<std::string> image_folder_check(const CardDescription& card, const std::filesystem::path& folder,
                                            const FolderFacts& facts);

// Problems with a folder for recovered files of `needed` bytes in total.
std::vector<DestinationProblem> recover_folder_check(const std::filesystem::path& folder, const FolderFacts& facts,
                                                     const CardList& cards, const std::optional<CardIdentity>& rescued,
                                                     std::uint64_t needed,
                                                     const std::vector<std::string>& large_files = {});

}  // namespace relvane

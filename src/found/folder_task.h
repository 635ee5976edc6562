// A folder waiting to be read during a walk of a FAT or exFAT volume: its path,
// where it starts and how the files in it were found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "found/found_file.h"

namespace relvane {

struct FolderTask {
  std::vector<std::string> folder;      // path from the root; empty for the root
  std::optional<std::uint32_t> cluster; // absent: the root folder
  FileSource source = FileSource::Existing;  // inherited by the folder's contents
  // FAT: read the folder as consecutive clusters instead of following the FAT.
  bool contiguous = false;
  // exFAT only: the folder's DataLength and NoFatChain flag, when known.
  std::optional<std::uint64_t> length;
  std::optional<bool> no_fat_chain;
};

}  // namespace relvane

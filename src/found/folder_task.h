// A folder waiting to be read during a walk of a volume: its path, where it
// starts and how the files in it were found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "found/found_file.h"

namespace relvane {

struct FolderTask {
  std::vector<std::string> folder;      // path from the root; empty for the root
  std::optional<std::uint32_t> cluster; // absent: a root folder outside the clusters (FAT12/16)
  FileSource source = FileSource::Existing;  // inherited by the folder's contents
  // Read the folder as consecutive clusters instead of following the table.
  bool contiguous = false;
  // The folder's length and layout, when its entry states them (exFAT).
  std::optional<std::uint64_t> length;
  std::optional<bool> no_fat_chain;
  // A rebuilt lost folder: its clusters, in order, when they were found by
  // their contents rather than linked; empty otherwise.
  std::vector<std::uint32_t> clusters;
};

}  // namespace relvane

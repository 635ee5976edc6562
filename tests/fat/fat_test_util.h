// Helpers shared by the FAT reader tests: open an image file, find the FAT
// volume at an offset, walk it from the root, read a found file's bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fat/fat_reader.h"
#include "image/image_reader.h"
#include "partition/partitions.h"
#include "support/test_support.h"

namespace relvane::test {

// Environment for every mtools command: no geometry checks, UTF-8 names.
inline const std::string kMtools = "export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; ";

inline std::shared_ptr<const ImageReader> open_image(const std::filesystem::path& path,
                                                     ByteRanges unreadable = {}) {
  auto reader = ImageReader::open(path, std::move(unreadable));
  EXPECT_TRUE(reader.has_value()) << path;
  return reader ? *reader : nullptr;
}

inline std::optional<FatBootParams> boot_params(const ImageReader& reader, std::uint64_t offset = 0) {
  auto sector = reader.read_range(offset, 512);
  if (!sector) return std::nullopt;
  return parse_fat_boot(*sector);
}

inline std::optional<FatVolume> open_volume(std::shared_ptr<const ImageReader> reader,
                                            std::uint64_t offset = 0) {
  if (!reader) return std::nullopt;
  auto params = boot_params(*reader, offset);
  if (!params) return std::nullopt;
  auto volume = open_fat(reader, offset, *params);
  if (!volume) return std::nullopt;
  return std::move(*volume);
}

inline std::vector<FoundFile> walk_root(const FatVolume& volume) {
  std::atomic<bool> stop{false};
  VisitedClusters visited;
  std::vector<FoundFile> found;
  walk_fat(volume, FolderTask{}, stop, visited, found);
  return found;
}

inline std::string path_of(const FoundFile& file) {
  std::string path;
  for (const auto& part : file.folder) path += part + "/";
  return path + file.name;
}

inline const FoundFile* find_file(const std::vector<FoundFile>& files, const std::string& path) {
  for (const auto& f : files)
    if (path_of(f) == path) return &f;
  return nullptr;
}

inline std::vector<std::byte> file_bytes(const ImageReader& reader, const FoundFile& file) {
  std::vector<std::byte> bytes;
  for (const Extent& e : file.extents) {
    const std::size_t at = bytes.size();
    bytes.resize(at + e.length);
    reader.read_at(e.offset, std::span(bytes).subspan(at));
  }
  return bytes;
}

// Runs a shell command; the test fails with its output when it does not succeed.
inline bool shell_ok(const std::string& command) {
  const CommandResult r = run_shell(command);
  EXPECT_EQ(r.exit_status, 0) << command << "\n" << r.output << r.errors;
  return r.exit_status == 0;
}

}  // namespace relvane::test

// Helpers shared by the FAT reader tests: open an image file, find the FAT
// volume at an offset, walk it from the root, read a found file's bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fat/fat_reader.h"
#include "image/image_reader.h"
#include "partition/partitions.h"
#include "scan/walk.h"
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

// Every file the walk lists below the volume's root.
inline std::vector<FoundFile> walk_root(const VolumeRecords& volume) {
  std::atomic<bool> stop{false};
  VolumeWalk state;
  std::vector<FoundFile> found;
  walk_volume(volume, volume.root_task(), stop, state, found);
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

struct Listed {
  std::string path;
  std::uint64_t size = 0;
  bool deleted = false;
  friend auto operator<=>(const Listed&, const Listed&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Listed& l) {
  return out << (l.deleted ? "deleted " : "") << l.path << " (" << l.size << ")";
}

struct FlsFile {
  Listed listed;
  std::string inode;  // for icat
};

// Regular files as fls -r -p -l lists them, without its virtual files
// ($MBR, $FAT1, ...), without $OrphanFiles (entries no folder reaches, which a
// walk from the root cannot meet) and without the volume label, which fls
// lists as a file and which holds no data. offset: the volume's first sector.
inline std::vector<FlsFile> fls_list(const std::filesystem::path& image, std::uint64_t offset = 0) {
  const auto r = run_shell("fls -r -p -l -o " + std::to_string(offset) + " " + shell_quote(image.string()));
  EXPECT_EQ(r.exit_status, 0) << r.errors;
  std::vector<FlsFile> files;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() < 7) continue;
    const std::string& kind = fields[0];  // "r/r 8:", "r/r * 1029:", "d/d 4:", "r/r 9(realloc):"
    if (kind.size() < 3 || kind[2] != 'r') continue;
    if (fields[1].starts_with("$OrphanFiles/") || fields[1].ends_with("(Volume Label Entry)")) continue;
    const auto digits = kind.find_first_of("0123456789", 3);
    const auto digits_end = kind.find_first_not_of("0123456789", digits);
    files.push_back({{fields[1], std::stoull(fields[6]), kind.find(" * ") != std::string::npos},
                     kind.substr(digits, digits_end - digits)});
  }
  return files;
}

inline std::multiset<Listed> fls_files(const std::filesystem::path& image) {
  std::multiset<Listed> files;
  for (auto& f : fls_list(image)) files.insert(f.listed);
  return files;
}

// The bytes icat gives for an inode.
inline std::vector<std::byte> icat_bytes(const std::filesystem::path& image, const std::string& inode,
                                         std::uint64_t offset = 0) {
  const auto r = run_shell("icat -o " + std::to_string(offset) + " " + shell_quote(image.string()) + " " + inode);
  std::vector<std::byte> bytes(r.output.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(r.output[i]);
  return bytes;
}

inline std::multiset<Listed> our_files(const std::vector<FoundFile>& found) {
  std::multiset<Listed> files;
  for (const auto& f : found) files.insert({path_of(f), f.size, f.source == FileSource::Deleted});
  return files;
}

}  // namespace relvane::test

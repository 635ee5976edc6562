// Helpers shared by the exFAT reader tests: open and walk an image, and a
// small editor that writes entry sets, FAT entries and bitmap bits into an
// image made by mkfs.exfat, for damage real tools cannot make.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exfat/exfat_reader.h"
#include "fat/fat_test_util.h"
#include "image/image_reader.h"
#include "partition/partitions.h"
#include "support/test_support.h"

namespace relvane::test {

inline std::optional<ExfatVolume> open_exfat_at(std::shared_ptr<const ImageReader> reader,
                                                std::uint64_t offset = 0) {
  if (!reader) return std::nullopt;
  auto sector = reader->read_range(offset, 512);
  if (!sector) return std::nullopt;
  auto params = parse_exfat_boot(*sector);
  if (!params) return std::nullopt;
  auto volume = open_exfat(reader, offset, *params);
  if (!volume) return std::nullopt;
  return std::move(*volume);
}

inline std::vector<FoundFile> walk_exfat_root(const ExfatVolume& volume) { return walk_root(volume); }

// ASCII text as UTF-16 code units.
inline std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// What one file entry set says, for the editor to write.
struct SetSpec {
  std::u16string name;
  std::uint32_t cluster = 0;
  std::uint64_t length = 0;
  bool folder = false;
  bool no_fat_chain = true;
  bool deleted = false;
  std::uint32_t modified = 0;  // LastModifiedTimestamp
};

// Writes the set's checksum, after an edit.
inline void reseal(std::vector<std::byte>& set) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i == 2 || i == 3) continue;
    std::uint8_t b = std::to_integer<std::uint8_t>(set[i]);
    if (i % 32 == 0) b |= 0x80;
    sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
  }
  set[2] = std::byte(static_cast<std::uint8_t>(sum));
  set[3] = std::byte(static_cast<std::uint8_t>(sum >> 8));
}

// An entry set as the exFAT specification lays it out, with its checksum
// computed here independently of the reader.
inline std::vector<std::byte> make_set(const SetSpec& spec) {
  const std::size_t names = (spec.name.size() + 14) / 15;
  std::vector<std::byte> set((names + 2) * 32, std::byte{0});
  auto put8 = [&](std::size_t pos, std::uint8_t v) { set[pos] = std::byte{v}; };
  auto put = [&](std::size_t pos, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) set[pos + i] = std::byte(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::uint8_t in_use = spec.deleted ? 0 : 0x80;
  put8(0, 0x05 | in_use);
  put8(1, static_cast<std::uint8_t>(names + 1));
  put(4, spec.folder ? 0x10 : 0x20, 2);
  put(12, spec.modified, 4);
  put8(32, 0x40 | in_use);
  put8(33, static_cast<std::uint8_t>(0x01 | (spec.no_fat_chain ? 0x02 : 0)));
  put8(35, static_cast<std::uint8_t>(spec.name.size()));
  put(40, spec.length, 8);
  put(52, spec.cluster, 4);
  put(56, spec.length, 8);
  for (std::size_t i = 0; i < names; ++i) {
    put8((i + 2) * 32, 0x41 | in_use);
    for (std::size_t u = 0; u < 15 && i * 15 + u < spec.name.size(); ++u)
      put((i + 2) * 32 + 2 + 2 * u, spec.name[i * 15 + u], 2);
  }
  reseal(set);
  return set;
}

// An mkfs.exfat image that tests edit in place.
class ExfatCard {
 public:
  // size in MiB, cluster size in KiB
  ExfatCard(const std::filesystem::path& path, int mib, int cluster_kib) : path_(path) {
    const auto r = run_shell("truncate -s " + std::to_string(mib) + "M " + shell_quote(path.string()) +
                             " && mkfs.exfat -c " + std::to_string(cluster_kib) + "K " +
                             shell_quote(path.string()) + " >/dev/null");
    EXPECT_EQ(r.exit_status, 0) << r.errors;
    auto reader = ImageReader::open(path, {});
    auto sector = (*reader)->read_range(0, 512);
    params_ = *parse_exfat_boot(*sector);
    root_end_ = cluster_offset(params_.root_cluster);
    std::vector<std::byte> root(params_.bytes_per_cluster);
    (*reader)->read_at(root_end_, root);
    while (root[root_end_ - cluster_offset(params_.root_cluster)] != std::byte{0}) root_end_ += 32;
  }

  const ExfatBootParams& params() const { return params_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t cluster_offset(std::uint32_t c) const {
    return params_.bytes_per_sector * params_.cluster_heap_offset + params_.bytes_per_cluster * (c - 2);
  }

  void write(std::uint64_t offset, const std::vector<std::byte>& bytes) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Appends entries after the last entry of the root folder.
  void add_to_root(const std::vector<std::byte>& entries) {
    write(root_end_, entries);
    root_end_ += entries.size();
  }
  void set_fat(std::uint32_t cluster, std::uint32_t value) {
    std::vector<std::byte> v(4);
    for (int i = 0; i < 4; ++i) v[i] = std::byte(static_cast<std::uint8_t>(value >> (8 * i)));
    write(params_.bytes_per_sector * params_.fat_offset + 4ull * cluster, v);
  }
  // Marks clusters in use in the bitmap (which mkfs.exfat puts in cluster 2).
  void mark_used(std::uint32_t cluster) {
    const std::uint64_t pos = cluster_offset(2) + (cluster - 2) / 8;
    auto reader = ImageReader::open(path_, {});
    auto byte = *(*reader)->read_range(pos, 1);
    byte[0] |= std::byte(static_cast<std::uint8_t>(1u << ((cluster - 2) % 8)));
    write(pos, byte);
  }
  // Chains clusters in the FAT, the last one ending the chain, and marks
  // them in use.
  void chain(const std::vector<std::uint32_t>& clusters) {
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFF);
      mark_used(clusters[i]);
    }
  }
  void mark_free(std::uint32_t cluster) {
    const std::uint64_t pos = cluster_offset(2) + (cluster - 2) / 8;
    auto reader = ImageReader::open(path_, {});
    auto byte = *(*reader)->read_range(pos, 1);
    byte[0] &= ~std::byte(static_cast<std::uint8_t>(1u << ((cluster - 2) % 8)));
    write(pos, byte);
  }
  void fill_cluster(std::uint32_t cluster, std::uint8_t value) {
    write(cluster_offset(cluster), std::vector<std::byte>(params_.bytes_per_cluster, std::byte{value}));
  }

 private:
  std::filesystem::path path_;
  ExfatBootParams params_;
  std::uint64_t root_end_ = 0;
};

}  // namespace relvane::test

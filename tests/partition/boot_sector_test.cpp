// The boot-sector tests on sectors written by mkfs.fat, then altered one
// field at a time the way damage or other formatters would.
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "partition/partitions.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using Sector = std::vector<std::byte>;

Sector first_sector(const std::filesystem::path& path) {
  Sector bytes(512);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), 512);
  return bytes;
}

Sector mkfs_sector(const test::TempDir& dir, const std::string& args, std::uint64_t kib) {
  const auto path = dir / "fs.img";
  std::filesystem::remove(path);
  auto r = test::run_shell(fmt::format("mkfs.fat -C {} {} {} 2>&1", args, test::shell_quote(path.string()), kib));
  EXPECT_EQ(r.exit_status, 0) << r.output;
  return first_sector(path);
}

void put16(Sector& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<std::byte>(v);
  s[at + 1] = static_cast<std::byte>(v >> 8);
}
void put32(Sector& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<std::byte>(v >> (8 * i));
}

TEST(FatBootSector, KindAndGeometryOfRealFormats) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  RELVANE_REQUIRE_PROGRAM("fsstat");
  test::TempDir dir;
  struct Case {
    std::string args;
    std::uint64_t kib;
    FilesystemKind kind;
    std::uint32_t sectors_per_cluster;
  };
  const Case cases[] = {
      {"-F 12 -s 4", 4096, FilesystemKind::FAT12, 4},   {"-F 12 -s 1", 1440, FilesystemKind::FAT12, 1},
      {"-F 16 -s 1", 8192, FilesystemKind::FAT16, 1},   {"-F 16 -s 16", 65536, FilesystemKind::FAT16, 16},
      {"-F 32 -s 1", 40960, FilesystemKind::FAT32, 1},  {"-F 32 -s 2", 70000, FilesystemKind::FAT32, 2},
      {"-F 32 -S 4096 -s 1", 300000, FilesystemKind::FAT32, 1},
  };
  for (const auto& c : cases) {
    const Sector sector = mkfs_sector(dir, c.args, c.kib);
    auto p = parse_fat_boot(sector);
    ASSERT_TRUE(p) << c.args;
    EXPECT_EQ(p->kind, c.kind) << c.args;
    EXPECT_EQ(p->sectors_per_cluster, c.sectors_per_cluster) << c.args;
    EXPECT_FALSE(parse_exfat_boot(sector)) << c.args;
    // The Sleuth Kit reads the same kind and cluster count.
    auto tsk = test::run_shell(fmt::format("fsstat {} | sed -n -e 's/^File System Type: //p' -e 's/^Total Cluster Range: 2 - //p'",
                                           test::shell_quote((dir / "fs.img").string())));
    EXPECT_EQ(tsk.output, fmt::format("{}\n{}\n", kind_name(c.kind), p->cluster_count + 1)) << c.args;
    if (c.kind == FilesystemKind::FAT32) {
      EXPECT_EQ(p->root_cluster, 2u);
      EXPECT_EQ(p->root_entries, 0u);
    } else {
      EXPECT_EQ(p->root_cluster, 0u);
      EXPECT_EQ(p->root_dir_sector, p->reserved_sectors + p->fat_count * std::uint64_t{p->fat_sectors});
    }
  }
}

TEST(FatBootSector, ImplausibleFieldsAreRejected) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  test::TempDir dir;
  const Sector fat16 = mkfs_sector(dir, "-F 16 -s 1", 8192);
  const Sector fat32 = mkfs_sector(dir, "-F 32 -s 1", 40960);
  ASSERT_TRUE(parse_fat_boot(fat16) && parse_fat_boot(fat32));

  struct Case {
    const char* what;
    const Sector* base;
    std::function<void(Sector&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"no signature", &fat16, [](Sector& s) { s[511] = std::byte{0}; }, false},
      {"jump E9", &fat16, [](Sector& s) { s[0] = std::byte{0xE9}; }, true},
      {"no jump", &fat16, [](Sector& s) { s[0] = std::byte{0x00}; }, false},
      {"NTFS name", &fat16, [](Sector& s) { std::memcpy(s.data() + 3, "NTFS    ", 8); }, false},
      {"256-byte sectors", &fat16, [](Sector& s) { put16(s, 11, 256); }, false},
      {"8192-byte sectors", &fat16, [](Sector& s) { put16(s, 11, 8192); }, false},
      {"1000-byte sectors", &fat16, [](Sector& s) { put16(s, 11, 1000); }, false},
      {"3 sectors per cluster", &fat16, [](Sector& s) { s[13] = std::byte{3}; }, false},
      {"0 sectors per cluster", &fat16, [](Sector& s) { s[13] = std::byte{0}; }, false},
      {"no reserved sectors", &fat16, [](Sector& s) { put16(s, 14, 0); }, false},
      {"5 FATs", &fat16, [](Sector& s) { s[16] = std::byte{5}; }, false},
      {"media EF", &fat16, [](Sector& s) { s[21] = std::byte{0xEF}; }, false},
      {"no total sectors", &fat16, [](Sector& s) { put16(s, 19, 0); put32(s, 32, 0); }, false},
      {"data area past the end", &fat16, [](Sector& s) { put16(s, 19, 40); }, false},
      {"FAT16 without root entries", &fat16, [](Sector& s) { put16(s, 17, 0); }, false},
      {"FAT32 root cluster 1", &fat32, [](Sector& s) { put32(s, 44, 1); }, false},
      {"huge 32-bit counts", &fat32, [](Sector& s) { put32(s, 32, 0xFFFFFFFF); put32(s, 36, 0xFFFFFFFF); }, false},
      {"FAT32 with a 16-bit FAT size and many clusters", &fat32, [](Sector& s) { put16(s, 22, 1); }, false},
  };
  for (const auto& c : cases) {
    Sector sector = *c.base;
    c.change(sector);
    EXPECT_EQ(parse_fat_boot(sector).has_value(), c.accepted) << c.what;
  }
  EXPECT_FALSE(parse_fat_boot(std::span(fat16).first(511)));
}

TEST(ExfatBootSector, ImplausibleFieldsAreRejected) {
  RELVANE_REQUIRE_PROGRAM("mkfs.exfat");
  test::TempDir dir;
  const auto path = dir / "ex.img";
  auto r = test::run_shell(fmt::format("truncate -s 32M {0} && mkfs.exfat -c 16K {0} 2>&1", test::shell_quote(path.string())));
  ASSERT_EQ(r.exit_status, 0) << r.output;
  Sector exfat = first_sector(path);
  auto p = parse_exfat_boot(exfat);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes_per_cluster, 16384u);
  EXPECT_FALSE(parse_fat_boot(exfat));

  struct Case {
    const char* what;
    std::function<void(Sector&)> change;
  };
  const Case cases[] = {
      {"sector shift 8", [](Sector& s) { s[108] = std::byte{8}; }},
      {"sector shift 13", [](Sector& s) { s[108] = std::byte{13}; }},
      {"cluster over 32 MiB", [](Sector& s) { s[109] = std::byte{17}; }},
      {"FAT length 0", [](Sector& s) { put32(s, 84, 0); }},
      {"FAT offset 23", [](Sector& s) { put32(s, 80, 23); }},
      {"heap inside the FAT", [](Sector& s) { put32(s, 88, 30); }},
      {"heap offset wraps", [](Sector& s) { put32(s, 80, 0xFFFFFFF0); put32(s, 84, 0x20); put32(s, 88, 0x10); }},
      {"no clusters", [](Sector& s) { put32(s, 92, 0); }},
      {"too many clusters", [](Sector& s) { put32(s, 92, 0xFFFFFFF6); }},
      {"root cluster 1", [](Sector& s) { put32(s, 96, 1); }},
      {"wrong jump", [](Sector& s) { s[1] = std::byte{0x58}; }},
  };
  for (const auto& c : cases) {
    Sector sector = exfat;
    c.change(sector);
    EXPECT_FALSE(parse_exfat_boot(sector)) << c.what;
  }
}

TEST(PartitionTables, GptHeaderLimits) {
  Sector sector(512);
  std::memcpy(sector.data(), "EFI PART", 8);
  put32(sector, 72, 2);
  put32(sector, 80, 100000);
  put32(sector, 84, 128);
  auto header = parse_gpt_header(sector);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->entries_offset, 1024u);
  EXPECT_EQ(header->entry_count, 256u);
  for (std::uint32_t size : {0u, 127u, 1025u}) {
    put32(sector, 84, size);
    EXPECT_FALSE(parse_gpt_header(sector)) << size;
  }
  put32(sector, 84, 1024);
  put32(sector, 72, 0xFFFFFFFF);
  put32(sector, 76, 0xFFFFFFFF);  // LBA times 512 overflows
  EXPECT_FALSE(parse_gpt_header(sector));
}

}  // namespace
}  // namespace relvane

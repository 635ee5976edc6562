// Locating filesystems on images partitioned and formatted by real tools
// (sfdisk, sgdisk, mkfs.fat, mkfs.exfat) and damaged with dd.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "partition/partitions.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::TempDir;

constexpr std::uint64_t MiB = 1 << 20;

std::string q(const std::filesystem::path& path) { return test::shell_quote(path.string()); }

void sh(const std::string& command) {
  auto r = test::run_shell(command + " 2>&1");
  ASSERT_EQ(r.exit_status, 0) << command << "\n" << r.output;
}

std::shared_ptr<const ImageReader> open(const std::filesystem::path& image, ByteRanges unreadable = {}) {
  auto reader = ImageReader::open(image, std::move(unreadable));
  EXPECT_TRUE(reader);
  return reader ? *reader : nullptr;
}

void zero_sector(const std::filesystem::path& image, std::uint64_t sector) {
  sh(fmt::format("dd if=/dev/zero of={} bs=512 seek={} count=1 conv=notrunc status=none", q(image), sector));
}

// The sectors where the MBR disk's partitions start: a FAT32 primary and, in
// an extended partition, a FAT16 and a FAT12 logical partition.
constexpr std::uint64_t kFat32Start = 2048, kFat16Start = 86016, kFat12Start = 104448;

std::filesystem::path make_mbr_disk(const TempDir& dir) {
  const auto disk = dir / "mbr.img";
  sh(fmt::format("truncate -s 64M {}", q(disk)));
  sh(fmt::format(
      "printf 'label: dos\\nstart=2048, size=81920, type=c\\nstart=83968, type=5\\n"
      "start=86016, size=16384, type=6\\nstart=104448, size=8192, type=1\\n' | sfdisk -q {}",
      q(disk)));
  sh(fmt::format("mkfs.fat -F 32 -s 1 -h {0} --offset {0} {1} 40960", kFat32Start, q(disk)));
  sh(fmt::format("mkfs.fat -F 16 -s 1 -h {0} --offset {0} {1} 8192", kFat16Start, q(disk)));
  sh(fmt::format("mkfs.fat -F 12 -s 4 -h {0} --offset {0} {1} 4096", kFat12Start, q(disk)));
  return disk;
}

// The highest cluster number The Sleuth Kit reports for the filesystem.
std::uint64_t tsk_last_cluster(const std::filesystem::path& image, std::uint64_t sector) {
  auto r = test::run_shell(fmt::format("fsstat -o {} {} | sed -n 's/^Total Cluster Range: 2 - //p'", sector, q(image)));
  return std::stoull(r.output);
}

struct Expected {
  std::uint64_t offset;
  FilesystemKind kind;
  std::string_view found_by;
};

void expect_located(const std::vector<LocatedFilesystem>& found, const std::vector<Expected>& expected) {
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].offset, expected[i].offset) << i;
    EXPECT_EQ(found[i].kind, expected[i].kind) << i;
    EXPECT_EQ(found[i].found_by, expected[i].found_by) << i;
  }
}

// Built once for the suite; each test damages its own sparse copy.
class MbrDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto program : {"sfdisk", "mkfs.fat", "fsstat"})
      if (!test::have_program(program)) return;
    pristine_dir_ = new TempDir;
    pristine_ = make_mbr_disk(*pristine_dir_);
  }
  static void TearDownTestSuite() {
    delete pristine_dir_;
    pristine_dir_ = nullptr;
  }
  void SetUp() override {
    if (!pristine_dir_) GTEST_SKIP() << "sfdisk, mkfs.fat or fsstat is not installed";
    disk_ = dir_ / "mbr.img";
    sh(fmt::format("cp --sparse=always {} {}", q(pristine_), q(disk_)));
  }
  static inline TempDir* pristine_dir_ = nullptr;
  static inline std::filesystem::path pristine_;
  TempDir dir_;
  std::filesystem::path disk_;
};

TEST_F(MbrDisk, PrimaryAndLogicalPartitionsAreFoundInTableOrder) {
  auto reader = open(disk_);
  const auto found = locate_filesystems(*reader);
  expect_located(found, {{kFat32Start * 512, FilesystemKind::FAT32, "boot sector"},
                         {kFat16Start * 512, FilesystemKind::FAT16, "boot sector"},
                         {kFat12Start * 512, FilesystemKind::FAT12, "boot sector"}});
  // The cluster counts agree with an independent reader.
  const std::uint64_t starts[] = {kFat32Start, kFat16Start, kFat12Start};
  for (std::size_t i = 0; i < found.size(); ++i)
    EXPECT_EQ(std::get<FatBootParams>(found[i].params).cluster_count + 1, tsk_last_cluster(disk_, starts[i])) << i;
  EXPECT_EQ(std::get<FatBootParams>(found[0].params).root_cluster, 2u);
  EXPECT_EQ(std::get<FatBootParams>(found[0].params).hidden_sectors, kFat32Start);
}

TEST_F(MbrDisk, WipedFat32BootSectorIsFoundThroughItsBackup) {
  const auto intact = locate_filesystems(*open(disk_));
  zero_sector(disk_, kFat32Start);
  const auto found = locate_filesystems(*open(disk_));
  expect_located(found, {{kFat32Start * 512, FilesystemKind::FAT32, "backup boot sector"},
                         {kFat16Start * 512, FilesystemKind::FAT16, "boot sector"},
                         {kFat12Start * 512, FilesystemKind::FAT12, "boot sector"}});
  EXPECT_EQ(found[0].params, intact[0].params);
}

TEST_F(MbrDisk, BootSectorInAnUnrescuedAreaIsNotAccepted) {
  // The FAT32 boot sector is intact in the image but the map says it was never read.
  auto reader = open(disk_, {{kFat32Start * 512 + 100, kFat32Start * 512 + 101}});
  const auto found = locate_filesystems(*reader);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].found_by, "backup boot sector");
}

TEST_F(MbrDisk, WipedMbrLeavesTheSearchWhichPassesOverBackups) {
  zero_sector(disk_, 0);
  expect_located(locate_filesystems(*open(disk_)),
                 {{kFat32Start * 512, FilesystemKind::FAT32, "boot sector search"},
                  {kFat16Start * 512, FilesystemKind::FAT16, "boot sector search"},
                  {kFat12Start * 512, FilesystemKind::FAT12, "boot sector search"}});
}

TEST_F(MbrDisk, SearchPlacesAFat32BackupAtItsPartition) {
  zero_sector(disk_, 0);
  zero_sector(disk_, kFat32Start);
  const auto found = locate_filesystems(*open(disk_));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].offset, kFat32Start * 512);
  EXPECT_EQ(found[0].found_by, "boot sector search");
}

TEST_F(MbrDisk, UnreadableFirstSectorLeavesTheSearch) {
  zero_sector(disk_, 0);
  const auto found = locate_filesystems(*open(disk_, {{0, 512}}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].found_by, "boot sector search");
}

TEST(Superfloppy, BootSectorAtTheStartIsTheOnlyFilesystem) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  TempDir dir;
  const auto card = dir / "card.img";
  sh(fmt::format("mkfs.fat -C -F 32 -s 1 {} 40960", q(card)));
  expect_located(locate_filesystems(*open(card)), {{0, FilesystemKind::FAT32, "boot sector at the start of the card"}});

  // Never rescued: not taken from the start of the card; the search, which
  // does not look at the map, still finds it (and not its backup).
  expect_located(locate_filesystems(*open(card, {{0, 512}})), {{0, FilesystemKind::FAT32, "boot sector search"}});
}

TEST(Gpt, PartitionsComeFromTheEntriesAndAHybridMbrAddsNoDuplicate) {
  RELVANE_REQUIRE_PROGRAM("sgdisk");
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  TempDir dir;
  const auto disk = dir / "gpt.img";
  sh(fmt::format("truncate -s 64M {}", q(disk)));
  // Entry 2 is left empty; entries 1 and 3 are used.
  sh(fmt::format("sgdisk -o -n 1:2048:+40M -t 1:0700 -n 3:86016:+8M -t 3:0700 {} >/dev/null", q(disk)));
  sh(fmt::format("mkfs.fat -F 32 -s 1 -h 2048 --offset 2048 {} 40960", q(disk)));
  sh(fmt::format("mkfs.fat -F 16 -s 1 -h 86016 --offset 86016 {} 8192", q(disk)));
  const std::vector<Expected> expected = {{2048 * 512, FilesystemKind::FAT32, "boot sector"},
                                          {86016 * 512, FilesystemKind::FAT16, "boot sector"}};
  expect_located(locate_filesystems(*open(disk)), expected);

  // A hybrid MBR lists partition 1 beside the protective entry: still once.
  sh(fmt::format("sgdisk -h 1 {} >/dev/null", q(disk)));
  ASSERT_EQ(partition_candidates(*open(disk)).size(), 3u);
  expect_located(locate_filesystems(*open(disk)), expected);
}

TEST(ExtendedChain, ALoopStopsAfter64Records) {
  std::vector<std::byte> image(3 * MiB);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::byte>(v >> (8 * i));
  };
  auto entry = [&](std::uint64_t sector, int slot, std::uint8_t type, std::uint32_t start) {
    const std::size_t at = sector * 512 + 446 + 16 * slot;
    image[at + 4] = std::byte{type};
    put32(at + 8, start);
  };
  auto signature = [&](std::uint64_t sector) {
    image[sector * 512 + 510] = std::byte{0x55};
    image[sector * 512 + 511] = std::byte{0xAA};
  };
  signature(0);
  entry(0, 0, 0x05, 2048);
  signature(2048);  // first record: a logical partition and a link to 2048 + 2048
  entry(2048, 0, 0x0C, 2048);
  entry(2048, 1, 0x05, 2048);
  signature(4096);  // second record links to itself
  entry(4096, 0, 0x0C, 100);
  entry(4096, 1, 0x05, 2048);
  const auto reader = ImageReader::from_bytes(std::move(image));
  const auto candidates = partition_candidates(*reader);
  ASSERT_EQ(candidates.size(), 64u);
  EXPECT_EQ(candidates[0], 4096u * 512);
  EXPECT_EQ(candidates[63], 4196u * 512);
  EXPECT_TRUE(locate_filesystems(*reader).empty());
}

// An exFAT volume made by mkfs.exfat on a file and put into the partition
// with dd; PartitionOffset is filled in as the formatter does on a device.
class ExfatDisk : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStart = 8192;  // 4 MiB
  void SetUp() override {
    for (auto program : {"sfdisk", "mkfs.exfat"})
      RELVANE_REQUIRE_PROGRAM(program);
    disk_ = dir_ / "exfat.img";
    const auto volume = dir_ / "volume.img";
    sh(fmt::format("truncate -s 40M {}", q(disk_)));
    sh(fmt::format("printf 'label: dos\\nstart={}, size=65536, type=7\\n' | sfdisk -q {}", kStart, q(disk_)));
    sh(fmt::format("truncate -s 32M {0} && mkfs.exfat {0} >/dev/null", q(volume)));
    for (std::uint64_t sector : {0, 12})
      sh(fmt::format("printf '\\000\\040\\000\\000\\000\\000\\000\\000' | dd of={} bs=1 seek={} conv=notrunc status=none",
                     q(volume), sector * 512 + 64));
    sh(fmt::format("dd if={} of={} bs=1M seek={} oflag=seek_bytes conv=notrunc,sparse status=none", q(volume), q(disk_), kStart * 512));
  }
  TempDir dir_;
  std::filesystem::path disk_;
};

TEST_F(ExfatDisk, FoundByBootSectorOrBackupThroughTableAndSearch) {
  constexpr std::uint64_t at = kStart * 512;
  auto located = locate_filesystems(*open(disk_));
  expect_located(located, {{at, FilesystemKind::exFAT, "boot sector"}});
  const auto& params = std::get<ExfatBootParams>(located[0].params);
  EXPECT_EQ(params.partition_offset, kStart);
  EXPECT_EQ(params.bytes_per_sector, 512u);
  EXPECT_GE(params.root_cluster, 2u);

  // Table wiped, main boot sector intact: the backup 6144 bytes on is passed over.
  zero_sector(disk_, 0);
  expect_located(locate_filesystems(*open(disk_)), {{at, FilesystemKind::exFAT, "boot sector search"}});

  // Both wiped: the backup names its partition.
  zero_sector(disk_, kStart);
  expect_located(locate_filesystems(*open(disk_)), {{at, FilesystemKind::exFAT, "boot sector search"}});
}

TEST_F(ExfatDisk, WipedMainBootSectorIsFoundThroughSector12) {
  zero_sector(disk_, kStart);
  expect_located(locate_filesystems(*open(disk_)), {{kStart * 512, FilesystemKind::exFAT, "backup boot sector"}});
}

TEST(EmptyImage, YieldsNothing) {
  EXPECT_TRUE(locate_filesystems(*ImageReader::from_bytes({})).empty());
  EXPECT_TRUE(locate_filesystems(*ImageReader::from_bytes(std::vector<std::byte>(MiB + 100))).empty());
}

}  // namespace
}  // namespace relvane

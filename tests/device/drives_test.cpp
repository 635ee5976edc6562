// Destination checks and the folder queries behind them: the mount table
// as text, which mount and disk hold a folder (on fixture sysfs trees and
// mount tables over a real folder), and the sentences each answer gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "device/destination_checks.h"
#include "device/linux/linux_system.h"
#include "device/mount_table.h"
#include "sysfs_fixture.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using linux_backend::pack_disk_number;

TEST(MountInfo, ParsesFieldsEscapesAndOptionalTags) {
  auto mounts = parse_mountinfo(
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "61 27 8:17 / /media/u/My\\040Card\\134x rw,nosuid shared:40 master:2 - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "62 27 0:50 /sub /srv/share rw - cifs //nas/photos rw");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].major, 8u);
  EXPECT_EQ(mounts[1].minor, 17u);
  EXPECT_EQ(mounts[1].mount_point, "/media/u/My Card\\x");
  EXPECT_EQ(mounts[1].fs_type, "vfat");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  EXPECT_EQ(mounts[2].root, "/sub");
  EXPECT_EQ(mounts[2].fs_type, "cifs");
}

TEST(MountInfo, HoldingMountIsTheDeepestOfTheSameDevice) {
  auto mounts = parse_mountinfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:1 / /home rw - ext4 /dev/sda1 rw\n"
      "3 1 8:17 / /home/u/card rw - vfat /dev/sdb1 rw\n");
  EXPECT_EQ(mount_holding(mounts, "/home/u/photos", 8, 1)->mount_point, "/home");
  EXPECT_EQ(mount_holding(mounts, "/home/u/card/DCIM", 8, 17)->mount_point, "/home/u/card");
  EXPECT_EQ(mount_holding(mounts, "/homework", 8, 1)->mount_point, "/");
  EXPECT_FALSE(mount_holding(mounts, "/home/u/card", 8, 2));
}

TEST(MountInfo, FileSystemNamesAndNetworkTypes) {
  EXPECT_EQ(file_system_display_name("vfat"), "FAT32");
  EXPECT_EQ(file_system_display_name("exfat"), "exFAT");
  EXPECT_EQ(file_system_display_name("ntfs3"), "NTFS");
  EXPECT_EQ(file_system_display_name("ext4"), "ext4");
  for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"}) EXPECT_TRUE(is_network_filesystem(t)) << t;
  for (const char* t : {"ext4", "vfat", "tmpfs", "fuseblk"}) EXPECT_FALSE(is_network_filesystem(t)) << t;
}

// A real folder whose device the fixture's mount table and sysfs describe
// as a partition of a USB card.
class FolderQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(::stat(folder.path().c_str(), &st), 0);
    dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    base = fs::canonical(folder.path()).string();
    fs::create_directories(folder / "card");
    fs::create_directories(folder / "share");

    test::FakeDisk card;
    card.name = "sdb";
    card.usb_dir = "pci0000:00/0000:00:14.0/usb1/1-2";
    card.device_dir = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host3/target3:0:0/3:0:0:0";
    card.dev = "8:16";
    card.sectors = 65536;
    card.removable = "1";
    card.partitions = {{"sdb1", dev}};
    fx.add(card);
  }

  void mounts(const std::string& type, const std::string& where) {
    fx.set_mounts(
        "27 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
        "60 27 " +
        dev + " / " + base + "/" + where + " rw - " + type + " /dev/sdb1 rw\n");
  }

  test::TempDir folder;
  test::SysfsFixture fx;
  std::string dev;
  std::string base;
};

TEST_F(FolderQueries, NewFolderIsJudgedByItsNearestExistingParent) {
  mounts("vfat", "card");
  auto system = fx.system();
  const fs::path wanted = folder / "card" / "not" / "made" / "yet";
  EXPECT_EQ(linux_backend::volume_root(wanted, system), base + "/card");
  EXPECT_EQ(linux_backend::disk_of_path(wanted, system), DiskOfPath::on_disk(pack_disk_number(8, 16)));
  auto space = linux_backend::drive_space(wanted, system);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->file_system, "FAT32");
  EXPECT_GT(space->free_bytes, 0u);
}

TEST_F(FolderQueries, NetworkShareAndUnknownDisks) {
  mounts("cifs", "share");
  auto system = fx.system();
  EXPECT_EQ(linux_backend::disk_of_path(folder / "share" / "x", system), DiskOfPath::network_path());
  // Outside every mount of that device: nothing holds it.
  EXPECT_EQ(linux_backend::volume_root(folder / "card", system), std::nullopt);
  EXPECT_EQ(linux_backend::disk_of_path(folder / "card", system), DiskOfPath::unknown());
  EXPECT_EQ(linux_backend::drive_space(folder / "card", system), std::nullopt);

  // A device sysfs does not know (tmpfs and the like).
  mounts("tmpfs", "card");
  fs::remove_all(system.sysfs_root / "block" / "sdb");
  EXPECT_EQ(linux_backend::disk_of_path(folder / "card", system), DiskOfPath::unknown());
  EXPECT_TRUE(linux_backend::drive_space(folder / "card", system));
}

TEST_F(FolderQueries, VolumeOverSeveralDisksLiesOnNone) {
  for (auto [name, number] : {std::pair{"sdc", "8:32"}, std::pair{"sdd", "8:48"}}) {
    test::FakeDisk d;
    d.name = name;
    d.device_dir = std::string("pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:") + name;
    d.dev = number;
    d.sectors = 1 << 20;
    fx.add(d);
  }
  test::FakeDisk dm;
  dm.name = "dm-0";
  dm.device_dir = "virtual";
  dm.dev = dev;
  dm.sectors = 1 << 21;
  fx.add(dm);
  fs::remove_all(fx.system().sysfs_root / "block" / "sdb");
  auto slaves = fx.system().sysfs_root / "block" / "dm-0" / "slaves";
  fs::create_directories(slaves / "sdc");
  mounts("ext4", "card");
  EXPECT_EQ(linux_backend::disk_of_path(folder / "card", fx.system()), DiskOfPath::on_disk(pack_disk_number(8, 32)));
  fs::create_directories(slaves / "sdd");
  EXPECT_EQ(linux_backend::disk_of_path(folder / "card", fx.system()), DiskOfPath::unknown());
}

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(ImageDestination, MessagesInOrder) {
  CardDescription card;
  card.disk_number = 5;
  card.size = 32'000'000'000;
  const DriveSpace roomy{"NTFS", 64'000'000'000};
  const std::string on_card = "That folder is on the card itself. Choose a folder on a different drive.";
  const std::string unknown =
      "Relvane cannot tell which drive that folder is on, so it will not use it. Choose a folder on a local drive.";
  const std::string no_space_info = "Relvane cannot check the free space in that folder.";
  const std::string fat32 =
      "That drive is formatted FAT32, which cannot hold a file this large. Choose an NTFS or exFAT drive.";
  struct Case {
    const char* name;
    DiskOfPath disk;
    std::optional<DriveSpace> space;
    std::uint64_t card_size;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fine", DiskOfPath::on_disk(1), roomy, card.size, {}},
      {"network share", DiskOfPath::network_path(), roomy, card.size, {}},
      {"on the card", DiskOfPath::on_disk(5), roomy, card.size, {on_card}},
      {"unknown and no space figure", DiskOfPath::unknown(), std::nullopt, card.size, {unknown, no_space_info}},
      {"just enough", DiskOfPath::on_disk(1), DriveSpace{"NTFS", card.size + 16 * MiB}, card.size, {}},
      {"one byte short",
       DiskOfPath::on_disk(1),
       DriveSpace{"NTFS", 20 * MiB - 1},
       4 * MiB,
       {"Not enough free space there: the image needs 20.0 MB, the drive has 20.0 MB free."}},
      {"FAT32, card just fits", DiskOfPath::on_disk(1), DriveSpace{"FAT32", 64'000'000'000}, 4'294'967'295, {}},
      {"FAT32, card too large", DiskOfPath::on_disk(1), DriveSpace{"fat32", 64'000'000'000}, 4'294'967'296, {fat32}},
      {"on the card, full FAT32",
       DiskOfPath::on_disk(5),
       DriveSpace{"FAT32", 0},
       card.size,
       {on_card, "Not enough free space there: the image needs 29.8 GB, the drive has 0 B free.", fat32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardDescription sized = card;
    sized.size = c.card_size;
    EXPECT_EQ(image_destination_problems(sized, c.disk, c.space), c.expected);
  }
}

TEST(RecoveryDestination, CardsAndSpace) {
  using Severity = DestinationProblem::Severity;
  CardList cards;
  CardDescription rescued;
  rescued.disk_number = 2;
  rescued.size = 1 << 30;
  rescued.model = "SD";
  rescued.serial = "1";
  CardDescription stick = rescued;
  stick.disk_number = 3;
  stick.serial = "2";
  cards.cards = {rescued, stick};
  const RescuedCard session{rescued.size, rescued.model, rescued.serial};
  const DriveSpace space{"NTFS", 21 * MiB};

  EXPECT_TRUE(recovery_destination_problems(DiskOfPath::on_disk(1), space, cards, session, 5 * MiB).empty());
  EXPECT_EQ(
      recovery_destination_problems(DiskOfPath::on_disk(1), space, cards, session, 5 * MiB + 1),
      (std::vector<DestinationProblem>{
          {Severity::Error, "Not enough free space there: the files need 5.00 MB, the drive has 21.0 MB free."}}));
  EXPECT_EQ(recovery_destination_problems(DiskOfPath::on_disk(2), space, cards, session, 0),
            (std::vector<DestinationProblem>{
                {Severity::Error,
                 "That folder is on the card being rescued. Saving there would overwrite the data you are trying to "
                 "recover."}}));
  EXPECT_EQ(
      recovery_destination_problems(DiskOfPath::on_disk(3), space, cards, session, 0),
      (std::vector<DestinationProblem>{
          {Severity::Warning, "That folder is on a removable card or stick. Make sure it is not the damaged card."}}));
  // Without a session card, any listed card only warns.
  EXPECT_EQ(recovery_destination_problems(DiskOfPath::on_disk(2), space, cards, std::nullopt, 0)[0].severity,
            Severity::Warning);
  EXPECT_EQ(recovery_destination_problems(DiskOfPath::unknown(), std::nullopt, cards, session, 0),
            (std::vector<DestinationProblem>{
                {Severity::Error, "Relvane cannot tell which drive that folder is on, so it will not use it."},
                {Severity::Error, "Relvane cannot check the free space in that folder."}}));
  EXPECT_TRUE(recovery_destination_problems(DiskOfPath::network_path(), space, cards, session, 0).empty());
}

TEST(RecoveryDestination, FilesOf4GiBOrMoreAreNamedOnAFat32DriveOnly) {
  EXPECT_FALSE(too_large_for_fat32(4'294'967'295ULL));
  EXPECT_TRUE(too_large_for_fat32(4'294'967'296ULL));
  const DriveSpace fat32{"FAT32", 1ULL << 40};
  const DriveSpace exfat{"exFAT", 1ULL << 40};
  const std::vector<std::string> one = {"MVI_0001.MP4"};
  const std::vector<std::string> five = {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"};
  const CardList no_cards;
  EXPECT_TRUE(recovery_destination_problems(DiskOfPath::on_disk(1), exfat, no_cards, std::nullopt, 0, five).empty());
  EXPECT_TRUE(recovery_destination_problems(DiskOfPath::on_disk(1), fat32, no_cards, std::nullopt, 0, {}).empty());
  EXPECT_EQ(recovery_destination_problems(DiskOfPath::on_disk(1), fat32, no_cards, std::nullopt, 0, one),
            (std::vector<DestinationProblem>{
                {DestinationProblem::Severity::Error,
                 "That drive is formatted FAT32, which cannot hold files of 4 GiB or more: MVI_0001.MP4. Choose an "
                 "NTFS or exFAT drive, or untick that file."}}));
  const auto many = recovery_destination_problems(DiskOfPath::on_disk(1), fat32, no_cards, std::nullopt, 0, five);
  ASSERT_EQ(many.size(), 1U);
  EXPECT_NE(many[0].text.find("a.mp4, b.mp4, c.mp4 and 2 more. "), std::string::npos) << many[0].text;
  EXPECT_NE(many[0].text.find("untick those files"), std::string::npos);
}

}  // namespace
}  // namespace relvane

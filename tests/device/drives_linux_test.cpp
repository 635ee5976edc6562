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

}  // namespace
}  // namespace relvane

// Discovery and the identity checks of open_card on small sysfs trees: each
// fixture disk shows one case of what is listed, counted or refused.
#include <gtest/gtest.h>

#include "device/card_reader.h"
#include "device/linux/linux_system.h"
#include "sysfs_fixture.h"

namespace relvane {
namespace {

using linux_backend::pack_disk_number;
using test::FakeDisk;
using test::SysfsFixture;

constexpr const char* kUsbHost = "pci0000:00/0000:00:14.0/usb1/1-2";

FakeDisk usb_reader(const std::string& name, const std::string& dev, std::uint64_t sectors) {
  FakeDisk d;
  d.name = name;
  d.usb_dir = kUsbHost;
  d.device_dir = std::string(kUsbHost) + "/1-2:1.0/host3/target3:0:0/3:0:0:0";
  d.dev = dev;
  d.sectors = sectors;
  d.removable = "1";
  d.device = {{"vendor", "Generic "}, {"model", "STORAGE DEVICE  "}};
  d.usb = {{"idVendor", "0bda"}, {"serial", "000000001206"}};
  return d;
}

// The computer of most tests: a root disk (flagged removable, to show the
// flag does not matter), a USB reader with a card in two mounted partitions,
// an empty USB reader, an internal SD slot, a USB hard disk, a loop device,
// zram and device-mapper.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeDisk root;
    root.name = "sda";
    root.device_dir = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
    root.dev = "8:0";
    root.sectors = 1'000'000'000;
    root.removable = "1";
    root.device = {{"vendor", "ATA"}, {"model", "Samsung SSD"}};
    root.partitions = {{"sda1", "8:1"}, {"sda2", "8:2"}};
    fx.add(root);

    FakeDisk card = usb_reader("sdb", "8:16", 62'333'952);
    card.ro = "1";
    card.partitions = {{"sdb1", "8:17"}, {"sdb2", "8:18"}};
    fx.add(card);

    fx.add(usb_reader("sdc", "8:32", 0));

    FakeDisk slot;
    slot.name = "mmcblk0";
    slot.device_dir = "pci0000:00/0000:00:1c.0/mmc_host/mmc0/mmc0:aaaa";
    slot.dev = "179:0";
    slot.sectors = 15'523'840;
    slot.device = {{"name", "SD08G"}, {"serial", "0x1f2e3d4c"}, {"type", "SD"}};
    fx.add(slot);
    FakeDisk boot_area = slot;
    boot_area.name = "mmcblk0boot0";
    boot_area.dev = "179:8";
    boot_area.sectors = 8192;
    fx.add(boot_area);

    FakeDisk hdd;
    hdd.name = "sdd";
    hdd.usb_dir = "pci0000:00/0000:00:14.0/usb2/2-1";
    hdd.device_dir = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0";
    hdd.dev = "8:48";
    hdd.sectors = 1'953'525'168;
    hdd.device = {{"vendor", "WD"}, {"model", "Elements 25A2"}};
    hdd.usb = {{"idVendor", "1058"}, {"serial", "575834314433"}};
    fx.add(hdd);

    FakeDisk loop;
    loop.name = "loop0";
    loop.device_dir = "virtual";
    loop.dev = "7:0";
    loop.sectors = 8192;
    fx.add(loop);
    FakeDisk idle_loop = loop;
    idle_loop.name = "loop1";
    idle_loop.dev = "7:1";
    idle_loop.sectors = 0;
    fx.add(idle_loop);
    for (auto [name, dev] : {std::pair{"zram0", "252:0"}, std::pair{"dm-0", "253:0"}}) {
      FakeDisk v;
      v.name = name;
      v.device_dir = "virtual";
      v.dev = dev;
      v.sectors = 8192;
      v.removable = "1";
      fx.add(v);
    }

    fx.set_mounts(
        "27 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"
        "40 27 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
        "61 27 8:18 / /media/u/DATA rw,nosuid - exfat /dev/sdb2 rw\n"
        "62 27 8:17 / /media/u/My\\040Photos rw,nosuid - vfat /dev/sdb1 rw\n"
        "63 27 8:17 /DCIM /srv/bound rw - vfat /dev/sdb1 rw\n");
    fx.labels = {{"/dev/sdb1", "PHOTOS"}, {"/dev/sdb2", ""}};
  }

  SysfsFixture fx;
};

TEST_F(Discovery, ListsRemovableCardsAndSdSlotsAndCountsEmptyReaders) {
  CardList list = linux_backend::list_cards(fx.system());

  ASSERT_EQ(list.cards.size(), 2u);
  EXPECT_EQ(list.readers_without_card, 1u);  // sdc; the idle loop device is no reader

  const CardDescription& usb = list.cards[0];
  EXPECT_EQ(usb.vendor, "Generic");
  EXPECT_EQ(usb.model, "STORAGE DEVICE");
  EXPECT_EQ(usb.serial, "000000001206");
  EXPECT_EQ(usb.bus, "USB");
  EXPECT_EQ(usb.size, 62'333'952ull * 512);
  EXPECT_EQ(usb.sector_size, 512u);
  EXPECT_EQ(usb.disk_number, pack_disk_number(8, 16));
  EXPECT_EQ(usb.device_path, "/dev/sdb");
  EXPECT_EQ(usb.write_protect, WriteProtect::WriteProtected);
  // Both partitions, by mount point, each with its label; the bind mount of
  // a folder inside one is no volume of its own.
  ASSERT_EQ(usb.volumes.size(), 2u);
  EXPECT_EQ(usb.volumes[0], (CardVolume{"/media/u/DATA", ""}));
  EXPECT_EQ(usb.volumes[1], (CardVolume{"/media/u/My Photos", "PHOTOS"}));

  const CardDescription& sd = list.cards[1];
  EXPECT_EQ(sd.bus, "SD");
  EXPECT_EQ(sd.vendor, "");
  EXPECT_EQ(sd.model, "SD08G");
  EXPECT_EQ(sd.serial, "0x1f2e3d4c");
  EXPECT_EQ(sd.disk_number, pack_disk_number(179, 0));
  EXPECT_EQ(sd.write_protect, WriteProtect::Writable);
  EXPECT_TRUE(sd.volumes.empty());
}

TEST_F(Discovery, LoopDevicesCountAsCardsOnlyWhenTestsAskForIt) {
  CardList list = linux_backend::list_cards(fx.system(/*loop_as_card=*/true));
  ASSERT_EQ(list.cards.size(), 3u);
  const CardDescription& loop = list.cards[0];  // 7:0 sorts first
  EXPECT_EQ(loop.device_path, "/dev/loop0");
  EXPECT_EQ(loop.bus, "Virtual");
  EXPECT_EQ(loop.size, 8192u * 512);
  EXPECT_EQ(list.readers_without_card, 1u);
}

TEST_F(Discovery, UnreadableWriteProtectIsUnknownAndTwoListingsAreTheSameCard) {
  std::filesystem::remove(fx.system().sysfs_root / "block" / "mmcblk0" / "ro");
  CardList first = linux_backend::list_cards(fx.system());
  CardList second = linux_backend::list_cards(fx.system());
  EXPECT_EQ(first.cards[1].write_protect, WriteProtect::Unknown);
  EXPECT_EQ(first.cards[0], second.cards[0]);
  fx.labels["/dev/sdb1"] = "RENAMED";
  CardList relabelled = linux_backend::list_cards(fx.system());
  EXPECT_NE(first.cards[0], relabelled.cards[0]);
}

TEST_F(Discovery, RootDiskIsFoundThroughItsPartition) {
  EXPECT_EQ(linux_backend::root_disk_names(fx.system()), (std::set<std::string>{"sda"}));
}

struct CheckCase {
  const char* name;
  std::uint32_t major;
  std::uint32_t minor;
  bool loop_as_card;
  std::function<void(CardDescription&)> change;  // applied to the listed sdb card
  std::optional<DiskGeometry> geometry;
  const char* expected;  // nullptr: accepted
};

TEST_F(Discovery, OpenCardChecksRefuseEachWithItsSentence) {
  const CardDescription sdb = linux_backend::list_cards(fx.system()).cards[0];
  const DiskGeometry sdb_geometry{sdb.size, 512};
  auto same = [](CardDescription&) {};
  const std::vector<CheckCase> cases = {
      {"accepted", 8, 16, false, same, sdb_geometry, nullptr},
      {"unknown device", 9, 9, false, same, sdb_geometry, kDeviceNotIdentifiedMessage},
      {"usb hard disk", 8, 48, false, [](CardDescription& c) { c.disk_number = pack_disk_number(8, 48); }, sdb_geometry,
       kNotRemovableMessage},
      {"loop device", 7, 0, false, [](CardDescription& c) { c.disk_number = pack_disk_number(7, 0); }, sdb_geometry,
       kNotRemovableMessage},
      {"root disk flagged removable", 8, 0, false, [](CardDescription& c) { c.disk_number = pack_disk_number(8, 0); },
       sdb_geometry, kRefuseDiskMessage},
      {"partition of the card", 8, 17, false, same, sdb_geometry, kRefuseDiskMessage},
      {"other disk number", 8, 16, false, [](CardDescription& c) { c.disk_number = pack_disk_number(8, 32); },
       sdb_geometry, kRefuseDiskMessage},
      {"no medium", 8, 16, false, same, std::nullopt, kNoCardMessage},
      {"size changed", 8, 16, false, same, DiskGeometry{sdb.size - 512, 512}, kCardChangedMessage},
      {"model changed", 8, 16, false, [](CardDescription& c) { c.model = "STORAGE DEVICE2"; }, sdb_geometry,
       kCardChangedMessage},
      {"serial changed", 8, 16, false, [](CardDescription& c) { c.serial = "000000001207"; }, sdb_geometry,
       kCardChangedMessage},
      {"vendor, volumes and lock may differ", 8, 16, false,
       [](CardDescription& c) {
         c.vendor = "Other";
         c.volumes.clear();
         c.write_protect = WriteProtect::Writable;
       },
       sdb_geometry, nullptr},
      {"loop device for tests", 7, 0, true,
       [](CardDescription& c) {
         c.disk_number = pack_disk_number(7, 0);
         c.model = "Loop device";
         c.serial = "";
       },
       sdb_geometry, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardDescription card = sdb;
    c.change(card);
    auto system = fx.system(c.loop_as_card);
    auto probe = linux_backend::make_probe(system, c.major, c.minor, [&] { return c.geometry; });
    auto result = check_opened_card(card, *probe);
    if (c.expected == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, sdb_geometry);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST(OpenCard, DeviceThatCannotBeOpenedGivesTheSystemError) {
  CardDescription card;
  card.device_path = "/dev/relvane-no-such-device";
  auto reader = open_card(card);
  ASSERT_FALSE(reader.has_value());
  EXPECT_NE(reader.error().find("(os error 2)"), std::string::npos) << reader.error();
}

}  // namespace
}  // namespace relvane

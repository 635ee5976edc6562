// The pure rules of card access: the Windows query buffers, the bus table,
// descriptor texts, card identity and the text rules on volume roots.
#include "device/device_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/card_reader.h"
#include "device/drives.h"

namespace relvane {
namespace {

void put32(std::vector<std::byte>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}
void put64(std::vector<std::byte>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}
void put_text(std::vector<std::byte>& b, std::size_t at, const std::string& s) {
  std::memcpy(b.data() + at, s.data(), s.size());
}

// A STORAGE_DEVICE_DESCRIPTOR as a USB card reader returns it.
std::vector<std::byte> reader_descriptor() {
  std::vector<std::byte> b(128);
  put32(b, 0, 1);
  put32(b, 4, 128);
  b[10] = std::byte{1};  // RemovableMedia
  put32(b, 12, 40);      // vendor
  put32(b, 16, 50);      // product
  put32(b, 20, 0);       // revision
  put32(b, 24, 80);      // serial
  put32(b, 28, 7);       // BusTypeUsb
  put_text(b, 40, "Generic ");
  put_text(b, 50, "  STORAGE DEVICE   ");
  put_text(b, 80, "000000001206");
  return b;
}

TEST(StorageDescriptor, ReadsFieldsTrimmedAndBoundsChecked) {
  auto b = reader_descriptor();
  auto d = parse_storage_descriptor(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (DeviceDescriptor{"Generic", "STORAGE DEVICE", "000000001206", 7, true}));

  // Serial offset 0 means none; an offset at or past the returned bytes too.
  put32(b, 24, 0);
  EXPECT_EQ(parse_storage_descriptor(b)->serial, "");
  put32(b, 24, 128);
  EXPECT_EQ(parse_storage_descriptor(b)->serial, "");
  // A text that runs to the end of the returned bytes without a NUL stops there.
  auto cut = reader_descriptor();
  cut.resize(84);
  EXPECT_EQ(parse_storage_descriptor(cut)->serial, "0000");
  // Fewer than 36 bytes is no descriptor.
  cut.resize(35);
  EXPECT_FALSE(parse_storage_descriptor(cut));
}

TEST(StorageDescriptor, InvalidUtf8IsReplaced) {
  const unsigned char raw[] = {'A', 0xFF, 'B', 0xE2, 0x82, ' ', 0xC3, 0xA9, 0};
  EXPECT_EQ(descriptor_text(std::as_bytes(std::span(raw))),
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9");
}

TEST(DriveGeometry, NeedsAMedium) {
  std::vector<std::byte> b(64);
  put32(b, 20, 512);
  put64(b, 24, 31'914'983'424);
  EXPECT_EQ(parse_drive_geometry(b), (DiskGeometry{31'914'983'424, 512}));
  EXPECT_FALSE(parse_drive_geometry(std::span(b).first(31)));
  put64(b, 24, static_cast<std::uint64_t>(-1));  // negative DiskSize
  EXPECT_FALSE(parse_drive_geometry(b));
  put64(b, 24, 0);
  EXPECT_FALSE(parse_drive_geometry(b));
  put64(b, 24, 4096);
  put32(b, 20, 0);
  EXPECT_FALSE(parse_drive_geometry(b));
}

TEST(DeviceNumber, OnlyDisks) {
  std::vector<std::byte> b(12);
  put32(b, 0, 7);  // FILE_DEVICE_DISK
  put32(b, 4, 3);
  EXPECT_EQ(parse_device_number(b), 3u);
  EXPECT_FALSE(parse_device_number(std::span(b).first(7)));
  put32(b, 0, 2);  // FILE_DEVICE_CD_ROM
  EXPECT_FALSE(parse_device_number(b));
}

TEST(BusTable, NamesEveryValue) {
  const std::vector<std::pair<std::uint32_t, std::string>> named = {{1, "SCSI"},     {3, "ATA"},      {7, "USB"},
                                                                    {11, "SATA"},    {12, "SD"},      {13, "MMC"},
                                                                    {14, "Virtual"}, {15, "Virtual"}, {17, "NVMe"}};
  for (std::uint32_t v = 0; v < 40; ++v) {
    std::string expected = "Other";
    for (const auto& [k, name] : named)
      if (k == v) expected = name;
    EXPECT_EQ(bus_name(v), expected) << v;
  }
}

TEST(RemovableCard, RemovableFlagOrSdMmcBus) {
  EXPECT_TRUE(is_removable_card({"", "", "", 7, true}));
  EXPECT_FALSE(is_removable_card({"", "", "", 7, false}));  // USB hard disk
  EXPECT_TRUE(is_removable_card({"", "", "", 12, false}));  // internal SD slot
  EXPECT_TRUE(is_removable_card({"", "", "", 13, false}));
  EXPECT_FALSE(is_removable_card({"", "", "", 17, false}));
}

TEST(CardIdentity, SizeModelAndSerialOnly) {
  CardDescription a;
  a.vendor = "Generic";
  a.model = "SD/MMC";
  a.serial = "1";
  a.bus = "USB";
  a.volumes = {{"E", "PHOTOS"}, {"F", ""}};
  a.size = 1 << 30;
  a.disk_number = 2;
  a.sector_size = 512;
  a.write_protect = WriteProtect::Writable;
  // Changes that leave the card the same card.
  std::vector<std::function<void(CardDescription&)>> changes = {
      [](CardDescription& c) { c.volumes[0].label = "RENAMED"; },
      [](CardDescription& c) { std::swap(c.volumes[0], c.volumes[1]); },
      [](CardDescription& c) { c.write_protect = WriteProtect::WriteProtected; },
      [](CardDescription& c) { c.disk_number = 3; },
      [](CardDescription& c) { c.sector_size = 4096; },
      [](CardDescription& c) { c.bus = "SD"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    CardDescription b = a;
    changes[i](b);
    EXPECT_EQ(identity_of(a), identity_of(b)) << i;
  }
  std::vector<std::function<void(CardDescription&)>> other_card = {
      [](CardDescription& c) { c.size += 512; },
      [](CardDescription& c) { c.model = "SD/MMC 2"; },
      [](CardDescription& c) { c.serial = ""; },
  };
  for (std::size_t i = 0; i < other_card.size(); ++i) {
    CardDescription b = a;
    other_card[i](b);
    EXPECT_NE(identity_of(a), identity_of(b)) << i;
  }
}

TEST(VolumeRootText, NetworkSharesAndDeviceNames) {
  EXPECT_TRUE(is_network_volume_root("\\\\server\\share\\"));
  EXPECT_FALSE(is_network_volume_root("\\\\?\\Volume{1234}\\"));
  EXPECT_FALSE(is_network_volume_root("E:\\"));
  EXPECT_FALSE(is_network_volume_root("\\"));
  EXPECT_EQ(volume_device_name("E:\\"), "E:");
  EXPECT_EQ(volume_device_name("C:\\mnt\\card\\\\"), "C:\\mnt\\card");
  EXPECT_EQ(volume_device_name("\\\\?\\Volume{0b1c-22}\\"), "Volume{0b1c-22}");
  EXPECT_EQ(volume_device_name("\\\\?\\"), "\\\\?");
}

// check_opened_card stops at the first failed check, in order, and asks no
// further questions.
class ScriptedProbe : public DeviceProbe {
 public:
  std::optional<DeviceDescriptor> d = DeviceDescriptor{"V", "M", "S", 7, true};
  bool system = false;
  std::optional<std::uint32_t> number = 4;
  std::optional<DiskGeometry> g = DiskGeometry{1 << 20, 512};
  std::string asked;
  std::optional<DeviceDescriptor> descriptor() override {
    asked += 'd';
    return d;
  }
  bool holds_system() override {
    asked += 's';
    return system;
  }
  std::optional<std::uint32_t> disk_number() override {
    asked += 'n';
    return number;
  }
  std::optional<DiskGeometry> geometry() override {
    asked += 'g';
    return g;
  }
};

TEST(OpenedCardChecks, InOrderWithTheirSentences) {
  CardDescription card;
  card.vendor = "Other vendor";
  card.model = "M";
  card.serial = "S";
  card.disk_number = 4;
  card.size = 1 << 20;
  struct Case {
    std::function<void(ScriptedProbe&)> set;
    const char* message;
    const char* asked;
  };
  const std::vector<Case> cases = {
      {[](ScriptedProbe&) {}, nullptr, "dsng"},
      {[](ScriptedProbe& p) {
         p.d.reset();
         p.system = true;
       },
       kDeviceNotIdentifiedMessage, "d"},
      {[](ScriptedProbe& p) {
         p.d->removable_media = false;
         p.system = true;
       },
       kNotRemovableMessage, "d"},
      {[](ScriptedProbe& p) {
         p.system = true;
         p.g.reset();
       },
       kRefuseDiskMessage, "ds"},
      {[](ScriptedProbe& p) { p.number = 5; }, kRefuseDiskMessage, "dsn"},
      {[](ScriptedProbe& p) { p.number.reset(); }, kRefuseDiskMessage, "dsn"},
      {[](ScriptedProbe& p) {
         p.g.reset();
         p.d->model = "X";
       },
       kNoCardMessage, "dsng"},
      {[](ScriptedProbe& p) { p.g->size += 512; }, kCardChangedMessage, "dsng"},
      {[](ScriptedProbe& p) { p.d->serial = "S "; }, kCardChangedMessage, "dsng"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ScriptedProbe probe;
    cases[i].set(probe);
    auto r = check_opened_card(card, probe);
    if (cases[i].message) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), cases[i].message);
    } else {
      EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(probe.asked, cases[i].asked);
  }
}

}  // namespace
}  // namespace relvane

// The Linux card reader on a real block device: a loop device over
// faulty_fuse, whose chosen sectors fail with EIO or hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "device/card_reader.h"
#include "device/linux/linux_system.h"
#include "faulty_device.h"

namespace relvane {
namespace {

using test::FaultyDevice;
using test::FaultyDeviceOptions;

#define RELVANE_REQUIRE_FAULTY_DEVICE()                                       \
  do {                                                                        \
    std::string why = FaultyDevice::skip_reason();                            \
    if (!why.empty()) GTEST_SKIP() << "needs FUSE and loop devices: " << why; \
  } while (0)

linux_backend::LinuxSystem loop_system() {
  auto system = linux_backend::system_from_environment();
  system.loop_as_card = true;
  return system;
}

std::optional<CardDescription> listed(const std::string& device, const linux_backend::LinuxSystem& system) {
  for (const auto& card : linux_backend::list_cards(system).cards)
    if (card.device_path == device) return card;
  return std::nullopt;
}

TEST(CardReaderOnLoop, ReadsGoodSectorsAndClassifiesBadOnes) {
  RELVANE_REQUIRE_FAULTY_DEVICE();
  FaultyDeviceOptions options;
  options.bad = {{100, 103}, {3000, 3000}};
  FaultyDevice dev(options);
  ASSERT_FALSE(dev.device().empty()) << dev.error();

  // Not a card by default; listed once tests ask for loop devices.
  auto plain = linux_backend::system_from_environment();
  plain.loop_as_card = false;
  EXPECT_FALSE(listed(dev.device(), plain));
  auto system = loop_system();
  auto card = listed(dev.device(), system);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->size, 4096u * 512);
  EXPECT_EQ(card->write_protect, WriteProtect::WriteProtected);

  auto reader = linux_backend::open_card(*card, system);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  CardSource& source = **reader;
  EXPECT_EQ(source.size(), 4096u * 512);
  EXPECT_EQ(source.sector_size(), 512u);

  std::vector<std::byte> buffer(64 * 1024);
  // A large read over a bad sector fails as a whole...
  ReadResult whole = source.read_at(0, buffer.data(), buffer.size());
  EXPECT_EQ(whole.outcome, ReadOutcome::ReadError);
  EXPECT_EQ(whole.os_code, EIO);
  EXPECT_TRUE(source.still_present());
  // ...while single sectors show exactly which ones are bad.
  for (std::uint64_t sector : {99u, 100u, 103u, 104u, 2999u, 3000u, 3001u, 4095u}) {
    SCOPED_TRACE(sector);
    std::memset(buffer.data(), 0, 512);
    ReadResult r = source.read_at(sector * 512, buffer.data(), 512);
    bool bad = (sector >= 100 && sector <= 103) || sector == 3000;
    EXPECT_EQ(r.outcome, bad ? ReadOutcome::ReadError : ReadOutcome::Ok);
    if (!bad) {
      EXPECT_EQ(std::memcmp(buffer.data(), dev.source().data() + sector * 512, 512), 0);
    }
  }
  // An unaligned caller buffer is fine: the reader reads into its own.
  ReadResult odd = source.read_at(512 * 8, buffer.data() + 1, 4096);
  EXPECT_TRUE(odd.ok());
  EXPECT_EQ(std::memcmp(buffer.data() + 1, dev.source().data() + 512 * 8, 4096), 0);
  source.close();
  EXPECT_FALSE(source.still_present());
}

TEST(CardReaderOnLoop, OpeningChecksTheCardAgain) {
  RELVANE_REQUIRE_FAULTY_DEVICE();
  FaultyDeviceOptions options;
  options.sectors = 2048;
  FaultyDevice dev(options);
  ASSERT_FALSE(dev.device().empty()) << dev.error();
  auto system = loop_system();
  auto card = listed(dev.device(), system);
  ASSERT_TRUE(card);

  CardDescription bigger = *card;
  bigger.size += 512;
  auto changed = linux_backend::open_card(bigger, system);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), kCardChangedMessage);

  auto plain = system;
  plain.loop_as_card = false;
  auto refused = linux_backend::open_card(*card, plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kNotRemovableMessage);
}

TEST(CardReaderOnLoop, StopEndsAHangingReadAtOnce) {
  RELVANE_REQUIRE_FAULTY_DEVICE();
  FaultyDeviceOptions options;
  options.hang_sector = 2000;
  FaultyDevice dev(options);
  ASSERT_FALSE(dev.device().empty()) << dev.error();
  auto system = loop_system();
  auto card = listed(dev.device(), system);
  ASSERT_TRUE(card);
  auto reader = linux_backend::open_card(*card, system);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::shared_ptr<CardSource> source = std::move(*reader);
  auto canceller = source->canceller();

  std::vector<std::byte> first(512);
  EXPECT_TRUE(source->read_at(0, first.data(), 512).ok());

  auto buffer = std::make_shared<std::vector<std::byte>>(4096);
  auto pending =
      std::async(std::launch::async, [source, buffer] { return source->read_at(2000 * 512, buffer->data(), 4096); });
  ASSERT_TRUE(dev.wait_until_hanging(10)) << "the read never reached the hanging sector";
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  auto asked = std::chrono::steady_clock::now();
  canceller->cancel_pending_read();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(pending.get().outcome, ReadOutcome::Cancelled);
  // The stop stays in force: a read that starts after it is not sent to the
  // card, so it cannot hang where nobody would cancel it.
  EXPECT_EQ(source->read_at(0, first.data(), 512).outcome, ReadOutcome::Cancelled);
  auto close_started = std::chrono::steady_clock::now();
  source->close();
  auto closed = std::chrono::steady_clock::now();
  EXPECT_LT(closed - asked, std::chrono::seconds(1));
  EXPECT_LT(closed - close_started, std::chrono::milliseconds(500));
  // A late cancel after close reaches nothing.
  canceller->cancel_pending_read();
  dev.release();
}

TEST(ReadErrors, ClassifiedByCode) {
  struct Case {
    int code;
    ReadOutcome outcome;
  };
  for (auto c :
       {Case{EIO, ReadOutcome::ReadError}, Case{EILSEQ, ReadOutcome::ReadError}, Case{ENODEV, ReadOutcome::Gone},
        Case{ENXIO, ReadOutcome::Gone}, Case{ENOMEDIUM, ReadOutcome::Gone}, Case{ENOENT, ReadOutcome::Gone},
        Case{EBADF, ReadOutcome::Gone}, Case{ECANCELED, ReadOutcome::Cancelled}}) {
    EXPECT_EQ(classify_errno_read_error(c.code), c.outcome) << c.code;
  }
  struct WinCase {
    std::uint32_t code;
    ReadOutcome outcome;
  };
  for (auto c : {WinCase{2, ReadOutcome::Gone}, WinCase{6, ReadOutcome::Gone}, WinCase{21, ReadOutcome::Gone},
                 WinCase{55, ReadOutcome::Gone}, WinCase{433, ReadOutcome::Gone}, WinCase{1110, ReadOutcome::Gone},
                 WinCase{1112, ReadOutcome::Gone}, WinCase{1167, ReadOutcome::Gone},
                 WinCase{995, ReadOutcome::Cancelled}, WinCase{23, ReadOutcome::ReadError},
                 WinCase{1117, ReadOutcome::ReadError}, WinCase{5, ReadOutcome::ReadError}}) {
    EXPECT_EQ(classify_win32_read_error(c.code), c.outcome) << c.code;
  }
}

}  // namespace
}  // namespace relvane

// A card that stalls in a slot that cannot give a read up (a block device
// without SG_IO, as an mmcblk slot): the imaging engine waits for it and its
// progress says so, with the time since the last good read; once the card
// answers, the rescue goes on by itself. The device is a loop device over
// faulty_fuse, whose hanging sector waits until released.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device/linux/linux_system.h"
#include "faulty_device.h"
#include "imager/imaging_engine.h"
#include "imager/rescue_map.h"
#include "platform/file.h"

namespace relvane {
namespace {

using test::FaultyDevice;
using test::FaultyDeviceOptions;

TEST(StallWatchdogOnLoop, TheRescueWaitsSaysSoAndGoesOn) {
  if (std::string why = FaultyDevice::skip_reason(); !why.empty())
    GTEST_SKIP() << "needs FUSE and loop devices: " << why;
  FaultyDeviceOptions options;
  options.hang_sector = 3000;  // in the second MiB: the first gives a good read
  FaultyDevice dev(options);
  ASSERT_FALSE(dev.device().empty()) << dev.error();
  auto system = linux_backend::system_from_environment();
  system.loop_as_card = true;
  std::optional<CardDescription> card;
  for (const auto& listed : linux_backend::list_cards(system).cards)
    if (listed.device_path == dev.device()) card = listed;
  ASSERT_TRUE(card);
  auto reader = linux_backend::open_card(*card, system);
  ASSERT_TRUE(reader.has_value()) << reader.error();

  test::TempDir dir;
  auto image = platform::File::create_new(dir / "card.img");
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->set_length(card->size));
  RescueMap map = RescueMap::new_blank(card->size);
  SharedImagingProgress progress(progress_from_map(map));
  std::atomic<bool> stop{false};
  ImagingOptions engine;
  engine.read_timeout = std::chrono::seconds(1);
  engine.extra_attempts = 0;
  std::optional<ImagingOutcome> outcome;
  std::thread run([&] { outcome = run_imaging(**reader, *image, map, dir / "card.map", engine, stop, progress); });

  ASSERT_TRUE(dev.wait_until_hanging(10)) << "the read never reached the hanging sector";
  std::optional<std::string> said;
  for (int i = 0; i < 500 && !said; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    said = stall_text(progress.copy());
  }
  // Past the one-second limit the read is still waited for: a loop device,
  // like an mmcblk slot, has no SG_IO to give it up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ImagingProgress waiting = progress.copy();
  dev.release();
  run.join();

  ASSERT_TRUE(said) << "no stall was reported";
  EXPECT_NE(said->find("The card has not answered for 1 s (last good read"), std::string::npos) << *said;
  EXPECT_NE(said->find("This reader cannot give up a read, so the rescue waits for the card"), std::string::npos)
      << *said;
  EXPECT_EQ(waiting.read_timeout, std::chrono::milliseconds(0));
  EXPECT_GE(waiting.read_waiting, std::chrono::milliseconds(1500));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ImagingOutcome::completed());
  EXPECT_EQ(map.bytes_with(BlockStatus::Rescued), card->size);
  EXPECT_EQ(progress.copy().timed_out_reads, 0u);
  (*reader)->close();
  image->close();
  EXPECT_EQ(test::read_bytes(dir / "card.img"), dev.source());
}

}  // namespace
}  // namespace relvane

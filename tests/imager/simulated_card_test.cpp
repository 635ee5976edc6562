// The simulated failing card: its identity and each kind of fault.
#include "imager/simulated_card.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace relvane {
namespace {

using test::TempDir;

// Backs the simulated card with a 64 KiB image file. Byte i is i * 7 modulo 256, so the expected
// value at an offset can be worked out without keeping the data.
struct SimulatedCardTest : ::testing::Test {
  SimulatedCardTest() {
    std::vector<std::byte> bytes(64 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>((i * 7) & 0xFF);
    test::write_bytes(dir / "sd.img", bytes);
  }
  // Takes the description afresh from the image, so the identity check passes and only the plan
  // decides how reads behave. It uses EXPECT because the ASSERT macros need a function that
  // returns void.
  std::unique_ptr<CardSource> open(FaultPlan plan) {
    auto card = simulated_card_description(dir / "sd.img");
    EXPECT_TRUE(card);
    auto source = open_simulated_card(dir / "sd.img", plan, *card);
    EXPECT_TRUE(source);
    return std::move(*source);
  }
  TempDir dir;
  std::vector<std::byte> buffer = std::vector<std::byte>(4096);
};

TEST_F(SimulatedCardTest, DescribesItselfAndRefusesAnotherCard) {
  auto card = simulated_card_description(dir / "sd.img");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->vendor, "Simulated");
  EXPECT_EQ(card->model, "sd.img");
  EXPECT_EQ(card->serial, "");
  EXPECT_EQ(card->bus, "Virtual");
  EXPECT_EQ(card->size, 64u * 1024);
  EXPECT_EQ(card->sector_size, 512u);

  CardDescription other = *card;
  // A single sector of difference in size is enough for the card to count as another one.
  other.size += 512;
  auto refused = open_simulated_card(dir / "sd.img", {}, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The card in this slot has changed. Refresh the card list and pick it again.");
}

TEST_F(SimulatedCardTest, BadSectorsFailWhileTheCardStaysPresent) {
  test::write_text(dir / "faults.map",
                   "0x0 ? 1\n0x0 0x1000 +\n0x1000 0x200 -\n0x1200 0x200 *\n0x1400 0xEC00 +\n");
  auto bad = read_fault_map(dir / "faults.map");
  ASSERT_TRUE(bad) << bad.error();
  // The "-" and "*" regions touch, so they are merged into one range. The second number is an end,
  // not a length, and is exclusive: the read at 0x1400 below succeeds.
  EXPECT_EQ(*bad, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x1000, 0x1400}}));
  FaultPlan plan;
  plan.bad_ranges = *bad;
  auto card = open(plan);
  EXPECT_TRUE(card->read_at(0, buffer.data(), 4096).ok());
  // 4095 * 7 = 28,665, which leaves 249 modulo 256, so the last byte of the buffer must be 0xF9.
  EXPECT_EQ(buffer[4095], static_cast<std::byte>((4095 * 7) & 0xFF));
  // Only the first 0x400 bytes of this read are bad, yet the whole read fails.
  EXPECT_EQ(card->read_at(0x1000, buffer.data(), 4096).outcome, ReadOutcome::ReadError);
  EXPECT_EQ(card->read_at(0x1200, buffer.data(), 512).outcome, ReadOutcome::ReadError);
  EXPECT_TRUE(card->read_at(0x1400, buffer.data(), 512).ok());
  EXPECT_TRUE(card->still_present());
}

TEST_F(SimulatedCardTest, PulledCardIsGoneFromThenOn) {
  FaultPlan plan;
  plan.pull_at = 8192;
  auto card = open(plan);
  // This read ends at byte 8191, just short of the pull point, so it still succeeds. Once a read
  // has reached 8192, even offset 0 is gone.
  EXPECT_TRUE(card->read_at(4096, buffer.data(), 4096).ok());
  EXPECT_EQ(card->read_at(8192, buffer.data(), 512).outcome, ReadOutcome::Gone);
  EXPECT_FALSE(card->still_present());
  EXPECT_EQ(card->read_at(0, buffer.data(), 512).outcome, ReadOutcome::Gone);
}

TEST_F(SimulatedCardTest, HungReadEndsWhenCancelledFromAnotherThread) {
  FaultPlan plan;
  // Lies inside the read from 8192 to 12,287 and not at its start, so the hang must be found by
  // range.
  plan.hang_at = 10'000;
  auto card = open(plan);
  EXPECT_TRUE(card->read_at(0, buffer.data(), 4096).ok());
  std::shared_ptr<Canceller> canceller = card->canceller();
  std::thread cancel([&] {
    // Gives the main thread time to enter the read, so that the cancel meets a pending one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    canceller->cancel_pending_read();
  });
  EXPECT_EQ(card->read_at(8192, buffer.data(), 4096).outcome, ReadOutcome::Cancelled);
  cancel.join();
  card->close();
  canceller->cancel_pending_read();  // after closing: nothing happens
}

}  // namespace
}  // namespace relvane

namespace relvane {
namespace {

TEST(SimulatedHangs, ParseAsTheCommandLineSpellsThem) {
  using std::chrono::milliseconds;
  // Each entry is a position with an optional unit, a colon and milliseconds. M and G are powers
  // of two, so 1M is 1,048,576.
  auto two = parse_hangs("1M:8000,4096:250");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (std::vector<SimulatedHang>{{1'048'576, milliseconds(8000)}, {4096, milliseconds(250)}}));
  auto big = parse_hangs("512G:1");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->at(0).pos, 512ULL << 30);
  // A missing or non-numeric part, an unknown unit and an overlong stall are refused. The last
  // position times 2^30 would not fit in 64 bits.
  for (const char* bad : {"1M", "1M:", ":5", "1M:x", "1X:5", "1M:99999999", "99999999999999999G:1"})
    EXPECT_FALSE(parse_hangs(bad)) << bad;
}

// A hang stalls every read that covers it; under a read time limit shorter
// than the stall the read is given up, longer and it is only slow. Wrapping
// and zeros give what a counterfeit card and a dead controller give.
TEST(SimulatedFaults, HangsZerosAndWrapping) {
  TempDir dir;
  std::vector<std::byte> bytes(64 * 1024);
  // The i / 251 term makes blocks 16 KiB apart differ. With i * 7 alone, offsets 0 and 16,384
  // would hold the same byte and wrapping could not be told from a normal read.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xFF);
  test::write_bytes(dir / "sd.img", bytes);
  auto card = simulated_card_description(dir / "sd.img", "/dev/sdz");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->device_path, "/dev/sdz");
  std::vector<std::byte> buffer(4096);

  FaultPlan hanging;
  hanging.hangs = {{8192, std::chrono::milliseconds(300)}};
  auto slow = open_simulated_card(dir / "sd.img", hanging, *card);
  ASSERT_TRUE(slow);
  EXPECT_TRUE((*slow)->set_read_timeout(std::chrono::milliseconds(100)));
  // The 300 ms stall outlasts the 100 ms limit, so the read is given up, but the card still counts
  // as present. Under the 1000 ms limit below, the same read succeeds.
  EXPECT_EQ((*slow)->read_at(8192, buffer.data(), 4096).outcome, ReadOutcome::TimedOut);
  EXPECT_TRUE((*slow)->still_present());
  EXPECT_EQ((*slow)->read_at(4096, buffer.data(), 4096).outcome, ReadOutcome::Ok);
  EXPECT_TRUE((*slow)->set_read_timeout(std::chrono::milliseconds(1000)));
  EXPECT_EQ((*slow)->read_at(8192, buffer.data(), 4096).outcome, ReadOutcome::Ok);
  EXPECT_FALSE((*slow)->set_read_timeout(std::chrono::milliseconds(0)));

  FaultPlan zeros;
  zeros.answers_zeros = true;
  auto dead = open_simulated_card(dir / "sd.img", zeros, *card);
  ASSERT_TRUE(dead);
  // The read reports success, so nothing but the data gives this fault away.
  EXPECT_TRUE((*dead)->read_at(4096, buffer.data(), 4096).ok());
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::byte b) { return b == std::byte{0}; }));

  FaultPlan wrapping;
  wrapping.real_capacity = 16 * 1024;
  auto fake = open_simulated_card(dir / "sd.img", wrapping, *card);
  ASSERT_TRUE(fake);
  // The card goes on claiming its full size, although it stores only 16 KiB.
  EXPECT_EQ((*fake)->size(), 64u * 1024);
  // Straddles the real capacity: the end of what it stores, then its start.
  ASSERT_TRUE((*fake)->read_at(3 * 16 * 1024 - 2048, buffer.data(), 4096).ok());
  // The read starts at 47,104, which is 14,336 modulo 16,384. The first 2,048 bytes therefore come
  // from the end of the stored part and the rest from offset 0.
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2048, bytes.begin() + 16 * 1024 - 2048));
  EXPECT_TRUE(std::equal(buffer.begin() + 2048, buffer.end(), bytes.begin()));
}

}  // namespace
}  // namespace relvane

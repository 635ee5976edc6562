// The simulated failing card: its identity and each kind of fault.
#include "imager/simulated_card.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace relvane {
namespace {

using test::TempDir;

struct SimulatedCardTest : ::testing::Test {
  SimulatedCardTest() {
    std::vector<std::byte> bytes(64 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>((i * 7) & 0xFF);
    test::write_bytes(dir / "sd.img", bytes);
  }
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
  EXPECT_EQ(*bad, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x1000, 0x1400}}));
  FaultPlan plan;
  plan.bad_ranges = *bad;
  auto card = open(plan);
  EXPECT_TRUE(card->read_at(0, buffer.data(), 4096).ok());
  EXPECT_EQ(buffer[4095], static_cast<std::byte>((4095 * 7) & 0xFF));
  EXPECT_EQ(card->read_at(0x1000, buffer.data(), 4096).outcome, ReadOutcome::ReadError);
  EXPECT_EQ(card->read_at(0x1200, buffer.data(), 512).outcome, ReadOutcome::ReadError);
  EXPECT_TRUE(card->read_at(0x1400, buffer.data(), 512).ok());
  EXPECT_TRUE(card->still_present());
}

TEST_F(SimulatedCardTest, PulledCardIsGoneFromThenOn) {
  FaultPlan plan;
  plan.pull_at = 8192;
  auto card = open(plan);
  EXPECT_TRUE(card->read_at(4096, buffer.data(), 4096).ok());
  EXPECT_EQ(card->read_at(8192, buffer.data(), 512).outcome, ReadOutcome::Gone);
  EXPECT_FALSE(card->still_present());
  EXPECT_EQ(card->read_at(0, buffer.data(), 512).outcome, ReadOutcome::Gone);
}

TEST_F(SimulatedCardTest, HungReadEndsWhenCancelledFromAnotherThread) {
  FaultPlan plan;
  plan.hang_at = 10'000;
  auto card = open(plan);
  EXPECT_TRUE(card->read_at(0, buffer.data(), 4096).ok());
  std::shared_ptr<Canceller> canceller = card->canceller();
  std::thread cancel([&] {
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

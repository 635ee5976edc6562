// The imaging engine against an in-memory card with scripted faults.
#include "imager/imaging_engine.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_rig.h"

namespace relvane {
namespace {

TEST(ImagingEngine, CleanCardIsCopiedInPhaseZeroAlone) {
  const std::uint64_t size = 3 * 1'048'576 + 1536;  // the last block is short
  FakeCard card(size);
  Rig rig(size);
  EXPECT_EQ(rig.run(card, ImagingOptions{}), ImagingOutcome::completed());

  EXPECT_THAT(card.reads, ElementsAreArray(std::vector<Read>{
                              {0, 1'048'576}, {1'048'576, 1'048'576}, {2'097'152, 1'048'576}, {3'145'728, 1536}}));
  EXPECT_THAT(rig.map.entries(), ElementsAreArray({MapEntry{0, size, BlockStatus::Rescued}}));
  expect_rescued_bytes_match(rig.map, rig.dir / "card.img");

  const auto lines = lines_of(test::read_text(rig.map_file));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "0x00300000     -               1");
  auto reread = read_map_file(rig.map_file);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->entries(), rig.map.entries());

  const ImagingProgress p = rig.progress.copy();
  EXPECT_EQ(p.rescued_bytes, size);
  EXPECT_EQ(p.still_to_read_bytes, 0u);
  EXPECT_EQ(p.read_errors, 0u);
  EXPECT_EQ(p.phase, ImagingPhase::RetryUnreadable);
  ASSERT_TRUE(p.map_snapshot);
  EXPECT_EQ(*p.map_snapshot, rig.map.entries());
}

// Phase 0 hops over bad spots in growing steps that never leave the entry;
// phase 1 then reads what was hopped over, block by block, with no skipping.
struct SkipCase {
  const char* name;
  std::uint64_t size;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;  // [start, end)
  std::vector<MapEntry> initial;                              // empty: a blank map
  std::uint64_t max_skip;
  std::vector<std::uint64_t> block_reads;                     // phase 0, then phase 1
};

class ImagingEngineSkips : public ::testing::TestWithParam<SkipCase> {};

TEST_P(ImagingEngineSkips, BlockReadsFollowTheSkipRule) {
  const SkipCase& c = GetParam();
  FakeCard card(c.size);
  for (auto [start, end] : c.bad)
    for (std::uint64_t s = start; s < end; s += 512) card.bad_sectors.insert(s);
  Rig rig(c.size, c.initial.empty() ? RescueMap() : RescueMap::from_entries(c.initial));
  EXPECT_EQ(rig.run(card, small_blocks(4 * K, c.max_skip)), ImagingOutcome::completed());

  std::vector<std::uint64_t> expected;
  for (std::uint64_t k : c.block_reads) expected.push_back(k * K);
  EXPECT_EQ(card.read_positions_of_length(4 * K), expected);

  // Only the bad sectors stay unreadable; everything else is rescued intact.
  std::uint64_t bad_bytes = 0;
  for (auto [start, end] : c.bad) bad_bytes += end - start;
  EXPECT_EQ(rig.map.bytes_with(BlockStatus::Unreadable), bad_bytes);
  EXPECT_EQ(rig.map.bytes_with(BlockStatus::Rescued), c.size - bad_bytes);
  expect_rescued_bytes_match(rig.map, rig.dir / "card.img");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagingEngineSkips,
    ::testing::Values(
        // After failures 1, 2, 3, 4: no skip, then 1, 2, 4 blocks (cut at the end).
        SkipCase{"DoublingSkips", 32 * K, {{0, 32 * K}}, {}, 64 * K, {0, 4, 12, 24, /**/ 8, 16, 20, 28}},
        // Skips stop growing at max_skip.
        SkipCase{"CappedAtMaxSkip", 64 * K, {{0, 64 * K}}, {}, 8 * K,
                 {0, 4, 12, 24, 36, 48, 60, /**/ 8, 16, 20, 28, 32, 40, 44, 52, 56}},
        // A success resets the count of consecutive failures.
        SkipCase{"SuccessResetsCount", 32 * K, {{0, 4 * K}, {8 * K, 16 * K}}, {}, 64 * K,
                 {0, 4, 8, 12, 20, 24, 28, /**/ 16}},
        // A skip ends at its entry's end; the next entry starts counting at 0.
        SkipCase{"SkipsStayInsideEntry",
                 32 * K,
                 {{0, 12 * K}, {16 * K, 32 * K}},
                 {{0, 12 * K, BlockStatus::NotRead}, {12 * K, 4 * K, BlockStatus::Rescued},
                  {16 * K, 16 * K, BlockStatus::NotRead}},
                 64 * K,
                 {0, 4, 16, 20, 28, /**/ 8, 24}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Phase 2 reads failed areas sector by sector; phase 3 retries what stayed
// unreadable up to extra_attempts times, stopping early when nothing is left.
struct AttemptCase {
  std::uint32_t extra_attempts;
  int weak_failures;             // reads of the weak sector that fail before it reads
  bool permanent_bad;            // whether the sector at 1 KiB never reads
  std::uint64_t unreadable;      // bytes unreadable at the end
  std::uint32_t final_pass;      // pass in the saved status line
  std::size_t total_reads;
  std::uint64_t read_errors;
};

class ImagingEngineAttempts : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(ImagingEngineAttempts, SectorPassesAndExtraAttempts) {
  const AttemptCase& c = GetParam();
  FakeCard card(8 * K);
  if (c.permanent_bad) card.bad_sectors.insert(1 * K);
  card.weak_sectors[5 * K] = c.weak_failures;
  Rig rig(8 * K);
  EXPECT_EQ(rig.run(card, small_blocks(4 * K, 64 * K, c.extra_attempts)), ImagingOutcome::completed());

  EXPECT_EQ(card.reads.size(), c.total_reads);
  EXPECT_EQ(card.read_positions_of_length(512).size(), c.total_reads - 2);
  EXPECT_EQ(rig.map.bytes_with(BlockStatus::Unreadable), c.unreadable);
  EXPECT_EQ(rig.map.bytes_with(BlockStatus::FailedOnce), 0u);
  EXPECT_EQ(rig.map.bytes_with(BlockStatus::Rescued), 8 * K - c.unreadable);
  expect_rescued_bytes_match(rig.map, rig.dir / "card.img");
  EXPECT_EQ(rig.progress.copy().read_errors, c.read_errors);
  const auto lines = lines_of(test::read_text(rig.map_file));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 1), std::to_string(c.final_pass));
  EXPECT_EQ(lines[2][15], '-');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagingEngineAttempts,
    ::testing::Values(
        // Both 4 KiB blocks fail, 16 sector reads, then 2 + 2 + 1 retries.
        AttemptCase{0, 3, true, 1024, 1, 18, 4}, AttemptCase{1, 3, true, 1024, 1, 20, 6},
        AttemptCase{2, 3, true, 512, 2, 22, 7}, AttemptCase{3, 3, true, 512, 3, 23, 8},
        // Only the second block fails; its weak sector reads at the first
        // retry, so no second attempt is made.
        AttemptCase{3, 2, false, 0, 1, 11, 2}),
    [](const auto& test_case) {
      return "Extra" + std::to_string(test_case.param.extra_attempts) + "Weak" + std::to_string(test_case.param.weak_failures) +
             (test_case.param.permanent_bad ? "WithBad" : "");
    });

// A read that ends the run leaves its range unmarked, and the map file written
// at the end holds every mark made before it.
struct EndCase {
  const char* name;
  std::optional<ReadResult> third_read;  // forced result of read number 2
  bool card_absent_from_third = false;   // still_present false from read 2 on
  bool stop_after_second = false;        // stop flag set during read number 1
  ImagingOutcome expected;
  std::size_t reads;
};

class ImagingEngineEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ImagingEngineEnds, EndsEarlyWithNothingMarkedForThatRead) {
  const EndCase& c = GetParam();
  FakeCard card(8 * 4 * K);
  Rig rig(8 * 4 * K);
  if (c.third_read) card.scripted[2] = *c.third_read;
  if (c.card_absent_from_third) card.absent_from_read = 2;
  if (c.stop_after_second) {
    card.stop_after_read_flag = &rig.stop;
    card.stop_after = 1;
  }
  EXPECT_EQ(rig.run(card, small_blocks(4 * K, 64 * K)), c.expected);
  EXPECT_EQ(card.reads.size(), c.reads);
  const std::vector<MapEntry> expected{{0, 8 * K, BlockStatus::Rescued}, {8 * K, 24 * K, BlockStatus::NotRead}};
  EXPECT_EQ(rig.map.entries(), expected);
  auto saved = read_map_file(rig.map_file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->entries(), expected);
  EXPECT_EQ(rig.progress.copy().read_errors, 0u);
  EXPECT_EQ(rig.progress.copy().rescued_bytes, 8 * K);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagingEngineEnds,
    ::testing::Values(
        EndCase{"PulledCardFailsRead", ReadResult{ReadOutcome::ReadError, 5}, true, false,
                ImagingOutcome::card_stopped_responding(), 3},
        EndCase{"DeviceGone", ReadResult{ReadOutcome::Gone, 19}, false, false,
                ImagingOutcome::card_stopped_responding(), 3},
        EndCase{"ReadCancelled", ReadResult{ReadOutcome::Cancelled, 125}, false, false, ImagingOutcome::stopped(), 3},
        EndCase{"StopFlagBetweenReads", std::nullopt, false, true, ImagingOutcome::stopped(), 2}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct RefusedCase {
  const char* name;
  std::uint64_t card_size;
  std::uint64_t block_size;
  const char* message;
};

class ImagingEngineRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ImagingEngineRefuses, BeforeReadingAnything) {
  const RefusedCase& c = GetParam();
  FakeCard card(c.card_size);
  Rig rig(16 * K);
  test::write_text(rig.map_file, "untouched");
  ImagingOptions options = small_blocks(c.block_size, 64 * K);
  EXPECT_EQ(rig.run(card, options), ImagingOutcome::error(c.message));
  EXPECT_TRUE(card.reads.empty());
  EXPECT_EQ(test::read_text(rig.map_file), "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagingEngineRefuses,
    ::testing::Values(
        RefusedCase{"CardSizeDiffers", 16 * K + 512, 4 * K,
                    "The card size does not match the rescue map. This is not the same card."},
        RefusedCase{"BlockSizeZero", 16 * K, 0, "Internal error: block size is not a multiple of the sector size."},
        RefusedCase{"BlockSizeNotWholeSectors", 16 * K, 1000,
                    "Internal error: block size is not a multiple of the sector size."}),
    [](const auto& test_case) { return std::string(test_case.param.name); });


TEST(ImagingEngine, SavesOnTheIntervalWithTheCurrentPhase) {
  FakeCard card(16 * K);
  card.bad_sectors.insert(12 * K);
  Rig rig(16 * K);
  ImagingOptions options = small_blocks(4 * K, 64 * K, 0);
  options.save_interval = std::chrono::milliseconds(0);
  std::vector<std::string> status_lines;
  // Observe the saved map file between reads: the card peeks at it.
  class Peeking final : public CardSource {
   public:
    Peeking(FakeCard& inner, std::filesystem::path map, std::vector<std::string>& seen)
        : inner_(inner), map_(std::move(map)), seen_(seen) {}
    std::uint64_t size() const override { return inner_.size(); }
    std::uint32_t sector_size() const override { return 512; }
    bool still_present() override { return true; }
    std::shared_ptr<Canceller> canceller() override { return inner_.canceller(); }
    void close() override {}
    ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) override {
      std::error_code ec;
      if (std::filesystem::exists(map_, ec)) seen_.push_back(lines_of(test::read_text(map_)).at(2));
      return inner_.read_at(pos, buffer, len);
    }

   private:
    FakeCard& inner_;
    std::filesystem::path map_;
    std::vector<std::string>& seen_;
  } peeking(card, rig.map_file, status_lines);
  EXPECT_EQ(rig.run(peeking, options), ImagingOutcome::completed());
  // Four block reads (the last fails), then eight sector reads in phase 2.
  ASSERT_EQ(status_lines.size(), 4u + 8u - 1u);
  EXPECT_EQ(status_lines[0], "0x00000000     ?               1");
  EXPECT_EQ(status_lines[2], "0x00002000     ?               1");
  EXPECT_EQ(status_lines[4], "0x00003000     /               1");
}

}  // namespace
}  // namespace relvane

namespace relvane {
namespace {

// A read given up at the time limit is an area failed once: the first pass
// goes on past it, and the sector passes read it again.
TEST(ImagingEngine, ReadGivenUpAtTheTimeLimitIsLeftForTheLaterPasses) {
  const std::uint64_t size = 256 * K;
  FakeCard card(size);
  card.scripted[1] = {ReadOutcome::TimedOut, 110};
  Rig rig(size);
  EXPECT_EQ(rig.run(card, small_blocks(64 * K, 256 * K, 0)), ImagingOutcome::completed());
  EXPECT_EQ(card.read_positions_of_length(64 * K), (std::vector<std::uint64_t>{0, 64 * K, 128 * K, 192 * K}));
  // Then the block that timed out, sector by sector, after the first pass.
  const std::vector<std::uint64_t> sectors = card.read_positions_of_length(512);
  ASSERT_EQ(sectors.size(), 128u);
  EXPECT_EQ(sectors.front(), 64 * K);
  EXPECT_THAT(rig.map.entries(), ElementsAreArray({MapEntry{0, size, BlockStatus::Rescued}}));
  const ImagingProgress p = rig.progress.copy();
  EXPECT_EQ(p.timed_out_reads, 1u);
  EXPECT_EQ(p.read_errors, 0u);
  expect_rescued_bytes_match(rig.map, rig.dir / "card.img");
}

// A block that reads far below the card's usual speed: the first pass hops
// over what follows it and reads that last, as ddrescue's minimum read rate.
TEST(ImagingEngine, SlowAreaIsHoppedOverAndReadLast) {
  const std::uint64_t size = 1024 * K;
  FakeCard card(size);
  card.stalls[320 * K] = std::chrono::milliseconds(150);
  Rig rig(size);
  ImagingOptions options = small_blocks(64 * K, 1024 * K, 0);
  EXPECT_EQ(rig.run(card, options), ImagingOutcome::completed());
  const std::vector<std::uint64_t> blocks = card.read_positions_of_length(64 * K);
  ASSERT_EQ(blocks.size(), 16u);
  // 0..320K read in order; 384K skipped; the rest, then 384K last.
  EXPECT_EQ(blocks[5], 320 * K);
  EXPECT_EQ(blocks[6], 448 * K);
  EXPECT_EQ(blocks.back(), 384 * K);
  EXPECT_EQ(rig.progress.copy().slow_areas, 1u);
  EXPECT_THAT(rig.map.entries(), ElementsAreArray({MapEntry{0, size, BlockStatus::Rescued}}));

  // Turned off, the same card is read in order.
  FakeCard again(size);
  again.stalls[320 * K] = std::chrono::milliseconds(150);
  Rig second(size);
  options.slow_read_factor = 0;
  EXPECT_EQ(second.run(again, options), ImagingOutcome::completed());
  const std::vector<std::uint64_t> in_order = again.read_positions_of_length(64 * K);
  EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
}

// While a read waits on the card, the progress record says how long, and the
// time since the last read that gave data.
TEST(ImagingEngine, ProgressTellsAStallWhileTheReadWaits) {
  const std::uint64_t size = 256 * K;
  FakeCard card(size);
  card.stalls[128 * K] = std::chrono::milliseconds(2200);
  Rig rig(size);
  std::thread run([&] { EXPECT_EQ(rig.run(card, small_blocks(64 * K, 256 * K, 0)), ImagingOutcome::completed()); });
  std::optional<std::string> said;
  for (int i = 0; i < 400 && !said; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    said = stall_text(rig.progress.copy());
  }
  run.join();
  ASSERT_TRUE(said) << "no stall was reported";
  EXPECT_THAT(*said, ::testing::ContainsRegex("The card has not answered for . s \\(last good read . s ago\\)"));
  // The fake card gives reads up at no limit: the rescue waits and says so.
  EXPECT_THAT(*said, ::testing::HasSubstr("the rescue waits for the card"));
  EXPECT_FALSE(stall_text(rig.progress.copy())) << "a finished read still shows as stalled";
}

}  // namespace
}  // namespace relvane

#include "imager/rescue_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace relvane {
namespace {

using S = BlockStatus;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The marking rule in its plainest form: rebuild the whole list, appending
// each piece or growing the last entry when it has the same status.
std::vector<MapEntry> reference_mark(const std::vector<MapEntry>& old, std::uint64_t total, std::uint64_t pos,
                                     std::uint64_t len, BlockStatus status) {
  const std::uint64_t sum = len > kMax - pos ? kMax : pos + len;
  const std::uint64_t end = std::min(sum, total);
  if (end <= pos) return old;
  std::vector<MapEntry> out;
  auto add = [&out](std::uint64_t p, std::uint64_t size, BlockStatus s) {
    if (!out.empty() && out.back().status == s && out.back().pos + out.back().size == p) out.back().size += size;
    else out.push_back(MapEntry{p, size, s});
  };
  bool added = false;
  for (const MapEntry& e : old) {
    const std::uint64_t e_end = e.pos + e.size;
    if (e_end <= pos) {
      add(e.pos, e.size, e.status);
    } else if (e.pos >= end) {
      if (!added) {
        add(pos, end - pos, status);
        added = true;
      }
      add(e.pos, e.size, e.status);
    } else {
      if (e.pos < pos) add(e.pos, pos - e.pos, e.status);
      if (!added) {
        add(pos, end - pos, status);
        added = true;
      }
      if (e_end > end) add(end, e_end - end, e.status);
    }
  }
  if (!added) add(pos, end - pos, status);
  return out;
}

void expect_sums_match(const RescueMap& map) {
  for (S s : {S::NotRead, S::FailedOnce, S::Unreadable, S::Rescued}) {
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    for (const MapEntry& e : map.entries())
      if (e.status == s) {
        bytes += e.size;
        ++count;
      }
    ASSERT_EQ(map.bytes_with(s), bytes);
    ASSERT_EQ(map.count_with(s), count);
    ASSERT_EQ(map.entries_with(s).size(), count);
  }
}

TEST(RescueMap, NewBlankMap) {
  const RescueMap blank = RescueMap::new_blank(1000);
  EXPECT_EQ(blank.entries(), (std::vector<MapEntry>{{0, 1000, S::NotRead}}));
  EXPECT_EQ(blank.total_size(), 1000u);
  const RescueMap empty = RescueMap::new_blank(0);
  EXPECT_TRUE(empty.entries().empty());
  EXPECT_TRUE(empty.unrescued_ranges().empty());
}

TEST(RescueMap, MarkSplitsMergesAndClamps) {
  RescueMap map = RescueMap::new_blank(1000);
  map.mark(100, 50, S::Rescued);
  EXPECT_EQ(map.entries(),
            (std::vector<MapEntry>{{0, 100, S::NotRead}, {100, 50, S::Rescued}, {150, 850, S::NotRead}}));
  map.mark(100, 50, S::NotRead);
  EXPECT_EQ(map.entries(), (std::vector<MapEntry>{{0, 1000, S::NotRead}}));

  map.mark(0, 1000, S::Rescued);
  EXPECT_EQ(map.entries(), (std::vector<MapEntry>{{0, 1000, S::Rescued}}));

  RescueMap same = map;
  same.mark(0, 0, S::Unreadable);
  same.mark(1000, 10, S::Unreadable);
  same.mark(5000, 10, S::Unreadable);
  EXPECT_EQ(same, map);

  map.mark(990, 100, S::Unreadable);  // cut at the end
  EXPECT_EQ(map.entries(), (std::vector<MapEntry>{{0, 990, S::Rescued}, {990, 10, S::Unreadable}}));
  map.mark(500, kMax, S::FailedOnce);  // pos + len above 2^64 - 1
  EXPECT_EQ(map.entries(), (std::vector<MapEntry>{{0, 500, S::Rescued}, {500, 500, S::FailedOnce}}));
  EXPECT_EQ(map.total_size(), 1000u);
}

TEST(RescueMap, RangeOverSeveralEntriesMergesWithBothNeighbours) {
  RescueMap map = RescueMap::from_entries({{0, 10, S::Rescued},
                                           {10, 10, S::Unreadable},
                                           {20, 10, S::NotRead},
                                           {30, 10, S::FailedOnce},
                                           {40, 10, S::Rescued},
                                           {50, 10, S::NotRead}});
  map.mark(10, 30, S::Rescued);
  EXPECT_EQ(map.entries(), (std::vector<MapEntry>{{0, 50, S::Rescued}, {50, 10, S::NotRead}}));
  EXPECT_EQ(map.unrescued_ranges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 60}}));
  EXPECT_EQ(map.bytes_with(S::Rescued), 50u);
  EXPECT_EQ(map.count_with(S::Unreadable), 0u);
}

TEST(RescueMap, FromEntriesDropsEmptyEntriesAndMergesNeighbours) {
  const RescueMap map =
      RescueMap::from_entries({{0, 5, S::Rescued}, {5, 0, S::NotRead}, {5, 5, S::Rescued}, {10, 5, S::NotRead}});
  EXPECT_EQ(map.entries(), (std::vector<MapEntry>{{0, 10, S::Rescued}, {10, 5, S::NotRead}}));
  EXPECT_EQ(map.total_size(), 15u);
}

TEST(RescueMap, ListsAndSums) {
  const RescueMap map = RescueMap::from_entries(
      {{0, 4, S::Rescued}, {4, 2, S::FailedOnce}, {6, 3, S::Rescued}, {9, 1, S::Unreadable}, {10, 5, S::NotRead}});
  EXPECT_EQ(map.entries_with(S::Rescued), (std::vector<MapEntry>{{0, 4, S::Rescued}, {6, 3, S::Rescued}}));
  EXPECT_EQ(map.unrescued_ranges(),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 6}, {9, 10}, {10, 15}}));
  EXPECT_EQ(map.bytes_with(S::NotRead) + map.bytes_with(S::FailedOnce), 7u);
  expect_sums_match(map);
}

TEST(RescueMap, MarkMatchesTheRebuildRuleOnRandomSequences) {
  // Small blocks and many short marks make the map split blocks, and the
  // occasional long mark empties and merges them, including across block ends.
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t total = 1 + rng() % (round % 3 == 0 ? 64 : 4096);
    const std::size_t capacity = round % 2 == 0 ? RescueMap::kMinBlockCapacity : RescueMap::kDefaultBlockCapacity;
    const bool short_marks = round % 4 < 2;
    RescueMap map = RescueMap::new_blank(total, capacity);
    std::vector<MapEntry> reference = map.entries();
    std::size_t most_entries = 0;
    for (int step = 0; step < (short_marks ? 600 : 200); ++step) {
      std::uint64_t pos = rng() % (total + 8);
      std::uint64_t len = short_marks && rng() % 50 != 0 ? 1 + rng() % 4 : rng() % (total / 4 + 2);
      if (rng() % 20 == 0) len = kMax - rng() % 3;  // runs past 2^64 - 1
      if (rng() % 30 == 0) pos = kMax - rng() % 5;
      const auto status = static_cast<S>(rng() % 4);
      map.mark(pos, len, status);
      reference = reference_mark(reference, total, pos, len, status);
      ASSERT_EQ(map.entries(), reference) << "round " << round << " step " << step;
      ASSERT_EQ(map.entry_count(), reference.size());
      most_entries = std::max(most_entries, reference.size());
    }
    expect_sums_match(map);
    // However the blocks were cut, the map equals one built from its entries.
    EXPECT_EQ(map, RescueMap::from_entries(reference, RescueMap::kDefaultBlockCapacity));
    if (short_marks && total > 2048 && capacity == RescueMap::kMinBlockCapacity) {
      EXPECT_GT(most_entries, 4 * capacity) << "round " << round << " never needed several blocks";
    }
  }
}

TEST(RescueMap, MapsWithManyBlocksCompareAndListByEntries) {
  std::vector<MapEntry> alternating;
  for (std::uint64_t i = 0; i < 100; ++i) alternating.push_back({i * 10, 10, i % 2 == 0 ? S::Rescued : S::Unreadable});
  RescueMap small_blocks = RescueMap::from_entries(alternating, RescueMap::kMinBlockCapacity);
  const RescueMap large_blocks = RescueMap::from_entries(alternating);
  EXPECT_EQ(small_blocks, large_blocks);
  EXPECT_EQ(small_blocks.entries(), alternating);
  expect_sums_match(small_blocks);

  small_blocks.mark(15, 970, S::Rescued);  // from the second entry to the one before last
  EXPECT_EQ(small_blocks.entries(), (std::vector<MapEntry>{{0, 10, S::Rescued},
                                                           {10, 5, S::Unreadable},
                                                           {15, 975, S::Rescued},
                                                           {990, 10, S::Unreadable}}));
  EXPECT_NE(small_blocks, large_blocks);
  expect_sums_match(small_blocks);
  small_blocks.mark(0, 1000, S::NotRead);
  EXPECT_EQ(small_blocks, RescueMap::new_blank(1000));
}

}  // namespace
}  // namespace relvane

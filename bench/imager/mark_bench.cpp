// Time per mark on a small map and on the map of a badly failing card.
//
// A map of 1,000,000 areas (every other sector unreadable) must not make a
// mark much slower than a map of 1,000 areas: mark is called after every
// read, so its cost has to grow with the logarithm of the map, not linearly.
// Each run marks 1,000,000 random sector-sized ranges with random statuses.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "imager/rescue_map.h"

namespace {

using relvane::BlockStatus;
using relvane::RescueMap;

constexpr std::uint64_t kSector = 512;
constexpr std::size_t kMarks = 1'000'000;

// areas areas in turn Rescued and Unreadable, one sector each.
RescueMap alternating_map(std::uint64_t areas) {
  std::vector<relvane::MapEntry> entries;
  entries.reserve(areas);
  for (std::uint64_t i = 0; i < areas; ++i)
    entries.push_back({i * kSector, kSector, i % 2 == 0 ? BlockStatus::Rescued : BlockStatus::Unreadable});
  return RescueMap::from_entries(entries);
}

void BM_Mark(benchmark::State& state) {
  const auto areas = static_cast<std::uint64_t>(state.range(0));
  const RescueMap start = alternating_map(areas);
  std::mt19937_64 rng(42);
  struct Mark {
    std::uint64_t pos;
    BlockStatus status;
  };
  std::vector<Mark> marks(kMarks);
  for (Mark& m : marks) m = {rng() % areas * kSector, static_cast<BlockStatus>(rng() % 4)};

  for (auto _ : state) {
    state.PauseTiming();
    RescueMap map = start;
    state.ResumeTiming();
    for (const Mark& m : marks) map.mark(m.pos, kSector, m.status);
    benchmark::DoNotOptimize(map.entry_count());
    state.PauseTiming();
    map = RescueMap();  // freeing the map is not part of marking
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMarks));
  state.counters["ns_per_mark"] = benchmark::Counter(static_cast<double>(state.iterations() * kMarks),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Mark)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

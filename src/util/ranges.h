// Sorted lists of half-open [start, end) ranges of 64-bit positions (bytes of
// the image, entries of a table, clusters of a volume) and the one question
// every reader asks of them: does [from, to) touch one of them?
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace relvane {

using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The first range of sorted, non-overlapping ranges that ends after from.
inline ByteRanges::const_iterator first_ending_after(const ByteRanges& ranges, std::uint64_t from) {
  return std::upper_bound(ranges.begin(), ranges.end(), from,
                          [](std::uint64_t value, const auto& range) { return value < range.second; });
}

// True when [from, to) overlaps some range of sorted, non-overlapping ranges.
inline bool overlaps_any(const ByteRanges& ranges, std::uint64_t from, std::uint64_t to) {
  const auto it = first_ending_after(ranges, from);
  return it != ranges.end() && it->first < to;
}

// Sorts ranges and merges those that overlap or touch.
inline ByteRanges merged(ByteRanges ranges) {
  std::sort(ranges.begin(), ranges.end());
  ByteRanges out;
  for (const auto& range : ranges) {
    if (range.first >= range.second) continue;
    if (!out.empty() && range.first <= out.back().second)
      out.back().second = std::max(out.back().second, range.second);
    else
      out.push_back(range);
  }
  return out;
}

}  // namespace relvane

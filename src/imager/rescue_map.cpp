#include "imager/rescue_map.h"

#include <cassert>
#include <limits>

namespace relvane {

char status_char(BlockStatus status) {
  switch (status) {
    case BlockStatus::NotRead: return '?';
    case BlockStatus::FailedOnce: return '*';
    case BlockStatus::Unreadable: return '-';
    case BlockStatus::Rescued: return '+';
  }
  return '?';
}

RescueMap RescueMap::new_blank(std::uint64_t total_size) {
  RescueMap map;
  map.total_size_ = total_size;
  if (total_size > 0) map.add(map.regions_.end(), 0, Region{total_size, BlockStatus::NotRead});
  return map;
}

RescueMap RescueMap::from_entries(const std::vector<MapEntry>& entries) {
  RescueMap map;
  for (const MapEntry& e : entries) {
    assert(e.pos == map.total_size_);
    if (e.size == 0) continue;
    if (!map.regions_.empty()) {
      auto last = std::prev(map.regions_.end());
      if (last->second.status == e.status) {
        map.grow(last, e.size);
        map.total_size_ = e.pos + e.size;
        continue;
      }
    }
    map.add(map.regions_.end(), e.pos, Region{e.size, e.status});
    map.total_size_ = e.pos + e.size;
  }
  return map;
}

RescueMap::Regions::iterator RescueMap::add(Regions::const_iterator hint, std::uint64_t pos, Region region) {
  bytes_[index(region.status)] += region.size;
  counts_[index(region.status)] += 1;
  snapshot_.reset();
  return regions_.emplace_hint(hint, pos, region);
}

void RescueMap::grow(Regions::iterator it, std::uint64_t by) {
  it->second.size += by;
  bytes_[index(it->second.status)] += by;
  snapshot_.reset();
}

void RescueMap::mark(std::uint64_t pos, std::uint64_t len, BlockStatus status) {
  const std::uint64_t limit =
      len > std::numeric_limits<std::uint64_t>::max() - pos ? std::numeric_limits<std::uint64_t>::max() : pos + len;
  const std::uint64_t end = limit < total_size_ ? limit : total_size_;
  if (end <= pos) return;

  // One descent of the tree; everything after it works on neighbours.
  auto it = std::prev(regions_.upper_bound(pos));
  if (it->second.status == status && it->first + it->second.size >= end) return;  // already so
  snapshot_.reset();

  // Make the region at it start at pos.
  if (it->first < pos) {
    const std::uint64_t head = pos - it->first;
    const Region tail{it->second.size - head, it->second.status};
    it->second.size = head;
    counts_[index(tail.status)] += 1;
    it = regions_.emplace_hint(std::next(it), pos, tail);
  }

  // Take the bytes of [pos, end) away from the statuses they had; it then
  // becomes the marked range.
  const std::uint64_t it_end = pos + it->second.size;
  const BlockStatus old = it->second.status;
  if (it_end > end) {
    bytes_[index(old)] -= end - pos;
    counts_[index(old)] += 1;
    regions_.emplace_hint(std::next(it), end, Region{it_end - end, old});
  } else {
    bytes_[index(old)] -= it->second.size;
    auto next = std::next(it);
    while (next != regions_.end() && next->first + next->second.size <= end) {
      bytes_[index(next->second.status)] -= next->second.size;
      counts_[index(next->second.status)] -= 1;
      next = regions_.erase(next);
    }
    if (next != regions_.end() && next->first < end) {
      // The region that holds end keeps its node, moved to start at end.
      const std::uint64_t cut = end - next->first;
      bytes_[index(next->second.status)] -= cut;
      auto node = regions_.extract(next++);
      node.key() = end;
      node.mapped().size -= cut;
      regions_.insert(next, std::move(node));
    }
  }
  counts_[index(old)] -= 1;
  it->second = Region{end - pos, status};
  bytes_[index(status)] += end - pos;
  counts_[index(status)] += 1;

  // Neighbours had different statuses before, so at most one merge on each side.
  if (auto next = std::next(it); next != regions_.end() && next->second.status == status) {
    it->second.size += next->second.size;
    counts_[index(status)] -= 1;
    regions_.erase(next);
  }
  if (it != regions_.begin()) {
    if (auto before = std::prev(it); before->second.status == status) {
      before->second.size += it->second.size;
      counts_[index(status)] -= 1;
      regions_.erase(it);
    }
  }
}

std::vector<MapEntry> RescueMap::entries_with(BlockStatus status) const {
  std::vector<MapEntry> out;
  out.reserve(count_with(status));
  for (const auto& [pos, region] : regions_)
    if (region.status == status) out.push_back(MapEntry{pos, region.size, region.status});
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> RescueMap::unrescued_ranges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(regions_.size() - count_with(BlockStatus::Rescued));
  for (const auto& [pos, region] : regions_)
    if (region.status != BlockStatus::Rescued) out.emplace_back(pos, pos + region.size);
  return out;
}

std::vector<MapEntry> RescueMap::entries() const {
  std::vector<MapEntry> out;
  out.reserve(regions_.size());
  for (const auto& [pos, region] : regions_) out.push_back(MapEntry{pos, region.size, region.status});
  return out;
}

std::shared_ptr<const std::vector<MapEntry>> RescueMap::snapshot() const {
  if (!snapshot_) snapshot_ = std::make_shared<const std::vector<MapEntry>>(entries());
  return snapshot_;
}

}  // namespace relvane

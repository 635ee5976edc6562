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

RescueMap::Regions::iterator RescueMap::remove(Regions::iterator it) {
  bytes_[index(it->second.status)] -= it->second.size;
  counts_[index(it->second.status)] -= 1;
  snapshot_.reset();
  return regions_.erase(it);
}

void RescueMap::grow(Regions::iterator it, std::uint64_t by) {
  it->second.size += by;
  bytes_[index(it->second.status)] += by;
  snapshot_.reset();
}

RescueMap::Regions::iterator RescueMap::split_at(std::uint64_t pos) {
  auto it = regions_.upper_bound(pos);
  if (it == regions_.begin()) return it;
  auto holder = std::prev(it);
  const std::uint64_t start = holder->first;
  if (start == pos) return holder;
  const std::uint64_t end = start + holder->second.size;
  if (pos >= end) return it;
  // Moving bytes between two regions of one status leaves the sums as they are.
  holder->second.size = pos - start;
  snapshot_.reset();
  counts_[index(holder->second.status)] += 1;
  return regions_.emplace_hint(it, pos, Region{end - pos, holder->second.status});
}

void RescueMap::mark(std::uint64_t pos, std::uint64_t len, BlockStatus status) {
  const std::uint64_t limit =
      len > std::numeric_limits<std::uint64_t>::max() - pos ? std::numeric_limits<std::uint64_t>::max() : pos + len;
  const std::uint64_t end = limit < total_size_ ? limit : total_size_;
  if (end <= pos) return;

  // Already so: marking a range with the status it has changes nothing.
  auto holder = std::prev(regions_.upper_bound(pos));
  if (holder->second.status == status && holder->first + holder->second.size >= end) return;

  auto first = split_at(pos);
  auto last = split_at(end);
  while (first != last) first = remove(first);
  auto placed = add(last, pos, Region{end - pos, status});

  // Neighbours had different statuses before, so at most one merge on each side.
  if (last != regions_.end() && last->second.status == status) {
    grow(placed, last->second.size);
    remove(last);
  }
  if (placed != regions_.begin()) {
    auto before = std::prev(placed);
    if (before->second.status == status) {
      grow(before, placed->second.size);
      remove(placed);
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

/*
 * Keeps the status of every byte of a card as a gapless run of entries from 0 to total_size_, in
 * which neighbours differ in status. The entries are spread over blocks of limited size, and
 * starts_ holds the first position of each block, so a lookup is two binary searches and a change
 * moves few entries. A change goes from mark, which works out the new entries, through replace,
 * which swaps them in, to settle, which splits, joins or removes blocks. The totals in bytes_ and
 * counts_ are adjusted along the way, so blocks_, starts_ and both totals have to change together.
 */
#include "imager/rescue_map.h"

#include <algorithm>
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

// A size of 0 leaves the map without blocks. mark then returns before calling locate, which needs
// at least one.
RescueMap RescueMap::new_blank(std::uint64_t total_size, std::size_t block_capacity) {
  RescueMap map;
  map.block_capacity_ = std::max(block_capacity, kMinBlockCapacity);
  map.total_size_ = total_size;
  if (total_size > 0) map.append(MapEntry{0, total_size, BlockStatus::NotRead});
  return map;
}

RescueMap RescueMap::from_entries(const std::vector<MapEntry>& entries, std::size_t block_capacity) {
  RescueMap map;
  map.block_capacity_ = std::max(block_capacity, kMinBlockCapacity);
  for (const MapEntry& e : entries) {
    // This check is gone in builds with NDEBUG, so the caller must pass entries that follow on
    // from each other, starting at 0.
    assert(e.pos == map.total_size_);
    if (e.size == 0) continue;
    map.total_size_ = e.pos + e.size;
    // Lengthens the last entry instead of adding one, so the byte total grows but the entry count
    // does not. equals compares entry by entry and relies on this merged form.
    if (!map.blocks_.empty() && map.blocks_.back().back().status == e.status) {
      map.blocks_.back().back().size += e.size;
      map.bytes_[index(e.status)] += e.size;
      continue;
    }
    map.append(e);
  }
  return map;
}

// Entries must come in order of position, which keeps starts_ sorted. Merging and total_size_ are
// left to the caller.
void RescueMap::append(const MapEntry& entry) {
  // Blocks are filled to three quarters, leaving room for the entries that
  // marks add before the first split.
  if (blocks_.empty() || blocks_.back().size() >= block_capacity_ * 3 / 4) {
    blocks_.emplace_back();
    starts_.push_back(entry.pos);
  }
  blocks_.back().push_back(entry);
  bytes_[index(entry.status)] += entry.size;
  counts_[index(entry.status)] += 1;
}

// Needs a map that is not empty and a pos below total_size_; a larger pos would yield the last
// entry. Each search finds the first start beyond pos and steps back one: with starts_ of 0 and
// 1000, 999 lands in block 0 and 1000 in block 1. The first start is 0, so the step back has
// somewhere to go.
RescueMap::Place RescueMap::locate(std::uint64_t pos) const {
  const auto block = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) - 1;
  const std::vector<MapEntry>& entries = blocks_[block];
  const auto after = std::upper_bound(entries.begin(), entries.end(), pos,
                                      [](std::uint64_t p, const MapEntry& e) { return p < e.pos; });
  return Place{block, static_cast<std::size_t>(after - entries.begin()) - 1};
}

// Gives the bytes from pos up to pos + len the new status, cut off at the end of the map; an empty
// range or one beyond the end changes nothing. Marking 30 bytes at 20 as Rescued in a blank map of
// 100 turns its one entry into three, of 20, 30 and 50 bytes.
void RescueMap::mark(std::uint64_t pos, std::uint64_t len, BlockStatus status) {
  // A sum past the 64-bit range is held at the maximum instead of wrapping round to a small end.
  const std::uint64_t limit =
      len > std::numeric_limits<std::uint64_t>::max() - pos ? std::numeric_limits<std::uint64_t>::max() : pos + len;
  const std::uint64_t end = limit < total_size_ ? limit : total_size_;
  if (end <= pos) return;

  const Place first = locate(pos);
  const MapEntry at = blocks_[first.block][first.index];
  if (at.status == status && at.pos + at.size >= end) return;  // already so
  // Looks up the last byte of the range, since end itself belongs to the next entry or lies
  // outside the map.
  const Place last = at.pos + at.size >= end ? first : locate(end - 1);
  const MapEntry to = blocks_[last.block][last.index];

  // The entries from `from` to `upto` are rewritten as pieces: the part of
  // the first entry before pos, the range, the part of the last entry after
  // end, and one neighbour on each side so that equal statuses merge.
  std::array<MapEntry, 5> pieces;
  std::size_t count = 0;
  // Pieces are added in order of position without gaps, so joining equal statuses only takes
  // adding the size.
  auto add = [&](const MapEntry& e) {
    if (count > 0 && pieces[count - 1].status == e.status) pieces[count - 1].size += e.size;
    else pieces[count++] = e;
  };
  // The neighbour may be the last entry of the block before. At the start of the map from stays
  // equal to first, and the test below keeps that entry from being added as its own neighbour. One
  // neighbour is enough, because the entry beyond it already differs from it in status.
  Place from = first;
  if (first.index > 0) from = Place{first.block, first.index - 1};
  else if (first.block > 0) from = Place{first.block - 1, blocks_[first.block - 1].size() - 1};
  if (from.block != first.block || from.index != first.index) add(blocks_[from.block][from.index]);
  if (at.pos < pos) add(MapEntry{at.pos, pos - at.pos, at.status});
  add(MapEntry{pos, end - pos, status});
  if (to.pos + to.size > end) add(MapEntry{end, to.pos + to.size - end, to.status});
  // If Rescued entries of 20 and 50 bytes enclose the 30 being marked Rescued, this neighbour
  // joins too and three entries become one of 100.
  Place upto = last;
  if (last.index + 1 < blocks_[last.block].size()) upto = Place{last.block, last.index + 1};
  else if (last.block + 1 < blocks_.size()) upto = Place{last.block + 1, 0};
  if (upto.block != last.block || upto.index != last.index) add(blocks_[upto.block][upto.index]);

  replace(from, upto, std::span<const MapEntry>(pieces.data(), count));
}

// Swaps the entries from first to last, both included, for the pieces. These must cover exactly
// the same bytes, and must not point into blocks_, which changes while they are copied.
void RescueMap::replace(Place first, Place last, std::span<const MapEntry> pieces) {
  auto forget = [this](const MapEntry& e) {
    bytes_[index(e.status)] -= e.size;
    counts_[index(e.status)] -= 1;
  };
  for (const MapEntry& e : pieces) {
    bytes_[index(e.status)] += e.size;
    counts_[index(e.status)] += 1;
  }
  const auto at = [](std::vector<MapEntry>& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };

  if (first.block == last.block) {
    std::vector<MapEntry>& block = blocks_[first.block];
    const std::size_t removed = last.index - first.index + 1;
    // The old entries leave the totals before they are overwritten below.
    for (std::size_t i = first.index; i <= last.index; ++i) forget(block[i]);
    // Overwrites in place as far as possible and shifts the rest of the block once: three pieces
    // for one entry mean one overwrite and two insertions.
    const std::size_t common = std::min(removed, pieces.size());
    std::copy_n(pieces.begin(), common, at(block, first.index));
    if (pieces.size() > removed)
      block.insert(at(block, first.index + common), pieces.begin() + static_cast<std::ptrdiff_t>(common),
                   pieces.end());
    else
      block.erase(at(block, first.index + common), at(block, first.index + removed));
    settle(first.block);
    return;
  }

  // The range spans blocks: the first keeps its head and takes the pieces,
  // the last keeps its tail, and the blocks between go.
  std::vector<MapEntry>& head = blocks_[first.block];
  for (std::size_t i = first.index; i < head.size(); ++i) forget(head[i]);
  head.resize(first.index);
  head.insert(head.end(), pieces.begin(), pieces.end());
  for (std::size_t b = first.block + 1; b < last.block; ++b)
    for (const MapEntry& e : blocks_[b]) forget(e);
  std::vector<MapEntry>& tail = blocks_[last.block];
  for (std::size_t i = 0; i <= last.index; ++i) forget(tail[i]);
  tail.erase(tail.begin(), at(tail, last.index + 1));
  const auto gone_from = static_cast<std::ptrdiff_t>(first.block + 1);
  const auto gone_to = static_cast<std::ptrdiff_t>(last.block);
  // With first.block 2 and last.block 5, blocks 3 and 4 go and the old block 5 moves to index 3,
  // which is first.block + 1. From here on, tail no longer refers to it.
  blocks_.erase(blocks_.begin() + gone_from, blocks_.begin() + gone_to);
  starts_.erase(starts_.begin() + gone_from, starts_.begin() + gone_to);
  // The later block comes first: splitting or removing it leaves first.block at its index, whereas
  // splitting first.block beforehand would push it along.
  settle(first.block + 1);
  settle(first.block);
}

void RescueMap::settle(std::size_t b) {
  const auto erase_block = [this](std::size_t i) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
    starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(i));
  };
  if (b >= blocks_.size()) return;
  std::vector<MapEntry>& block = blocks_[b];
  if (block.empty()) {
    erase_block(b);
    return;
  }
  // The block may have lost its leading entries, and locate would go wrong on an outdated start.
  starts_[b] = block.front().pos;
  // With a capacity of 100, a block of 101 entries keeps 50 and passes 51 to a new block after it.
  if (block.size() > block_capacity_) {
    const auto half = static_cast<std::ptrdiff_t>(block.size() / 2);
    std::vector<MapEntry> upper(block.begin() + half, block.end());
    block.erase(block.begin() + half, block.end());
    // Read before upper is moved from. The insertion into blocks_ can also invalidate block, so it
    // is not used after that.
    const std::uint64_t upper_start = upper.front().pos;
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
    starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(b + 1), upper_start);
    return;
  }
  // A small block joins a neighbour when both fit in half a block, so that
  // a later split does not undo the merge at once.
  if (block.size() >= block_capacity_ / 4) return;
  // With a capacity of 100, a block of 20 joins a neighbour of up to 30 entries. The next block is
  // tried first, then the previous one.
  if (b + 1 < blocks_.size() && block.size() + blocks_[b + 1].size() <= block_capacity_ / 2) {
    block.insert(block.end(), blocks_[b + 1].begin(), blocks_[b + 1].end());
    erase_block(b + 1);
  } else if (b > 0 && blocks_[b - 1].size() + block.size() <= block_capacity_ / 2) {
    blocks_[b - 1].insert(blocks_[b - 1].end(), block.begin(), block.end());
    erase_block(b);
  }
}

// Compares the entries in order, however each map divides them into blocks; block capacity plays
// no part.
bool RescueMap::equals(const RescueMap& other) const {
  if (total_size_ != other.total_size_ || entry_count() != other.entry_count()) return false;
  std::size_t block = 0;
  std::size_t i = 0;
  for (const auto& entries : blocks_)
    for (const MapEntry& e : entries) {
      // Moves on only when another entry is needed, so the equal entry counts checked above keep
      // it from running past the other map's last block.
      while (i == other.blocks_[block].size()) {
        ++block;
        i = 0;
      }
      if (!(e == other.blocks_[block][i++])) return false;
    }
  return true;
}

std::vector<MapEntry> RescueMap::entries_with(BlockStatus status) const {
  std::vector<MapEntry> out;
  out.reserve(count_with(status));
  for (const auto& entries : blocks_)
    for (const MapEntry& e : entries)
      if (e.status == status) out.push_back(e);
  return out;
}

// Each range is a start and an end, the end not included. Neighbours of different status stay
// separate: NotRead up to 100 and Unreadable from there to 150 give two ranges that touch at 100.
ByteRanges RescueMap::unrescued_ranges() const {
  ByteRanges out;
  out.reserve(entry_count() - count_with(BlockStatus::Rescued));
  for (const auto& entries : blocks_)
    for (const MapEntry& e : entries)
      if (e.status != BlockStatus::Rescued) out.emplace_back(e.pos, e.pos + e.size);
  return out;
}

std::vector<MapEntry> RescueMap::entries() const {
  std::vector<MapEntry> out;
  out.reserve(entry_count());
  for (const auto& entries : blocks_) out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

}  // namespace relvane

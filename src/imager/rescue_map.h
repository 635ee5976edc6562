// The rescue map: for every byte of the card, whether it is rescued, failed
// once, unreadable or not read yet; and the map file that persists it in the
// GNU ddrescue mapfile format.
//
// The imaging engine marks every read here; the scan asks which ranges were
// never rescued. A map is a plain value with one owner at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "util/ranges.h"
#include "util/result.h"

namespace relvane {

enum class BlockStatus : std::uint8_t { NotRead = 0, FailedOnce = 1, Unreadable = 2, Rescued = 3 };

// '?', '*', '-', '+'
char status_char(BlockStatus status);

struct MapEntry {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
  BlockStatus status = BlockStatus::NotRead;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

class RescueMap {
 public:
  // Entries per block before it is split in two. Tests pass a small capacity
  // so that a few hundred entries already split and merge blocks.
  static constexpr std::size_t kDefaultBlockCapacity = 128;
  static constexpr std::size_t kMinBlockCapacity = 8;

  RescueMap() = default;
  static RescueMap new_blank(std::uint64_t total_size, std::size_t block_capacity = kDefaultBlockCapacity);
  // Builds a map from entries that run contiguously from 0. Empty entries are
  // dropped and neighbours of equal status merged, so the invariants hold.
  static RescueMap from_entries(const std::vector<MapEntry>& entries,
                                std::size_t block_capacity = kDefaultBlockCapacity);

  // Sets every byte of [pos, pos + len) to status, clamped to the card.
  // Two binary searches find the range; only the entries it touches and
  // their neighbours are rewritten, with the same result as rebuilding the
  // whole list.
  void mark(std::uint64_t pos, std::uint64_t len, BlockStatus status);

  // Kept up to date by mark, so these two cost nothing.
  std::uint64_t bytes_with(BlockStatus status) const { return bytes_[index(status)]; }
  std::size_t count_with(BlockStatus status) const { return counts_[index(status)]; }

  std::vector<MapEntry> entries_with(BlockStatus status) const;
  // [start, end) of every entry that is not Rescued, in map order.
  ByteRanges unrescued_ranges() const;

  // A copy of all entries in map order.
  std::vector<MapEntry> entries() const;
  std::size_t entry_count() const { return counts_[0] + counts_[1] + counts_[2] + counts_[3]; }
  std::uint64_t total_size() const { return total_size_; }

  // Equal when the entries are equal, however they are laid out in blocks.
  friend bool operator==(const RescueMap& a, const RescueMap& b) { return a.equals(b); }

 private:
  // Where an entry lies: block, then index in the block.
  struct Place {
    std::size_t block;
    std::size_t index;
  };

  static std::size_t index(BlockStatus status) { return static_cast<std::size_t>(status) & 3u; }
  bool equals(const RescueMap& other) const;
  // The entry that holds byte pos; pos must lie on the card.
  Place locate(std::uint64_t pos) const;
  void append(const MapEntry& entry);
  // Replaces the entries from first to last, both included, with pieces.
  void replace(Place first, Place last, std::span<const MapEntry> pieces);
  // Splits an overfull block, drops an empty one, merges a small one with a
  // neighbour, and keeps the block's first position in starts_.
  void settle(std::size_t block);

  // The entries in map order, cut into sorted blocks of at most
  // block_capacity_ entries (a few more for a moment inside mark), with the
  // first position of every block in starts_ for the binary search. A badly
  // failing card leaves hundreds of thousands of entries and mark runs after
  // every read: a search tree of that size costs a cache miss per level,
  // while a block costs one or two misses and a short move of its tail.
  std::vector<std::vector<MapEntry>> blocks_;
  std::vector<std::uint64_t> starts_;
  std::size_t block_capacity_ = kDefaultBlockCapacity;
  std::array<std::uint64_t, 4> bytes_{};
  std::array<std::size_t, 4> counts_{};
  std::uint64_t total_size_ = 0;
};

// Map files larger than this are refused: some eight million areas, far more
// than the worst card leaves behind.
inline constexpr std::uint64_t kMaxMapFileBytes = 256ULL << 20;

// Reads a map file; the error is one of the reader's own sentences.
Result<RescueMap> read_map_file(const std::filesystem::path& path);
// Parses the text of a map file (valid UTF-8).
Result<RescueMap> parse_map_text(std::string_view text);

// Writes the map file through a flushed temporary file ("card.map.tmp").
platform::OsStatus write_map_file(const RescueMap& map, const std::filesystem::path& path,
                                  std::uint64_t current_pos, char current_status,
                                  std::uint32_t current_pass);

// The map file's text, as write_map_file writes it.
std::string map_file_text(const RescueMap& map, std::uint64_t current_pos, char current_status,
                          std::uint32_t current_pass);

}  // namespace relvane

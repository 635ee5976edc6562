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
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"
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
  RescueMap() = default;
  static RescueMap new_blank(std::uint64_t total_size);
  // Builds a map from entries that run contiguously from 0. Empty entries are
  // dropped and neighbours of equal status merged, so the invariants hold.
  static RescueMap from_entries(const std::vector<MapEntry>& entries);

  // Sets every byte of [pos, pos + len) to status, clamped to the card.
  // Logarithmic in the number of entries: only the neighbourhood of the range
  // is touched, with the same result as rebuilding the whole list.
  void mark(std::uint64_t pos, std::uint64_t len, BlockStatus status);

  // Kept up to date by mark, so these two cost nothing.
  std::uint64_t bytes_with(BlockStatus status) const { return bytes_[index(status)]; }
  std::size_t count_with(BlockStatus status) const { return counts_[index(status)]; }

  std::vector<MapEntry> entries_with(BlockStatus status) const;
  // [start, end) of every entry that is not Rescued, in map order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unrescued_ranges() const;

  // A copy of all entries in map order.
  std::vector<MapEntry> entries() const;
  std::size_t entry_count() const { return regions_.size(); }
  std::uint64_t total_size() const { return total_size_; }

  // All entries as a list that is never changed once made, to hand to other
  // threads (the imaging progress). Made again only when the map has been
  // marked since the last call, so publishing an unchanged map is free.
  // Like every member, call it only from the map's owner.
  std::shared_ptr<const std::vector<MapEntry>> snapshot() const;

  friend bool operator==(const RescueMap& a, const RescueMap& b) {
    return a.total_size_ == b.total_size_ && a.regions_ == b.regions_;
  }

 private:
  struct Region {
    std::uint64_t size;
    BlockStatus status;
    friend bool operator==(const Region&, const Region&) = default;
  };
  using Regions = std::map<std::uint64_t, Region>;

  static std::size_t index(BlockStatus status) { return static_cast<std::size_t>(status) & 3u; }
  Regions::iterator add(Regions::const_iterator hint, std::uint64_t pos, Region region);
  void grow(Regions::iterator it, std::uint64_t by);

  // Keyed by position: a badly failing card can leave hundreds of thousands
  // of regions, and mark runs after every read.
  Regions regions_;
  std::array<std::uint64_t, 4> bytes_{};
  std::array<std::size_t, 4> counts_{};
  std::uint64_t total_size_ = 0;
  mutable std::shared_ptr<const std::vector<MapEntry>> snapshot_;
};

// Reads a map file; the error is one of the reader's own sentences.
Result<RescueMap> read_map_file(const std::filesystem::path& path);

// Writes the map file through a flushed temporary file ("card.map.tmp").
platform::OsStatus write_map_file(const RescueMap& map, const std::filesystem::path& path,
                                  std::uint64_t current_pos, char current_status,
                                  std::uint32_t current_pass);

// The map file's text, as write_map_file writes it.
std::string map_file_text(const RescueMap& map, std::uint64_t current_pos, char current_status,
                          std::uint32_t current_pass);

}  // namespace relvane

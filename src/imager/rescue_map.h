// The rescue map: for every byte of the card, whether it is rescued, failed
// once, unreadable or not read yet; and the map file that persists it in the
// GNU ddrescue mapfile format.
//
// The imaging engine marks every read here; the scan asks which ranges were
// never rescued. A map is a plain value with one owner at a time.
#pragma once

#include <cstdint>
#include <filesystem>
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
  // Builds a map from entries that already satisfy the invariants
  // (contiguous from 0, no empty entries, neighbours of different status).
  static RescueMap from_entries(std::vector<MapEntry> entries);

  // Sets every byte of [pos, pos + len) to status, clamped to the card.
  void mark(std::uint64_t pos, std::uint64_t len, BlockStatus status);

  std::uint64_t bytes_with(BlockStatus status) const;
  std::vector<MapEntry> entries_with(BlockStatus status) const;
  // [start, end) of every entry that is not Rescued, in map order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unrescued_ranges() const;

  // A copy of all entries in map order.
  std::vector<MapEntry> entries() const;
  std::size_t entry_count() const;
  std::uint64_t total_size() const { return total_size_; }

 private:
  // Kept so that mark stays logarithmic in the number of entries: a badly
  // failing card can leave hundreds of thousands of them.
  std::uint64_t total_size_ = 0;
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

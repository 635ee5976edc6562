// Reads the image file for scanning, carving and recovery. Bytes past the end
// or that a read could not deliver come back as zeros; which ranges the card
// never gave us is known from the rescue map's unrescued ranges.
//
// The same reader over bytes held in memory (from_bytes) lets tests and fuzz
// targets hand a parser an image without writing a file.
//
// Immutable after open; shared read-only between threads (positioned reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file.h"
#include "util/ranges.h"

namespace relvane {

class ImageReader {
 public:
  // Opens the image for reading only; unreadable holds [start, end) ranges.
  static platform::OsResult<std::shared_ptr<const ImageReader>> open(
      const std::filesystem::path& path, ByteRanges unreadable);
  // An image of these bytes, read as an image file holding them would be.
  static std::shared_ptr<const ImageReader> from_bytes(std::vector<std::byte> bytes, ByteRanges unreadable = {});

  // Fills buffer from offset on; the rest is zeroed. Returns the bytes read.
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const;
  // count bytes at offset, or nothing when they are not all in the image.
  std::optional<std::vector<std::byte>> read_range(std::uint64_t offset, std::uint64_t count) const;
  bool overlaps_unreadable(std::uint64_t offset, std::uint64_t count) const;
  // True when some byte of [offset, offset + count) was never rescued or lies
  // past the end of the image file: the scan cannot vouch for such bytes.
  bool lacks_bytes(std::uint64_t offset, std::uint64_t count) const;
  // The parts of [offset, offset + count) that lack bytes as lacks_bytes
  // says, relative to offset, sorted and clipped to the range.
  ByteRanges lacking_parts(std::uint64_t offset, std::uint64_t count) const;
  std::uint64_t unreadable_total() const;

  // The same image cut at length (when shorter), sharing this one's file.
  std::shared_ptr<const ImageReader> limited(std::uint64_t length) const;

  std::uint64_t length() const { return length_; }
  const ByteRanges& unreadable() const { return unreadable_; }

 private:
  using Source = std::variant<platform::File, std::vector<std::byte>>;
  ImageReader(Source source, std::uint64_t length, ByteRanges unreadable);
  ImageReader(std::shared_ptr<const Source> source, std::uint64_t length, ByteRanges unreadable);

  // Shared by the cut views of one image.
  std::shared_ptr<const Source> source_;
  std::uint64_t length_ = 0;
  ByteRanges unreadable_;
};

}  // namespace relvane

// Field rules that the carvers and the verifiers of GIF and TIFF files share:
// the size of a GIF colour table, the element sizes of TIFF types, and
// reading TIFF numbers in the file's byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "carve/carve_window.h"

#include "util/bytes.h"

namespace relvane::carve {

// The colour table a GIF screen descriptor or image descriptor announces in
// its packed byte: 3 × 2^((packed & 7) + 1) bytes when the top bit is set.
inline std::uint64_t gif_colour_table_size(std::uint8_t packed) {
  return (packed & 0x80) ? 3u * (2u << (packed & 7)) : 0;
}

// Element sizes of TIFF 6.0 types 1 to 12 and the IFD type 13; 0 is invalid.
inline std::uint32_t tiff_element_size(std::uint16_t type) {
  static constexpr std::array<std::uint8_t, 14> sizes{0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < sizes.size() ? sizes[type] : 0;
}

enum : std::uint16_t { kTiffShort = 3, kTiffLong = 4, kTiffIfd = 13 };

// A TIFF's byte order: "II" little-endian, "MM" big-endian.
struct TiffOrder {
  bool little = true;
  std::uint16_t u16(std::span<const std::byte> b, std::size_t pos) const {
    return little ? le16(b, pos) : be16(b, pos);
  }
  std::uint32_t u32(std::span<const std::byte> b, std::size_t pos) const {
    return little ? le32(b, pos) : be32(b, pos);
  }
};

// One 12-byte directory entry.
struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;           // the value field read as one number: the data's offset
  std::array<std::byte, 4> field{};  // the value field as stored, for inline values
  std::uint64_t size = 0;            // count × element size
};

inline TiffEntry tiff_entry(std::span<const std::byte> entry, TiffOrder order) {
  TiffEntry e;
  e.tag = order.u16(entry, 0);
  e.type = order.u16(entry, 2);
  e.count = order.u32(entry, 4);
  e.value = order.u32(entry, 8);
  for (std::size_t i = 0; i < 4; ++i) e.field[i] = entry[8 + i];
  e.size = std::uint64_t{e.count} * tiff_element_size(e.type);
  return e;
}

// The entry's values as numbers (offsets, counts, sizes); empty when its
// type is not SHORT, LONG or IFD, its count is 0 or above max_count, or its
// data cannot be read.
inline std::vector<std::uint32_t> tiff_values(CarveWindow& window, const TiffEntry& entry, TiffOrder order,
                                              std::uint32_t max_count) {
  std::vector<std::uint32_t> values;
  if ((entry.type != kTiffShort && entry.type != kTiffLong && entry.type != kTiffIfd) || entry.count == 0 ||
      entry.count > max_count)
    return values;
  std::span<const std::byte> data(entry.field);
  if (entry.size > 4) {
    const auto bytes = window.bytes_at(entry.value, entry.size);
    if (!bytes) return values;
    data = *bytes;
  }
  values.reserve(entry.count);
  for (std::uint32_t i = 0; i < entry.count; ++i)
    values.push_back(entry.type == kTiffShort ? order.u16(data, 2u * i) : order.u32(data, 4u * i));
  return values;
}

}  // namespace relvane::carve

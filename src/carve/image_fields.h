// Field rules that the carvers and the verifiers of pictures share (as
// structures.h holds those of media and documents): the size of a GIF
// colour table, a BMP's header fields and pixel-array size, and TIFF's
// types, tags, byte order, directory entries and value lists (read through
// the window, as a list may lie anywhere in the file).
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

// The TIFF tags the carver and the verifier act on.
enum TiffTag : std::uint16_t {
  kTagWidth = 256,
  kTagLength = 257,
  kTagBitsPerSample = 258,
  kTagCompression = 259,
  kTagMake = 271,
  kTagStripOffsets = 273,
  kTagSamplesPerPixel = 277,
  kTagRowsPerStrip = 278,
  kTagStripByteCounts = 279,
  kTagPlanar = 284,
  kTagTileWidth = 322,
  kTagTileLength = 323,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagSubIfds = 330,
  kTagJpegTables = 347,
  kTagJpegOffset = 513,
  kTagJpegLength = 514,
  kTagExifIfd = 34665,
  kTagGpsIfd = 34853,
  kTagMakerNote = 37500,
  kTagInteropIfd = 40965,
  kTagDngVersion = 50706,
};

// The fields of a BMP's file header and information header (the first 38
// bytes), little-endian.
struct BmpHeader {
  std::uint32_t file_size = 0;
  std::uint32_t data_offset = 0;
  std::uint32_t header_size = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: rows stored top-down
  std::uint16_t planes = 0;
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t image_size = 0;

  static constexpr std::size_t kBytes = 38;
  explicit BmpHeader(std::span<const std::byte> head)
      : file_size(le32(head, 2)),
        data_offset(le32(head, 10)),
        header_size(le32(head, 14)),
        width(static_cast<std::int32_t>(le32(head, 18))),
        height(static_cast<std::int32_t>(le32(head, 22))),
        planes(le16(head, 26)),
        bits(le16(head, 28)),
        compression(le32(head, 30)),
        image_size(le32(head, 34)) {}

  bool bits_valid() const { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }
  // Pixels stored as they are (no compression, or bit fields).
  bool uncompressed() const { return compression == 0 || compression == 3 || compression == 6; }
  std::uint64_t rows() const { return height < 0 ? -std::int64_t{height} : height; }
  // Bytes of uncompressed pixels: rows padded to 4 bytes.
  std::uint64_t pixel_bytes() const {
    return (std::uint64_t{static_cast<std::uint32_t>(width)} * bits + 31) / 32 * 4 * rows();
  }
};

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

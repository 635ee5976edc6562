// Carvers for JPEG, PNG, GIF and BMP. JPEG, PNG and GIF end at the marker
// their structure ends with; a BMP at the size its header gives.
#include <algorithm>
#include <vector>

#include "carve/carvers.h"
#include "carve/image_fields.h"
#include "util/bytes.h"

namespace relvane::carve {

namespace {

constexpr std::uint64_t kJpegLimit = 256 * kMiB;
constexpr std::uint64_t kPngLimit = 512 * kMiB;
constexpr std::uint64_t kGifLimit = 256 * kMiB;
constexpr std::uint64_t kBmpLimit = 512 * kMiB;

bool is_ascii_letter(std::byte b) {
  const auto c = std::to_integer<std::uint8_t>(b);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Markers that may follow entropy-coded data in a JPEG that parses: another
// scan, the tables and restart interval before it, a comment or application
// segment, a frame of a hierarchical JPEG, or the end of the image.
bool may_follow_scan(std::uint8_t marker) {
  return marker == 0xD9 || marker == 0xDA || marker == 0xDB || marker == 0xDC || marker == 0xDD ||
         marker == 0xFE || (marker >= 0xC0 && marker <= 0xCF) || (marker >= 0xE0 && marker <= 0xEF);
}

// Skips GIF data sub-blocks from p: the position after the terminator, or
// nothing when a size byte is unreadable or the walk passes the limit. Walks
// of different candidates over the same data join (a run of headers that
// all point into one long chain), so every 16th position of a walk is
// remembered with where the walk ended, and a later walk stops on meeting it.
std::optional<std::uint64_t> skip_sub_blocks(CarveWindow& window, std::uint64_t p) {
  using End = CarveShared::ChainEnd;
  auto& chains = window.shared().chains();
  const std::uint64_t base = window.base();
  std::vector<std::uint64_t> marks;
  End result;
  for (std::uint64_t step = 0;; ++step) {
    if (const auto known = chains.find(base + p); known != chains.end()) {
      result = known->second;
      // An earlier walk stopped at its own limit; this one may go on.
      if (result.how == End::PastLimit && result.at - base <= kGifLimit) {
        p = result.at - base;
        continue;
      }
      break;
    }
    if (step % 16 == 0) marks.push_back(base + p);
    const auto size = window.u8(p);
    if (!size) {
      result = {End::Unreadable, base + p};
      break;
    }
    p += *size + 1u;
    if (*size == 0) {
      result = {End::Ended, base + p};
      break;
    }
    if (p > kGifLimit) {
      result = {End::PastLimit, base + p};
      break;
    }
  }
  if (!window.stopped())
    for (const std::uint64_t mark : marks) chains[mark] = result;
  if (result.how != End::Ended) return std::nullopt;
  return result.at - base;
}


// The images a Multi-Picture Format index (an APP2 "MPF" segment) lists
// after the first: camera previews stored after the primary image's end.
// Offsets in the index count from the index's own TIFF header.
struct MpImage {
  std::uint64_t at = 0;  // relative to the file's start
  std::uint64_t size = 0;
};
struct MpIndex {
  std::uint64_t first_size = 0;  // the primary image's size as the index gives it
  std::vector<MpImage> others;
};

constexpr std::uint32_t kMaxMpImages = 64;

// The index of the APP2 "MPF" segment whose TIFF header is at tiff, or
// nothing when it holds none (a preview's own segment only describes it).
std::optional<MpIndex> read_mp_index(CarveWindow& window, std::uint64_t tiff) {
  const auto header = window.bytes_at(tiff, 8);
  if (!header) return std::nullopt;
  const bool little = byte_at(*header, 0) == 'I' && byte_at(*header, 1) == 'I' && le16(*header, 2) == 42;
  const bool big = byte_at(*header, 0) == 'M' && byte_at(*header, 1) == 'M' && be16(*header, 2) == 42;
  if (!little && !big) return std::nullopt;
  const auto u16 = [&](std::span<const std::byte> b, std::size_t at) { return little ? le16(b, at) : be16(b, at); };
  const auto u32 = [&](std::span<const std::byte> b, std::size_t at) { return little ? le32(b, at) : be32(b, at); };
  const std::uint64_t ifd = tiff + u32(*header, 4);
  const auto count_bytes = window.bytes_at(ifd, 2);
  if (!count_bytes) return std::nullopt;
  const std::uint16_t count = u16(*count_bytes, 0);
  if (count == 0 || count > 64) return std::nullopt;
  const auto table = window.bytes_at(ifd + 2, 12u * count);
  if (!table) return std::nullopt;
  std::uint32_t images = 0;
  std::uint64_t entries_at = 0;
  std::uint32_t entries_size = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t tag = u16(*table, 12u * i);
    const std::uint16_t type = u16(*table, 12u * i + 2);
    const std::uint32_t n = u32(*table, 12u * i + 4);
    if (tag == 0xB001 && type == 4 && n == 1) images = u32(*table, 12u * i + 8);
    if (tag == 0xB002 && type == 7) {
      entries_at = tiff + u32(*table, 12u * i + 8);
      entries_size = n;
    }
  }
  if (images < 2 || images > kMaxMpImages || entries_size != 16 * images) return std::nullopt;
  const auto entries = window.bytes_at(entries_at, entries_size);
  if (!entries) return std::nullopt;
  MpIndex index;
  index.first_size = u32(*entries, 4);
  for (std::uint32_t i = 1; i < images; ++i)
    index.others.push_back({tiff + u32(*entries, 16u * i + 8), u32(*entries, 16u * i + 4)});
  return index;
}

// Walks a JPEG's segments to its end of image. Only the primary image's
// Multi-Picture index is followed: the previews it lists end the file.
Outcome walk_jpeg(CarveWindow& window, bool primary);

// The file after its primary image of length `primary_end`: it ends after
// the last image the index lists. The end is proven when the index gives
// the primary image's size right and every listed image starts where the
// index says and its own structure ends where its size says.
CarveHit settle_mp_index(CarveWindow& window, const MpIndex& index, std::uint64_t primary_end) {
  std::uint64_t end = primary_end;
  bool agrees = index.first_size == primary_end;
  std::vector<CarvePlace> places;
  for (const MpImage& image : index.others) {
    // Entries of zero size, or that point into the primary image, stand for
    // images stored elsewhere.
    if (image.size == 0 || image.at < primary_end) continue;
    const std::uint64_t image_end = image.at + image.size;
    if (image_end > kJpegLimit) {
      agrees = false;
      continue;
    }
    end = std::max(end, image_end);
    places.push_back({image.at, image.at + 1});
    const auto soi = window.bytes_at(image.at, 3);
    const bool starts = soi && byte_at(*soi, 0) == 0xFF && byte_at(*soi, 1) == 0xD8 && byte_at(*soi, 2) == 0xFF;
    if (!starts || image_end > window.available()) {
      agrees = false;
      continue;
    }
    CarveWindow inner(window.shared(), window.base() + image.at);
    const auto hit = walk_jpeg(inner, false);
    agrees = agrees && hit && hit->length == image.size;
  }
  CarveHit hit = agrees ? proven("jpg", end) : estimated("jpg", std::min(end, window.available()));
  hit.places = std::move(places);
  return hit;
}

Outcome walk_jpeg(CarveWindow& window, bool primary) {
  std::uint64_t p = 2;
  bool first = true;
  bool scanned = false;
  std::optional<MpIndex> mp_index;
  while (p <= kJpegLimit) {
    auto b = window.u8(p);
    if (!b || *b != 0xFF) return std::nullopt;
    std::uint8_t marker = 0xFF;
    while (marker == 0xFF) {
      const auto next = window.u8(++p);
      if (!next || p > kJpegLimit) return std::nullopt;
      marker = *next;
    }
    ++p;
    if (marker == 0x00 || marker == 0xD8) return std::nullopt;
    if (marker == 0xD9) {
      if (!scanned) return std::nullopt;
      if (mp_index) return settle_mp_index(window, *mp_index, p);
      return proven("jpg", p);
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (first && !(marker >= 0xE0 && marker <= 0xEF) && marker != 0xDB && marker != 0xFE &&
        !(marker >= 0xC0 && marker <= 0xCF))
      return std::nullopt;
    const auto length = window.u16_be(p);
    if (!length || *length < 2) return std::nullopt;
    if (marker == 0xE2 && primary && !mp_index && *length >= 2 + 4 + 8) {
      const auto tag = window.bytes_at(p + 2, 4);
      if (tag && std::equal(tag->begin(), tag->end(), "MPF", [](std::byte a, char c) { return a == std::byte(c); }) &&
          byte_at(*tag, 3) == 0)
        mp_index = read_mp_index(window, p + 6);
    }
    p += *length;
    first = false;
    if (marker == 0xDA) {
      const auto end = window.find_jpeg_marker(p, kJpegLimit);
      if (!end) return std::nullopt;
      const auto next = window.u8(*end + 1);
      if (!next || !may_follow_scan(*next)) return std::nullopt;
      scanned = true;
      p = *end;
    }
  }
  return std::nullopt;
}

}  // namespace

Outcome carve_jpeg(CarveWindow& window) { return walk_jpeg(window, true); }

Outcome carve_png(CarveWindow& window) {
  const auto ihdr = window.bytes_at(8, 8);
  if (!ihdr || le32(*ihdr, 0) != 0x0D000000u || !std::equal(ihdr->begin() + 4, ihdr->end(), "IHDR",
                                                            [](std::byte a, char c) { return a == std::byte(c); }))
    return std::nullopt;
  // Every chunk's CRC is checked, IHDR's too; one that fails leaves the end
  // found by the chunk walk, but no longer proven.
  bool crcs_hold = true;
  std::uint64_t p = 8;
  while (true) {
    const auto header = window.bytes_at(p, 8);
    if (!header || !std::all_of(header->begin() + 4, header->end(), is_ascii_letter)) return std::nullopt;
    const std::uint32_t length = be32(*header, 0);
    const bool iend = byte_at(*header, 4) == 'I' && byte_at(*header, 5) == 'E' && byte_at(*header, 6) == 'N' &&
                      byte_at(*header, 7) == 'D';
    const std::uint64_t next = p + length + 12;
    if (next > kPngLimit) return std::nullopt;
    const auto stored = window.u32_be(p + 8 + length);
    const auto computed = window.crc32(p + 4, std::uint64_t{length} + 4);
    if (!stored || !computed) return std::nullopt;
    crcs_hold = crcs_hold && *stored == *computed;
    p = next;
    if (iend) return crcs_hold ? proven("png", p) : estimated("png", p);
  }
}

Outcome carve_gif(CarveWindow& window) {
  const auto packed = window.u8(10);
  if (!packed) return std::nullopt;
  std::uint64_t p = 13 + gif_colour_table_size(*packed);
  std::uint64_t images = 0;
  while (p <= kGifLimit) {
    const auto block = window.u8(p);
    if (!block) return std::nullopt;
    std::optional<std::uint64_t> next;
    if (*block == 0x21) {
      next = skip_sub_blocks(window, p + 2);
    } else if (*block == 0x2C) {
      const auto local = window.u8(p + 9);
      if (!local) return std::nullopt;
      next = skip_sub_blocks(window, p + 10 + gif_colour_table_size(*local) + 1);
      ++images;
    } else if (*block == 0x3B) {
      return images > 0 ? Outcome(proven("gif", p + 1)) : std::nullopt;
    }
    if (!next) return std::nullopt;
    p = *next;
  }
  return std::nullopt;
}

Outcome carve_bmp(CarveWindow& window) {
  const auto head = window.bytes_at(0, BmpHeader::kBytes);
  if (!head) return std::nullopt;
  const BmpHeader h(*head);
  const bool header_ok = h.header_size == 40 || h.header_size == 52 || h.header_size == 56 || h.header_size == 108 ||
                         h.header_size == 124;
  if (le32(*head, 6) != 0 || !header_ok || h.data_offset < h.header_size + 14 || h.data_offset >= h.file_size ||
      h.file_size > kBmpLimit || h.planes != 1 || !h.bits_valid() || h.width < 1 || h.width > 65535 || h.height == 0 ||
      h.height < -65535 || h.height > 65535)
    return std::nullopt;
  // The file size is one field; it is proven when the pixel rows (or the
  // compressed data size) reach exactly to it.
  const std::uint64_t data = h.uncompressed() ? h.pixel_bytes() : h.image_size;
  if (data != 0 && std::uint64_t{h.data_offset} + data == h.file_size) return proven("bmp", h.file_size);
  return from_header("bmp", h.file_size);
}

}  // namespace relvane::carve

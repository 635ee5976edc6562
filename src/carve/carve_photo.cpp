// Carvers for JPEG, PNG, GIF and BMP: each walks the file's own structure to
// the marker that ends it, so their hits are exact.
#include <algorithm>

#include "carve/carvers.h"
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

// Scans entropy-coded data from p for the marker that ends it: the position of
// its FF, or nothing when none comes before the limit.
std::optional<std::uint64_t> end_of_scan(CarveWindow& window, std::uint64_t p) {
  const std::uint64_t limit = std::min(window.available(), kJpegLimit);
  while (auto x = window.find_byte(0xFF, p, limit)) {
    const auto next = window.u8(*x + 1);
    if (!next) return std::nullopt;
    if (*next == 0x00 || (*next >= 0xD0 && *next <= 0xD7)) {
      p = *x + 2;  // a stuffed byte or a restart marker
    } else if (*next == 0xFF) {
      p = *x + 1;  // fill bytes before a marker
    } else {
      return x;
    }
  }
  return std::nullopt;
}

// Skips GIF data sub-blocks from p; the position after the terminator, or
// nothing when a size byte is unreadable or the walk passes the limit.
std::optional<std::uint64_t> skip_sub_blocks(CarveWindow& window, std::uint64_t p) {
  while (true) {
    const auto size = window.u8(p);
    if (!size) return std::nullopt;
    p += *size + 1u;
    if (*size == 0) return p;
    if (p > kGifLimit) return std::nullopt;
  }
}

std::uint64_t gif_colour_table_size(std::uint8_t packed) {
  return (packed & 0x80) ? 3u * (2u << (packed & 7)) : 0;
}

}  // namespace

Outcome carve_jpeg(CarveWindow& window) {
  std::uint64_t p = 2;
  bool first = true;
  bool scanned = false;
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
    if (marker == 0xD9) return scanned ? Outcome(exact("jpg", p)) : std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (first && !(marker >= 0xE0 && marker <= 0xEF) && marker != 0xDB && marker != 0xFE &&
        !(marker >= 0xC0 && marker <= 0xCF))
      return std::nullopt;
    const auto length = window.u16_be(p);
    if (!length || *length < 2) return std::nullopt;
    p += *length;
    first = false;
    if (marker == 0xDA) {
      const auto end = end_of_scan(window, p);
      if (!end) return std::nullopt;
      scanned = true;
      p = *end;
    }
  }
  return std::nullopt;
}

Outcome carve_png(CarveWindow& window) {
  const auto ihdr = window.bytes_at(8, 8);
  if (!ihdr || le32(*ihdr, 0) != 0x0D000000u || !std::equal(ihdr->begin() + 4, ihdr->end(), "IHDR",
                                                            [](std::byte a, char c) { return a == std::byte(c); }))
    return std::nullopt;
  std::uint64_t p = 33;
  while (true) {
    const auto header = window.bytes_at(p, 8);
    if (!header || !std::all_of(header->begin() + 4, header->end(), is_ascii_letter)) return std::nullopt;
    const std::uint32_t length = be32(*header, 0);
    const bool iend = byte_at(*header, 4) == 'I' && byte_at(*header, 5) == 'E' && byte_at(*header, 6) == 'N' &&
                      byte_at(*header, 7) == 'D';
    p += std::uint64_t{length} + 12;
    if (p > kPngLimit) return std::nullopt;
    if (iend) return exact("png", p);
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
      return images > 0 ? Outcome(exact("gif", p + 1)) : std::nullopt;
    }
    if (!next) return std::nullopt;
    p = *next;
  }
  return std::nullopt;
}

Outcome carve_bmp(CarveWindow& window) {
  const auto head = window.bytes_at(0, 30);
  if (!head) return std::nullopt;
  const std::uint32_t file_size = le32(*head, 2);
  const std::uint32_t header_size = le32(*head, 14);
  const std::uint32_t data_offset = le32(*head, 10);
  const auto width = static_cast<std::int32_t>(le32(*head, 18));
  const auto height = static_cast<std::int32_t>(le32(*head, 22));
  const std::uint16_t bits = le16(*head, 28);
  const bool header_ok = header_size == 40 || header_size == 52 || header_size == 56 || header_size == 108 ||
                         header_size == 124;
  const bool bits_ok = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (le32(*head, 6) != 0 || !header_ok || data_offset < header_size + 14 || data_offset >= file_size ||
      file_size > kBmpLimit || le16(*head, 26) != 1 || !bits_ok || width < 1 || width > 65535 || height == 0 ||
      height < -65535 || height > 65535)
    return std::nullopt;
  return exact("bmp", file_size);
}

}  // namespace relvane::carve

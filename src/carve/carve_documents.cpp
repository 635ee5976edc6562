// Carvers for PDF documents, OLE2 compound files (the older Office formats),
// 7z archives and SQLite databases. ZIP and the formats built on it are in
// carve_zip.cpp.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "carve/carvers.h"
#include "util/bytes.h"

namespace relvane::carve {

namespace {

constexpr std::uint64_t kPdfLimit = 256 * kMiB;
constexpr std::uint64_t kPdfUpdateReach = 16 * kMiB;
constexpr std::uint32_t kOleFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kOleMaxFatSectors = 100000;
constexpr std::uint32_t kOleHeaderFatSlots = 109;

std::span<const std::byte> text_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

bool is_line_end(std::optional<std::uint8_t> c) { return c && (*c == '\r' || *c == '\n'); }

// The position just past a "%%EOF" at p and at most two line-end bytes after it.
std::uint64_t after_eof_marker(CarveWindow& window, std::uint64_t p) {
  std::uint64_t e = p + 5;
  if (is_line_end(window.u8(e))) ++e;
  if (is_line_end(window.u8(e))) ++e;
  return e;
}

// True when the bytes from e to the next 512-byte boundary can be read and
// are not all zero: the file may go on with an incremental update.
bool sector_goes_on(CarveWindow& window, std::uint64_t e) {
  const std::uint64_t rest = (512 - e % 512) % 512;
  if (rest == 0) return false;
  const auto bytes = window.bytes_at(e, rest);
  return bytes && std::any_of(bytes->begin(), bytes->end(), [](std::byte b) { return b != std::byte{0}; });
}

// The stream name as stored in a compound file's directory: UTF-16LE.
template <std::size_t N>
constexpr std::array<std::byte, 2 * (N - 1)> utf16le(const char (&name)[N]) {
  std::array<std::byte, 2 * (N - 1)> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[2 * i] = static_cast<std::byte>(name[i]);
  return out;
}

bool holds(std::span<const std::byte> haystack, std::span<const std::byte> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace

Outcome carve_pdf(CarveWindow& window) {
  const auto version = window.bytes_at(5, 2);
  if (!version || byte_at(*version, 0) < '0' || byte_at(*version, 0) > '9' || byte_at(*version, 1) != '.')
    return std::nullopt;
  const auto marker = text_bytes("%%EOF");
  auto eof = window.find(marker, 8, kPdfLimit);
  if (!eof) return std::nullopt;
  std::uint64_t e = after_eof_marker(window, *eof);
  // An incremental update appends a body and another "%%EOF"; zeros or an
  // unreadable tail up to the sector's end mean the file stops here.
  while (sector_goes_on(window, e)) {
    eof = window.find(marker, e, std::min(e + kPdfUpdateReach, kPdfLimit));
    if (!eof) break;
    e = after_eof_marker(window, *eof);
  }
  return exact("pdf", e);
}

Outcome carve_ole(CarveWindow& window) {
  const auto header = window.bytes_at(0, 512);
  if (!header) return std::nullopt;
  const std::uint16_t shift = le16(*header, 30);
  const std::uint32_t fat_sectors = le32(*header, 44);
  if ((shift != 9 && shift != 12) || fat_sectors == 0 || fat_sectors > kOleMaxFatSectors) return std::nullopt;
  const std::uint64_t sector = std::uint64_t{1} << shift;
  const std::uint64_t entries_per_sector = sector / 4;
  const std::uint64_t described = entries_per_sector * fat_sectors;
  const std::uint64_t first_directory = le32(*header, 48);
  std::uint64_t total = described + 1;  // in sectors, the header counted as one
  if (fat_sectors <= kOleHeaderFatSlots) {
    const std::uint32_t last_fat = le32(*header, 76 + 4 * (fat_sectors - 1));
    const auto fat = last_fat < 0xFFFFFFFA ? window.bytes_at((std::uint64_t{last_fat} + 1) * sector, sector)
                                           : std::nullopt;
    if (fat) {
      std::uint64_t free_at_end = 0;
      while (free_at_end < entries_per_sector &&
             le32(*fat, static_cast<std::size_t>((entries_per_sector - 1 - free_at_end) * 4)) == kOleFreeSector)
        ++free_at_end;
      if (free_at_end < entries_per_sector) total = described - free_at_end + 1;
    }
  }
  const char* extension = "ole";
  if (const auto directory = window.bytes_at((first_directory + 1) * sector, 2048)) {
    if (holds(*directory, utf16le("WordDocument")))
      extension = "doc";
    else if (holds(*directory, utf16le("Workbook")))
      extension = "xls";
    else if (holds(*directory, utf16le("PowerPoint Document")))
      extension = "ppt";
  }
  return estimated(extension, std::min(total * sector, window.available()));
}

Outcome carve_7z(CarveWindow& window) {
  const auto offset = window.u64_le(12);
  const auto size = window.u64_le(20);
  if (!offset || !size) return std::nullopt;
  const auto headers_end = checked_add(32, *offset);
  const auto end = headers_end ? checked_add(*headers_end, *size) : std::nullopt;
  if (!end) return std::nullopt;
  return exact("7z", *end);
}

Outcome carve_sqlite(CarveWindow& window) {
  const auto page = window.u16_be(16);
  const auto pages = window.u32_be(28);
  if (!page || !pages || *pages == 0) return std::nullopt;
  const std::uint64_t page_size = *page == 1 ? 65536 : *page;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return std::nullopt;
  return exact("db", page_size * *pages);
}

}  // namespace relvane::carve

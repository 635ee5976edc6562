// Carvers for PDF documents, OLE2 compound files (the older Office formats),
// 7z archives and SQLite databases. ZIP and the formats built on it are in
// carve_zip.cpp. An end is proven where parts of the file that point at each
// other agree: a PDF's cross-reference pointer, a compound file's allocation
// table, a 7z header's checksum, a database's header and its last page.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "carve/carvers.h"
#include "carve/structures.h"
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

std::string text_at(CarveWindow& window, std::uint64_t pos, std::uint64_t n) {
  const auto bytes = window.bytes_at(pos, n);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string();
}

// The number after the last "startxref" in the 1 KiB before the "%%EOF" at
// eof, when only blanks follow it there.
std::optional<std::uint64_t> startxref_before(CarveWindow& window, std::uint64_t eof) {
  const std::uint64_t from = eof > 1024 ? eof - 1024 : 0;
  const std::string text = text_at(window, from, eof - from);
  const auto keyword = text.rfind("startxref");
  if (keyword == std::string::npos) return std::nullopt;
  std::size_t i = keyword + 9;
  const auto value = pdf_number(text, i);
  while (i < text.size() && is_pdf_space(text[i])) ++i;
  if (!value || i != text.size()) return std::nullopt;
  return value;
}

// True when a cross-reference table ("xref") or a cross-reference stream
// (an object whose dictionary says /XRef) starts at x, before `before`.
bool xref_at(CarveWindow& window, std::uint64_t x, std::uint64_t before) {
  if (x >= before) return false;
  const std::string text = text_at(window, x, std::min<std::uint64_t>(1024, before - x));
  if (text.starts_with("xref")) return true;
  std::size_t i = 0;
  if (!is_digit(text.empty() ? ' ' : text[0]) || !pdf_number(text, i) || !pdf_number(text, i)) return false;
  while (i < text.size() && is_pdf_space(text[i])) ++i;
  return text.compare(i, 3, "obj") == 0 && text.find("/XRef", i) != std::string::npos;
}

// The /Prev of the trailer or cross-reference stream at x, before `before`.
std::optional<std::uint64_t> prev_of(CarveWindow& window, std::uint64_t x, std::uint64_t before) {
  const auto key = window.find(text_bytes("/Prev"), x, before);
  if (!key) return std::nullopt;
  const std::string text = text_at(window, *key + 5, std::min<std::uint64_t>(32, window.available() - *key - 5));
  std::size_t i = 0;
  return pdf_number(text, i);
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
  // The end is proven at a "%%EOF" whose startxref points at a
  // cross-reference section inside the file. A linearized file's first
  // marker points at 0 and the file goes on. An incremental update appends a
  // body and another marker; it belongs to the file only when its section
  // names an earlier one as /Prev (or is one of them).
  std::optional<std::uint64_t> first_end;  // after the first marker, as an estimate
  std::optional<std::uint64_t> end;
  std::vector<std::uint64_t> sections;
  std::uint64_t from = 8;
  std::uint64_t limit = kPdfLimit;
  while (const auto eof = window.find_shared(marker, from, limit)) {
    const std::uint64_t e = after_eof_marker(window, *eof);
    if (!first_end) first_end = e;
    const auto x = startxref_before(window, *eof);
    const bool points_inside = x && xref_at(window, *x, *eof);
    const auto known = [&](std::optional<std::uint64_t> at) {
      return at && std::find(sections.begin(), sections.end(), *at) != sections.end();
    };
    if (!end) {
      if (!points_inside && x != 0u) break;
    } else if (!points_inside || !(known(x) || known(prev_of(window, *x, *eof)))) {
      break;
    }
    if (points_inside) {
      end = e;
      sections.push_back(*x);
    }
    // Zeros or an unreadable tail up to the sector's end mean the file stops here.
    if (!sector_goes_on(window, e)) break;
    from = e;
    limit = end ? std::min(e + kPdfUpdateReach, kPdfLimit) : kPdfLimit;
  }
  if (end) return proven("pdf", *end);
  if (first_end) return estimated("pdf", *first_end);
  return std::nullopt;
}

namespace {

// The sector count of a compound file whose allocation table proves it: every
// table sector is listed in the header and marks itself as one in the table,
// and the directory starts with the root entry. The count is the header plus
// the sectors up to the last one in use; nothing when the table does not
// hold together.
std::optional<std::uint64_t> ole_proven_sectors(CarveWindow& window, std::span<const std::byte> header,
                                                std::uint64_t sector, std::uint32_t fat_sectors) {
  constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
  if (fat_sectors > kOleHeaderFatSlots) return std::nullopt;
  const std::uint64_t per_sector = sector / 4;
  std::vector<std::uint32_t> fat;
  fat.reserve(static_cast<std::size_t>(per_sector * fat_sectors));
  std::vector<std::uint32_t> listed;
  for (std::uint32_t i = 0; i < fat_sectors; ++i) {
    const std::uint32_t number = le32(header, 76 + 4 * i);
    const auto bytes = number < 0xFFFFFFFA ? window.bytes_at((std::uint64_t{number} + 1) * sector, sector)
                                           : std::nullopt;
    if (!bytes) return std::nullopt;
    listed.push_back(number);
    for (std::uint64_t k = 0; k < per_sector; ++k) fat.push_back(le32(*bytes, static_cast<std::size_t>(4 * k)));
  }
  for (const std::uint32_t number : listed)
    if (number >= fat.size() || fat[number] != kFatSector) return std::nullopt;
  std::uint64_t used = fat.size();
  while (used > 0 && fat[used - 1] == kOleFreeSector) --used;
  const std::uint64_t directory = le32(header, 48);
  const auto root = window.bytes_at((directory + 1) * sector, 128);
  if (used == 0 || directory >= used || !root || !holds(root->first(20), utf16le("Root Entry")) ||
      byte_at(*root, 66) != 5)
    return std::nullopt;
  return used + 1;
}

}  // namespace

Outcome carve_ole(CarveWindow& window) {
  const auto header_bytes = window.bytes_at(0, 512);
  if (!header_bytes) return std::nullopt;
  const std::vector<std::byte> header(header_bytes->begin(), header_bytes->end());
  const std::uint16_t shift = le16(header, 30);
  const std::uint32_t fat_sectors = le32(header, 44);
  if ((shift != 9 && shift != 12) || fat_sectors == 0 || fat_sectors > kOleMaxFatSectors) return std::nullopt;
  const std::uint64_t sector = std::uint64_t{1} << shift;
  const std::uint64_t entries_per_sector = sector / 4;
  const std::uint64_t described = entries_per_sector * fat_sectors;
  const std::uint64_t first_directory = le32(header, 48);
  const char* extension = "ole";
  if (const auto directory = window.bytes_at((first_directory + 1) * sector, 2048)) {
    if (holds(*directory, utf16le("WordDocument")))
      extension = "doc";
    else if (holds(*directory, utf16le("Workbook")))
      extension = "xls";
    else if (holds(*directory, utf16le("PowerPoint Document")))
      extension = "ppt";
  }
  if (const auto sectors = ole_proven_sectors(window, header, sector, fat_sectors);
      sectors && *sectors * sector <= window.available())
    return proven(extension, *sectors * sector);
  // Otherwise the size is estimated from the last table sector alone.
  std::uint64_t total = described + 1;  // in sectors, the header counted as one
  if (fat_sectors <= kOleHeaderFatSlots) {
    const std::uint32_t last_fat = le32(header, 76 + 4 * (fat_sectors - 1));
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
  return estimated(extension, std::min(total * sector, window.available()));
}

namespace {

// The CRC-32 of the n bytes at pos equals the 32-bit value at crc_at.
bool crc_holds(CarveWindow& window, std::uint64_t pos, std::uint64_t n, std::uint64_t crc_at) {
  const auto stored = window.u32_le(crc_at);
  const auto computed = window.crc32(pos, n);
  return stored && computed && *stored == *computed;
}

}  // namespace

Outcome carve_7z(CarveWindow& window) {
  // The start header's own checksum (over its 20 bytes at 12) must hold, or
  // this is no 7z header.
  if (!crc_holds(window, 12, 20, 8)) return std::nullopt;
  const auto offset = window.u64_le(12);
  const auto size = window.u64_le(20);
  if (!offset || !size) return std::nullopt;
  const auto headers_end = checked_add(32, *offset);
  const auto end = headers_end ? checked_add(*headers_end, *size) : std::nullopt;
  if (!end) return std::nullopt;
  // The end is proven when the header at the end is there and its checksum,
  // kept in the start header, holds.
  if (*size != 0 && crc_holds(window, *headers_end, *size, 28)) return proven("7z", *end);
  return from_header("7z", *end);
}

namespace {

// True when the page at pos looks like a page of the database: a b-tree page
// with a sound header, or an overflow or free-list page that starts with the
// number of another page of it (or 0).
bool sqlite_page_fits(CarveWindow& window, std::uint64_t pos, std::uint64_t page_size, std::uint64_t pages) {
  const auto head = window.bytes_at(pos, 8);
  if (!head) return false;
  const std::uint8_t type = byte_at(*head, 0);
  if (type == 2 || type == 5 || type == 10 || type == 13) {
    const std::uint16_t cells = be16(*head, 3);
    const std::uint32_t content = be16(*head, 5) == 0 ? 65536 : be16(*head, 5);
    return cells < page_size / 4 && content <= page_size && byte_at(*head, 7) <= 60;
  }
  return be32(*head, 0) <= pages;
}

}  // namespace

Outcome carve_sqlite(CarveWindow& window) {
  const auto header = window.bytes_at(0, 100);
  if (!header) return std::nullopt;
  const std::uint16_t page = be16(*header, 16);
  const std::uint32_t pages = be32(*header, 28);
  const std::uint32_t change_counter = be32(*header, 24);
  const std::uint32_t valid_for = be32(*header, 92);
  if (pages == 0) return std::nullopt;
  const std::uint64_t page_size = page == 1 ? 65536 : page;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return std::nullopt;
  const std::uint64_t end = page_size * pages;
  // The page count is valid only when the change counter matches the
  // version it was written with; the first page holds the schema's b-tree,
  // and the last page must look like a page.
  const auto schema = window.u8(100);
  const bool whole = change_counter == valid_for && schema && (*schema == 13 || *schema == 5) &&
                     (pages == 1 || sqlite_page_fits(window, end - page_size, page_size, pages));
  return whole ? proven("db", end) : from_header("db", end);
}

}  // namespace relvane::carve

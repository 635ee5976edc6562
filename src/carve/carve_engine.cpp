#include <array>
#include <cstring>
#include <string_view>

#include "carve/carve.h"
#include "carve/carvers.h"
#include "image/image_reader.h"

namespace relvane {

namespace {

using carve::Outcome;
using Head = std::span<const std::byte>;

bool starts_with(Head head, std::string_view text, std::size_t at = 0) {
  return head.size() >= at + text.size() && std::memcmp(head.data() + at, text.data(), text.size()) == 0;
}

std::uint8_t head_byte(Head head, std::size_t pos) { return std::to_integer<std::uint8_t>(head[pos]); }

struct SignatureRow {
  bool (*matches)(Head head);
  Outcome (*carver)(CarveWindow& window);
};

// Rows 1 to 4 are tried in this order; rows 5 to 14 begin with different
// bytes, so at most one of them matches; the transport stream comes last. The
// first row that matches decides: its carver's answer is the engine's.
constexpr std::array<SignatureRow, 15> kSignatures{{
    {[](Head h) { return starts_with(h, "GIF87a") || starts_with(h, "GIF89a"); }, carve::carve_gif},
    {[](Head h) { return starts_with(h, "\x89PNG\r\n\x1a\n"); }, carve::carve_png},
    {[](Head h) { return starts_with(h, "\xff\xd8\xff"); }, carve::carve_jpeg},
    {[](Head h) { return starts_with(h, "ftyp", 4); }, carve::carve_isobmff},
    {[](Head h) { return starts_with(h, "%PDF-"); }, carve::carve_pdf},
    {[](Head h) { return starts_with(h, "\x37\x7a\xbc\xaf\x27\x1c"); }, carve::carve_7z},
    {[](Head h) { return starts_with(h, "BM"); }, carve::carve_bmp},
    {[](Head h) { return starts_with(h, "FUJIFILM"); }, carve::carve_raf},
    {[](Head h) { return starts_with(h, "ID3"); }, carve::carve_mp3},
    {[](Head h) {
       return starts_with(h, std::string_view("II*\0", 4)) || starts_with(h, std::string_view("IIU\0", 4)) ||
              starts_with(h, "IIRO") || starts_with(h, "IIRS") || starts_with(h, std::string_view("MM\0*", 4));
     },
     carve::carve_tiff},
    {[](Head h) { return starts_with(h, "PK\x03\x04"); }, carve::carve_zip},
    {[](Head h) { return starts_with(h, "RIFF"); }, carve::carve_riff},
    {[](Head h) { return starts_with(h, std::string_view("SQLite format 3\0", 16)); }, carve::carve_sqlite},
    {[](Head h) { return starts_with(h, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"); }, carve::carve_ole},
    {[](Head h) {
       return h.size() >= 389 && head_byte(h, 4) == 0x47 && head_byte(h, 196) == 0x47 && head_byte(h, 388) == 0x47;
     },
     carve::carve_m2ts},
}};

// First bytes that can start a row other than those keyed at offset 4. Nearly
// every sector of a card is rejected by this and one more test.
constexpr std::array<bool, 256> kLeadBytes = [] {
  std::array<bool, 256> lead{};
  for (unsigned char c : std::string_view("G\x89\xff%\x37" "BFIMPRS\xd0")) lead[c] = true;
  return lead;
}();

}  // namespace

std::optional<CarveHit> identify_signature(const ByteSource& source, std::uint64_t offset, Head head) {
  if (head.size() < 32) return std::nullopt;
  if (!kLeadBytes[head_byte(head, 0)] && !starts_with(head, "ftyp", 4) && head_byte(head, 4) != 0x47)
    return std::nullopt;
  for (const auto& row : kSignatures) {
    if (!row.matches(head)) continue;
    CarveWindow window(source, offset);
    auto hit = row.carver(window);
    if (!hit || hit->length < 64 || hit->length > window.available()) return std::nullopt;
    return hit;
  }
  return std::nullopt;
}

std::optional<CarveHit> identify_signature(const ImageReader& reader, std::uint64_t offset, Head head) {
  return identify_signature(ImageSource(reader), offset, head);
}

}  // namespace relvane

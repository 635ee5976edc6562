#include "carve/formats.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "carve/carvers.h"
#include "carve/verifiers.h"

namespace relvane {

using namespace std::string_view_literals;

bool Signature::matches(std::span<const std::byte> head) const {
  const bool lead = std::any_of(any_of.begin(), any_of.end(), [&](std::string_view bytes) {
    return !bytes.empty() && head.size() >= at + bytes.size() &&
           std::memcmp(head.data() + at, bytes.data(), bytes.size()) == 0;
  });
  return lead && (also == nullptr || also(head));
}

namespace {

using F = Family;
using G = TypeGroup;

// An MPEG transport stream in 192-byte packets: a 4-byte time code, then the
// packet's sync byte 47, three times over in the sector.
bool three_packets(std::span<const std::byte> head) {
  return head.size() >= 389 && head[196] == std::byte{0x47} && head[388] == std::byte{0x47};
}

constexpr Signature kGif{0, {"GIF87a", "GIF89a"}};
constexpr Signature kPng{0, {"\x89PNG\r\n\x1a\n"}};
constexpr Signature kJpeg{0, {"\xff\xd8\xff"}};
constexpr Signature kIsoMedia{4, {"ftyp"}};
constexpr Signature kPdf{0, {"%PDF-"}};
constexpr Signature k7z{0, {"\x37\x7a\xbc\xaf\x27\x1c"}};
constexpr Signature kBmp{0, {"BM"}};
constexpr Signature kRaf{0, {"FUJIFILM"}};
constexpr Signature kMp3{0, {"ID3"}};
constexpr Signature kTiff{0, {"II*\0"sv, "IIU\0"sv, "IIRO", "IIRS", "MM\0*"sv}};
constexpr Signature kZip{0, {"PK\x03\x04"}};
constexpr Signature kRiff{0, {"RIFF"}};
constexpr Signature kSqlite{0, {"SQLite format 3\0"sv}};
constexpr Signature kOle{0, {"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"}};
constexpr Signature kTransport{4, {"\x47"}, three_packets};

constexpr FamilySet kPictures = families(F::Jpeg, F::Png, F::Gif, F::Bmp, F::Tiff);

// Signatures are tried in this order and the first that matches decides,
// whatever its carver answers: GIF, PNG, JPEG and ISO media first; then the
// formats that all begin with different bytes; the transport stream last,
// as its test looks at bytes inside the sector.
constexpr std::array kFormats = std::to_array<FileFormat>({
    // extension, group, family, signature, carver, verifier, may contain, previewable, short file whole
    {"gif", G::Photo, F::Gif, &kGif, carve::carve_gif, verify::verify_gif, 0, true, false},
    {"png", G::Photo, F::Png, &kPng, carve::carve_png, verify::verify_png, 0, true, false},
    // Thumbnails and previews inside APP segments.
    {"jpg", G::Photo, F::Jpeg, &kJpeg, carve::carve_jpeg, verify::verify_jpeg, families(F::Jpeg), true, false},
    {"jpeg", G::Photo, F::Jpeg, &kJpeg, carve::carve_jpeg, verify::verify_jpeg, families(F::Jpeg), true, false},
    // Frames of a motion-JPEG video, cover pictures, a raw's previews.
    {"mp4", G::Video, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"mov", G::Video, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"m4v", G::Video, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"m4a", G::Other, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"3gp", G::Video, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"heic", G::Photo, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"avif", G::Photo, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"cr3", G::Photo, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"heif", G::Photo, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"lrv", G::Video, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    {"insv", G::Video, F::IsoMedia, &kIsoMedia, carve::carve_isobmff, verify::verify_isobmff, kPictures, false, false},
    // Pictures stored as they are (DCTDecode streams).
    {"pdf", G::Other, F::Pdf, &kPdf, carve::carve_pdf, verify::verify_pdf, families(F::Jpeg), false, false},
    // An archive may store any file as it is.
    {"7z", G::Other, F::SevenZip, &k7z, carve::carve_7z, verify::verify_7z, kAnyFamily, false, false},
    {"bmp", G::Photo, F::Bmp, &kBmp, carve::carve_bmp, verify::verify_bmp, 0, true, false},
    {"raf", G::Photo, F::Raf, &kRaf, carve::carve_raf, verify::verify_raf, families(F::Jpeg, F::Tiff), false, false},
    // Cover pictures in the tag.
    {"mp3", G::Other, F::Mp3, &kMp3, carve::carve_mp3, verify::verify_mp3, families(F::Jpeg, F::Png), false, true},
    {"tif", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"cr2", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"nef", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"arw", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"dng", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"pef", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"srw", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"orf", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"rw2", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"tiff", G::Photo, F::Tiff, &kTiff, carve::carve_tiff, verify::verify_tiff, families(F::Jpeg, F::Tiff), false, false},
    {"zip", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    {"docx", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    {"xlsx", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    {"pptx", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    {"odt", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    {"ods", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    {"odp", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    {"epub", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    {"apk", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    {"jar", G::Other, F::Zip, &kZip, carve::carve_zip, verify::verify_zip, kAnyFamily, false, false},
    // Frames of a motion-JPEG video and the OpenDML chunks that continue it.
    {"avi", G::Video, F::Riff, &kRiff, carve::carve_riff, verify::verify_riff, families(F::Jpeg, F::Riff), false, false},
    {"wav", G::Other, F::Riff, &kRiff, carve::carve_riff, verify::verify_riff, 0, false, false},
    {"webp", G::Photo, F::Riff, &kRiff, carve::carve_riff, verify::verify_riff, 0, false, false},
    {"db", G::Other, F::Sqlite, &kSqlite, carve::carve_sqlite, verify::verify_sqlite, families(F::Jpeg, F::Png), false, false},
    // Pictures and embedded documents in streams.
    {"doc", G::Other, F::Ole, &kOle, carve::carve_ole, verify::verify_ole, kPictures | families(F::Zip), false, false},
    {"xls", G::Other, F::Ole, &kOle, carve::carve_ole, verify::verify_ole, kPictures | families(F::Zip), false, false},
    {"ppt", G::Other, F::Ole, &kOle, carve::carve_ole, verify::verify_ole, kPictures | families(F::Zip), false, false},
    {"ole", G::Other, F::Ole, &kOle, carve::carve_ole, verify::verify_ole, kPictures | families(F::Zip), false, false},
    {"mts", G::Video, F::TransportStream, &kTransport, carve::carve_m2ts, verify::verify_m2ts, 0, false, true},
    {"m2ts", G::Video, F::TransportStream, &kTransport, carve::carve_m2ts, verify::verify_m2ts, 0, false, true},
    // Named by file systems only.
    {"mkv", G::Video, F::None, nullptr, nullptr, nullptr, 0, false, false},
    {"wmv", G::Video, F::None, nullptr, nullptr, nullptr, 0, false, false},
});

constexpr bool is_lower_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    const FileFormat& f = kFormats[i];
    if (f.extension.size() < 2 || f.extension.size() > 4 || !is_lower_ascii(f.extension)) return false;
    if ((f.family == F::None) != (f.signature == nullptr)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kFormats[j].extension == f.extension) return false;
      // A family's rows are adjacent, so the engine tries each signature once.
      if (kFormats[j].family == f.family && f.family != F::None && kFormats[i - 1].family != f.family) return false;
    }
  }
  return true;
}
static_assert(table_is_sound(),
              "every extension once, 2 to 4 lower-case characters, a signature for every carved family, a "
              "family's rows adjacent");

}  // namespace

std::span<const FileFormat> file_formats() { return kFormats; }

const FileFormat* format_of_extension(std::string_view extension) {
  for (const FileFormat& f : kFormats)
    if (f.extension == extension) return &f;
  return nullptr;
}

const FileFormat* format_of_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 > 4) return nullptr;
  std::string extension(name.substr(dot + 1));
  // Only ASCII letters fold: a UTF-8 name must not change in its other bytes.
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return format_of_extension(extension);
}

TypeGroup type_group_of_name(std::string_view name) {
  const FileFormat* format = format_of_name(name);
  return format ? format->group : TypeGroup::Other;
}

}  // namespace relvane

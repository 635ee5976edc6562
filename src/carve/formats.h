// Every file format Relvane knows, in one table: the bytes a carved file
// starts with, its extension, its type group, the carver that finds its end,
// the verifier that judges a whole file's bytes, which other formats it may
// hold whole inside it, and whether the window can show its picture. The carving engine's signature order and lead bytes, the
// type groups of found files and the preview's list are all read from here.
//
//   if (const FileFormat* f = format_of_name("IMG_0001.JPG")) show(f->group);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "carve/verify.h"

namespace relvane {

class CarveWindow;
struct CarveHit;

enum class TypeGroup : std::uint8_t { Photo, Video, Other };

// Formats that share one signature and one carver. The order is the order in
// which signatures are tried.
enum class Family : std::uint8_t {
  None,  // known by name only, never carved
  Gif,
  Png,
  Jpeg,
  IsoMedia,
  Pdf,
  SevenZip,
  Bmp,
  Raf,
  Mp3,
  Tiff,
  Zip,
  Riff,
  Sqlite,
  Ole,
  TransportStream,
};

// A set of families, one bit each.
using FamilySet = std::uint32_t;
constexpr FamilySet family_bit(Family f) { return FamilySet{1} << static_cast<unsigned>(f); }
template <typename... F>
constexpr FamilySet families(F... f) {
  return (FamilySet{0} | ... | family_bit(f));
}
inline constexpr FamilySet kAnyFamily =
    ((FamilySet{1} << (static_cast<unsigned>(Family::TransportStream) + 1)) - 1) & ~family_bit(Family::None);

// The bytes that start a file: any one of the texts at offset `at` of the
// sector, and, when given, a further test of the whole sector.
struct Signature {
  std::uint8_t at = 0;
  std::array<std::string_view, 5> any_of{};
  bool (*also)(std::span<const std::byte> head) = nullptr;

  bool matches(std::span<const std::byte> head) const;
};

using Carver = std::optional<CarveHit> (*)(CarveWindow& window);

struct FileFormat {
  std::string_view extension;  // lower case, as carved or as file systems name it
  TypeGroup group;
  Family family;
  const Signature* signature;  // nullptr for a format known by name only
  Carver carver;               // reads the file's end; nullptr for a format known by name only
  Verifier verifier;           // judges a whole file's bytes; nullptr when none
  // Families whose starts inside a file of this format, once its end is
  // proven by its structure, are part of it (a thumbnail, a picture in a
  // document, a frame of a video).
  FamilySet may_contain;
  bool previewable;      // the window decodes its picture
  bool short_file_whole;  // its first part is a playable file of its own (frames, packets)
};

// Rows in the order their signatures are tried; rows of one family are
// adjacent and share signature and carver; names-only rows come last.
std::span<const FileFormat> file_formats();

// The row of a lower-case extension, or nullptr.
const FileFormat* format_of_extension(std::string_view extension);
// The row of a file name's extension (the text after its last "."), compared
// with ASCII letters folded to lower case; nullptr when none or unknown.
const FileFormat* format_of_name(std::string_view name);

// Photo, Video or Other by the file name's extension; Other when unknown.
TypeGroup type_group_of_name(std::string_view name);

}  // namespace relvane

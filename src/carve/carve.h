// The carving engine: recognises a file that no filesystem lists any more by
// its leading bytes and works out from the file's own structure where it ends.
// The deep scan offers it one sector start at a time with that sector's bytes:
//
//   if (auto hit = identify_signature(reader, offset, sector))
//     keep(offset, hit->extension, hit->length, hit->length_estimated);
//
// It reads the image only and keeps nothing from one candidate to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace relvane {

class ByteSource;
class ImageReader;

struct CarveHit {
  std::string extension;          // 2 to 4 lowercase ASCII characters
  std::uint64_t length = 0;       // bytes from the candidate offset to the file's end
  bool length_estimated = false;  // the end is a best estimate, not marked by the format
  friend bool operator==(const CarveHit&, const CarveHit&) = default;
};

// head: the bytes of the image at offset already read by the caller (the
// sector, 512 bytes); with fewer than 32 there is no answer. A hit is at
// least 64 bytes long and never runs past the end of the image.
std::optional<CarveHit> identify_signature(const ImageReader& reader, std::uint64_t offset,
                                           std::span<const std::byte> head);
std::optional<CarveHit> identify_signature(const ByteSource& source, std::uint64_t offset,
                                           std::span<const std::byte> head);

}  // namespace relvane

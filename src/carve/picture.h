// A JPEG's picture for the window's previews and thumbnails, decoded by
// libjpeg-turbo at a reduced scale (n/8 of each side down to 1/8, chosen so
// the result still covers the size asked for): a 61-megapixel photo shown 160
// pixels wide costs a small fraction of its full decode in time and memory.
// Also where camera raws keep the JPEG preview they embed.
//
//   auto picture = decode_jpeg_picture(bytes, 480);
//   if (!picture) say(picture.error());  // "the photo is too large to show"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "carve/verify.h"
#include "util/result.h"

namespace relvane {

struct DecodedPicture {
  int width = 0;  // as decoded, at the chosen scale
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
  int full_width = 0;  // as the file declares it
  int full_height = 0;
};

// Decoded pictures larger than this (after scaling) are refused.
inline constexpr std::uint64_t kMostDecodedPixels = 36'000'000;

// The picture at the smallest scale whose longer side still reaches
// `least_side` (full size when it is 0 or larger than the picture). Rows the
// data never reaches stay mid-grey. An error, as a sentence's end, when it
// cannot be shown ("the photo's header is damaged").
Result<DecodedPicture> decode_jpeg_picture(std::span<const std::uint8_t> data, int least_side);

// Where a camera raw keeps its largest embedded JPEG preview (TIFF-based
// raws through their directories' JPEG offsets, Fuji's RAF through its
// header): offset and length within the file, or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> raw_preview_jpeg(const FileBytes& bytes);

// Where a JPEG keeps the small thumbnail of its Exif block (offset and
// length within the file), or nothing. Only for showing something at once:
// it says nothing of the condition of the photo's own data.
std::optional<std::pair<std::uint64_t, std::uint64_t>> exif_thumbnail_jpeg(const FileBytes& bytes);

}  // namespace relvane

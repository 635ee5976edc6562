// libFuzzer target for what the window and the report read from a file's
// own bytes: the date taken, a movie's length and frame size, where a raw or
// an Exif block keeps its JPEG preview, and the reduced-scale JPEG decode.
// None may crash, hang, or point outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "carve/picture.h"
#include "carve/taken.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const relvane::MemoryBytes bytes(std::span(reinterpret_cast<const std::byte*>(data), size));
  (void)relvane::date_taken(bytes);
  (void)relvane::movie_facts(bytes);
  for (const auto& found : {relvane::raw_preview_jpeg(bytes), relvane::exif_thumbnail_jpeg(bytes)})
    if (found && (found->first > size || found->second > size - found->first)) std::abort();
  if (size <= 1024 * 1024) (void)relvane::decode_jpeg_picture(std::span(data, size), 160);
  return 0;
}

// libFuzzer target for the carving engine: the input is an image, offered at
// its first sectors as the deep scan would. Any input must be carved without
// crashing, hanging, or reading or reporting past the end of the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "carve/carve.h"
#include "carve/carve_window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data), size);
  const relvane::MemorySource source(image);
  for (std::size_t offset = 0; offset < size && offset <= 4096; offset += 512) {
    const auto head = image.subspan(offset, std::min<std::size_t>(512, size - offset));
    const auto hit = relvane::identify_signature(source, offset, head);
    if (hit && (hit->length < 64 || hit->length > size - offset)) std::abort();
  }
  return 0;
}

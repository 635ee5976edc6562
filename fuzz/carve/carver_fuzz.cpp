// libFuzzer target for one format carver, chosen by RELVANE_CARVER when
// building: the carver runs on the input as an image, whatever its first
// bytes, so every branch of its walk is reachable. It must not crash, hang,
// or read past the image; an exact end must lie inside the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "carve/carvers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const relvane::MemorySource source(std::span(reinterpret_cast<const std::byte*>(data), size));
  relvane::CarveWindow window(source, 0);
  const auto hit = relvane::carve::RELVANE_CARVER(window);
  if (hit && hit->end == relvane::CarveEnd::Estimated && hit->length > size) std::abort();
  return 0;
}

// libFuzzer target for the picture verifiers (GIF, BMP, TIFF, RAF): each
// judges the input as a whole file, whatever its first bytes. None may
// crash, hang, or read past the file, and a stop flag set beforehand must
// end each with NotChecked.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "carve/verifiers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const relvane::MemoryBytes bytes(std::span(reinterpret_cast<const std::byte*>(data), size));
  const std::atomic<bool> go{false};
  const std::atomic<bool> stop{true};
  for (const auto verifier : {relvane::verify::verify_gif, relvane::verify::verify_bmp, relvane::verify::verify_tiff,
                              relvane::verify::verify_raf}) {
    verifier(bytes, go);
    if (verifier(bytes, stop).outcome != relvane::VerifyOutcome::NotChecked) std::abort();
  }
  return 0;
}

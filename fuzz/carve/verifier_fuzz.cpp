// libFuzzer target for one format verifier, chosen by RELVANE_VERIFIER when
// building: the verifier judges the input as a whole file, whatever its
// first bytes. It must not crash, hang or leak, whatever the codecs beneath
// it make of the bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "carve/verifiers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::atomic<bool> stop{false};
  const relvane::MemoryBytes bytes(std::span(reinterpret_cast<const std::byte*>(data), size));
  (void)relvane::verify::RELVANE_VERIFIER(bytes, stop);
  return 0;
}

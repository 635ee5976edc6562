// libFuzzer target for one format verifier, chosen by RELVANE_VERIFIER when
// building: the verifier judges the input as a whole file, whatever its first
// bytes, so every branch of its walk is reachable. It must not crash, hang,
// allocate beyond what the input holds, or call a file damaged without
// saying why.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "carve/verifiers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const relvane::MemoryBytes bytes(std::span(reinterpret_cast<const std::byte*>(data), size));
  const std::atomic<bool> stop{false};
  const relvane::Verdict v = relvane::verify::RELVANE_VERIFIER(bytes, stop);
  if (v.outcome == relvane::VerifyOutcome::Damaged && v.reason.empty()) std::abort();
  return 0;
}

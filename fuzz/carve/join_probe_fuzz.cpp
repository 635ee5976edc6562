// libFuzzer target for the looks the piece search takes at a candidate's
// bytes: the JPEG probe, the JPEG marker look and the ISO media probe, each
// on the input as a whole file, whatever its first bytes. None may crash,
// hang or allocate beyond what the input holds, and a break is always said
// to lie inside the file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "carve/join_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const relvane::MemoryBytes bytes(std::span(reinterpret_cast<const std::byte*>(data), size));
  const std::atomic<bool> stop{false};
  for (const relvane::Probe p : {relvane::probe_jpeg(bytes, stop), relvane::probe_isobmff(bytes, stop)})
    if (p.outcome == relvane::ProbeOutcome::Broken && (p.at > size || p.through > size)) std::abort();
  (void)relvane::jpeg_shows_break(bytes, stop);
  return 0;
}

/*
 * Runs a format's verifier over a file's bytes when the format has one, serves bytes held in
 * memory through reads cut off at their end, and puts a verdict into words.
 */
#include "carve/verify.h"

#include <algorithm>
#include <cstring>

#include "carve/formats.h"

namespace relvane {

std::string verdict_text(const Verdict& verdict) {
  switch (verdict.outcome) {
    case VerifyOutcome::Verified:
      return "verified";
    case VerifyOutcome::Damaged:
      return "damaged: " + verdict.reason;
    // The reason is left out of the text here, unlike for damage.
    case VerifyOutcome::NotChecked:
      break;
  }
  return "not checked";
}

std::size_t MemoryBytes::read_at(std::uint64_t offset, std::span<std::byte> out) const {
  if (offset >= bytes_.size()) return 0;
  // Compared in 64 bits before narrowing; the test above keeps the subtraction from wrapping.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
  if (n == 0) return 0;  // an empty span may have no storage at all
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

Verdict verify_file(const FileFormat* format, const FileBytes& bytes, const std::atomic<bool>& stop) {
  if (format == nullptr || format->verifier == nullptr) return {};
  return format->verifier(bytes, stop);
}

}  // namespace relvane

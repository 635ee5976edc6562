// Reads a file's bytes for the structure verifiers, and their verdicts: small fields at any
// offset through one cached block, so that a walk along a file's structure
// costs one read of FileBytes per block (growing to 1 MiB while the walk
// goes forward), and larger pieces into a buffer of
// their own. A read that does not lie wholly inside the file gives nothing.
//
//   StructReader r(bytes);
//   if (auto box = r.at(p, 8)) size = be32(*box, 0);   // valid until the next read
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "carve/verify.h"
#include "util/bytes.h"
#include "util/text.h"  // count_text, for counts in reasons

namespace relvane::verify {

class StructReader {
 public:
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kSmall = 4096;

  explicit StructReader(const FileBytes& bytes) : bytes_(bytes), size_(bytes.size()) {}

  std::uint64_t size() const { return size_; }

  // The n bytes at pos, or nothing when they do not all lie inside the file.
  // The span stays valid until the next read.
  std::optional<std::span<const std::byte>> at(std::uint64_t pos, std::size_t n) {
    if (pos > size_ || size_ - pos < n) return std::nullopt;
    if (pos >= block_at_ && pos - block_at_ + n <= block_.size())
      return std::span<const std::byte>(block_).subspan(static_cast<std::size_t>(pos - block_at_), n);
    if (n > kBlock) {
      big_.resize(n);
      if (bytes_.read_at(pos, big_) != n) return std::nullopt;
      return std::span<const std::byte>(big_);
    }
    // A read just past the last block goes on in a block twice as large, up
    // to kBlock; a read elsewhere starts again with a small one, so that
    // scattered reads (entries pointing all over a file) stay cheap.
    const std::uint64_t last_end = block_at_ + block_.size();
    const bool onward = pos >= block_at_ && pos <= last_end + kSmall;
    next_ = onward ? std::min(next_ * 2, kBlock) : kSmall;
    block_at_ = pos;
    block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(next_, n), size_ - pos)));
    const std::size_t got = bytes_.read_at(pos, block_);
    block_.resize(got);
    if (got < n) return std::nullopt;
    return std::span<const std::byte>(block_).first(n);
  }

  // The bytes from pos to at most pos + n (fewer at the file's end).
  std::span<const std::byte> upto(std::uint64_t pos, std::size_t n) {
    if (pos >= size_) return {};
    const auto got = at(pos, static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos)));
    return got ? *got : std::span<const std::byte>{};
  }

  std::optional<std::uint32_t> be32_at(std::uint64_t pos) {
    const auto b = at(pos, 4);
    return b ? std::optional(be32(*b, 0)) : std::nullopt;
  }
  std::optional<std::uint32_t> le32_at(std::uint64_t pos) {
    const auto b = at(pos, 4);
    return b ? std::optional(le32(*b, 0)) : std::nullopt;
  }

 private:
  const FileBytes& bytes_;
  std::uint64_t size_;
  std::uint64_t block_at_ = 0;
  std::vector<std::byte> block_;
  std::vector<std::byte> big_;
  std::size_t next_ = kSmall;
};

// Verdicts, and how often long walks read the stop flag (in steps).
inline Verdict damaged(std::string reason) { return {VerifyOutcome::Damaged, std::move(reason)}; }
inline Verdict not_checked(std::string reason) { return {VerifyOutcome::NotChecked, std::move(reason)}; }
inline Verdict verified() { return {VerifyOutcome::Verified, {}}; }
inline Verdict stopped() { return not_checked("stopped"); }
inline bool stop_set(const std::atomic<bool>& stop) { return stop.load(std::memory_order_relaxed); }
inline constexpr std::uint64_t kStopEvery = 4096;

}  // namespace relvane::verify

#include "carve/carve_window.h"

#include <algorithm>
#include <cstring>

#include "image/image_reader.h"
#include "util/bytes.h"

namespace relvane {

namespace {

// Carvers read small fields and value lists; a request beyond this comes only
// from a hostile size and is treated as unreadable rather than allocated.
constexpr std::uint64_t kMaxRequest = 16u << 20;

}  // namespace

std::uint64_t ImageSource::length() const { return reader_.length(); }

std::size_t ImageSource::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  return reader_.read_at(offset, buffer);
}

std::size_t MemorySource::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes_.size() - offset, buffer.size()));
  std::memcpy(buffer.data(), bytes_.data() + offset, n);
  return n;
}

CarveWindow::CarveWindow(const ByteSource& source, std::uint64_t base)
    : source_(source), base_(base), available_(base < source.length() ? source.length() - base : 0) {}

bool CarveWindow::refill(std::uint64_t pos, std::uint64_t n) {
  const std::uint64_t size = std::min<std::uint64_t>(std::max<std::uint64_t>(n, kMinRead), available_ - pos);
  if (size > capacity_) {
    buffer_ = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(size));
    capacity_ = static_cast<std::size_t>(size);
  }
  buffer_start_ = pos;
  filled_ = source_.read_at(base_ + pos, std::span<std::byte>(buffer_.get(), static_cast<std::size_t>(size)));
  filled_ = std::min<std::size_t>(filled_, static_cast<std::size_t>(size));
  return filled_ >= n;
}

std::optional<std::span<const std::byte>> CarveWindow::bytes_at(std::uint64_t pos, std::uint64_t n) {
  const auto end = checked_add(pos, n);
  if (!end || *end > available_ || n > kMaxRequest) return std::nullopt;
  const bool inside = pos >= buffer_start_ && *end <= buffer_start_ + filled_;
  if (!inside && !refill(pos, n)) return std::nullopt;
  return std::span<const std::byte>(buffer_.get() + (pos - buffer_start_), static_cast<std::size_t>(n));
}

std::optional<std::uint8_t> CarveWindow::u8(std::uint64_t pos) {
  auto b = bytes_at(pos, 1);
  if (!b) return std::nullopt;
  return std::to_integer<std::uint8_t>((*b)[0]);
}

std::optional<std::uint16_t> CarveWindow::u16_le(std::uint64_t pos) {
  auto b = bytes_at(pos, 2);
  if (!b) return std::nullopt;
  return le16(*b, 0);
}

std::optional<std::uint16_t> CarveWindow::u16_be(std::uint64_t pos) {
  auto b = bytes_at(pos, 2);
  if (!b) return std::nullopt;
  return be16(*b, 0);
}

std::optional<std::uint32_t> CarveWindow::u32_le(std::uint64_t pos) {
  auto b = bytes_at(pos, 4);
  if (!b) return std::nullopt;
  return le32(*b, 0);
}

std::optional<std::uint32_t> CarveWindow::u32_be(std::uint64_t pos) {
  auto b = bytes_at(pos, 4);
  if (!b) return std::nullopt;
  return be32(*b, 0);
}

std::optional<std::uint64_t> CarveWindow::u64_le(std::uint64_t pos) {
  auto b = bytes_at(pos, 8);
  if (!b) return std::nullopt;
  return le64(*b, 0);
}

std::optional<std::uint64_t> CarveWindow::u64_be(std::uint64_t pos) {
  auto b = bytes_at(pos, 8);
  if (!b) return std::nullopt;
  return be64(*b, 0);
}

std::optional<std::uint64_t> CarveWindow::find_byte(std::uint8_t value, std::uint64_t from, std::uint64_t limit) {
  limit = std::min(limit, available_);
  std::uint64_t pos = from;
  while (pos < limit) {
    if (pos < buffer_start_ || pos >= buffer_start_ + filled_) {
      if (!refill(pos, 1)) return std::nullopt;
    }
    const std::uint64_t stop = std::min<std::uint64_t>(limit, buffer_start_ + filled_);
    const std::byte* first = buffer_.get() + (pos - buffer_start_);
    const auto* hit = static_cast<const std::byte*>(std::memchr(first, value, static_cast<std::size_t>(stop - pos)));
    if (hit) return pos + static_cast<std::uint64_t>(hit - first);
    pos = stop;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> CarveWindow::find(std::span<const std::byte> pattern, std::uint64_t from,
                                               std::uint64_t limit) {
  if (pattern.empty()) return std::nullopt;
  const auto lead = std::to_integer<std::uint8_t>(pattern[0]);
  while (auto p = find_byte(lead, from, limit)) {
    auto bytes = bytes_at(*p, pattern.size());
    // A pattern cut off by the end of the image cannot occur any later either.
    if (!bytes) return std::nullopt;
    if (std::equal(pattern.begin(), pattern.end(), bytes->begin())) return p;
    from = *p + 1;
  }
  return std::nullopt;
}

}  // namespace relvane

/*
 * Turns positions relative to a candidate into bounded reads and searches of the image, backed by
 * a cache and a search memory that outlive a single window. A window checks the range, adds its
 * base and asks CarveShared for the block; a range that crosses blocks goes straight to the
 * source. Searches walk block by block, and the shared ones pass through remembered, which scans
 * only what is not yet covered for that key. The slots and maps change on reads and have no lock,
 * so one CarveShared serves one thread at a time; only the stop flag is atomic.
 */
#include "carve/carve_window.h"

#include <algorithm>
#include <cstring>

#include "carve/crc32.h"
#include "image/image_reader.h"
#include "util/bytes.h"

namespace relvane {

namespace {

// Carvers read small fields and value lists; a request beyond this comes only
// from a hostile size and is treated as unreadable rather than allocated.
constexpr std::uint64_t kMaxRequest = 16u << 20;

// Remembered chain positions beyond this are dropped wholesale: a hostile
// image can make chains that never meet, and they must not fill memory.
constexpr std::size_t kMaxChainPositions = 1u << 20;

}  // namespace

std::uint64_t ImageSource::length() const { return reader_.length(); }

std::size_t ImageSource::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  return reader_.read_at(offset, buffer);
}

std::size_t MemorySource::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  // Must come before the subtraction, which is unsigned and would wrap. With 10 bytes held, offset
  // 8 and a buffer of 4 give 2 bytes, and offset 10 gives none.
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes_.size() - offset, buffer.size()));
  std::memcpy(buffer.data(), bytes_.data() + offset, n);
  return n;
}

// Source and flag are not owned and must outlive this object. The length is taken once, and the
// bounds of every window rest on that value.
CarveShared::CarveShared(const ByteSource& source, const std::atomic<bool>* stop)
    : source_(source), stop_(stop), length_(source.length()) {}

std::optional<std::span<const std::byte>> CarveShared::block(std::uint64_t index) {
  if (stopped()) return std::nullopt;
  Slot* slot = nullptr;
  for (Slot& s : slots_) {
    // An unfilled slot carries the all-ones index, which no byte offset divided by the block size
    // can reach, so it never matches.
    if (s.index == index) {
      s.used = ++clock_;
      return std::span<const std::byte>(s.bytes.get(), s.filled);
    }
    // Picks the least recently used slot to refill. Unfilled slots have used at 0 and so go first.
    if (!slot || s.used < slot->used) slot = &s;
  }
  const std::uint64_t start = index * kBlock;
  // Leaves before a slot is claimed, so a request past the end evicts nothing.
  if (start >= length_) return std::span<const std::byte>();
  if (!slot->bytes) slot->bytes = std::make_unique_for_overwrite<std::byte[]>(kBlock);
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length_ - start));
  slot->index = index;
  slot->used = ++clock_;
  // A short read is cached as it came: until the slot is reused, later calls get the same shorter
  // block with no new attempt.
  slot->filled = std::min(size, source_.read_at(start, std::span<std::byte>(slot->bytes.get(), size)));
  return std::span<const std::byte>(slot->bytes.get(), slot->filled);
}

// Spans that end exactly at base stay, since a search from there can still extend them. With base
// 400, a span [100, 900) that found 150 and 700 becomes [400, 900) with 700.
void CarveShared::advance(std::uint64_t base) {
  for (auto& [key, memo] : memos_) {
    auto& spans = memo.spans;
    while (!spans.empty() && spans.begin()->second.to < base) spans.erase(spans.begin());
    if (spans.empty() || spans.begin()->first >= base) continue;
    // Map keys cannot be changed in place, so the node is taken out, given its new key and put
    // back, which also avoids copying the matches.
    auto first = spans.extract(spans.begin());
    while (!first.mapped().found.empty() && first.mapped().found.front() < base) first.mapped().found.pop_front();
    first.key() = base;
    spans.insert(std::move(first));
  }
  if (chains_.size() > kMaxChainPositions) chains_.clear();
}

CarveWindow::CarveWindow(CarveShared& shared, std::uint64_t base)
    : shared_(&shared), base_(base), available_(base < shared.length() ? shared.length() - base : 0) {}

// The order of the members matters: own_ is declared before shared_ and available_, which are
// initialised from it.
CarveWindow::CarveWindow(const ByteSource& source, std::uint64_t base)
    : own_(std::make_unique<CarveShared>(source)),
      shared_(own_.get()),
      base_(base),
      available_(base < own_->length() ? own_->length() - base : 0) {}

std::optional<std::span<const std::byte>> CarveWindow::bytes_at(std::uint64_t pos, std::uint64_t n) {
  const auto end = checked_add(pos, n);
  // The size cap also keeps the sum of within and n below from overflowing.
  if (!end || *end > available_ || n > kMaxRequest) return std::nullopt;
  const std::uint64_t at = base_ + pos;
  const std::uint64_t index = at / CarveShared::kBlock;
  const std::size_t within = static_cast<std::size_t>(at % CarveShared::kBlock);
  // At absolute position 262140, 4 bytes still fit block 0, while 8 would end at 262148, past
  // 262144, and take the path across blocks.
  if (within + n <= CarveShared::kBlock) {
    const auto block = shared_->block(index);
    if (!block || block->size() < within + n) return std::nullopt;
    return block->subspan(within, static_cast<std::size_t>(n));
  }
  // Across blocks: read straight from the image.
  if (shared_->stopped()) return std::nullopt;
  // The buffer is reused, so a span returned from an earlier read across blocks dies here.
  scratch_.resize(static_cast<std::size_t>(n));
  if (shared_->source().read_at(at, scratch_) < n) return std::nullopt;
  return std::span<const std::byte>(scratch_);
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
    const std::uint64_t at = base_ + pos;
    const auto block = shared_->block(at / CarveShared::kBlock);
    const std::size_t within = static_cast<std::size_t>(at % CarveShared::kBlock);
    // A block that came back short ends the search, so nothing after an unreadable gap is looked
    // at.
    if (!block || block->size() <= within) return std::nullopt;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - pos, block->size() - within));
    const std::byte* first = block->data() + within;
    if (const auto* hit = static_cast<const std::byte*>(std::memchr(first, value, n)))
      return pos + static_cast<std::uint64_t>(hit - first);
    pos += n;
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
    // Moves on by one byte, not by the pattern's length, so overlapping starts are tried: AAB in
    // AAAB fails at 0 and matches at 1.
    from = *p + 1;
  }
  return std::nullopt;
}

// Searches [from, limit) with scan(from, limit), relative positions, through
// the memo kept under key in absolute positions: what is known already is
// answered without reading, and only the rest is scanned.
template <typename Scan>
std::optional<std::uint64_t> CarveWindow::remembered(const std::string& key, std::uint64_t from,
                                                     std::uint64_t limit, Scan&& scan) {
  limit = std::min(limit, available_);
  if (from >= limit) return std::nullopt;
  const std::uint64_t from_at = base_ + from;
  const std::uint64_t limit_at = base_ + limit;
  auto& spans = shared_->memo(key).spans;
  // The span before the first one that starts after from_at is the only one that can cover or
  // touch it. If [100, 500) was searched without a match, a search from 300 to 900 reads only from
  // 500 on.
  auto span = spans.upper_bound(from_at);
  if (span != spans.begin() && std::prev(span)->second.to >= from_at)
    --span;
  else
    span = spans.emplace_hint(span, from_at, CarveShared::Memo::Span{from_at, {}});
  while (true) {
    auto& found = span->second.found;
    // Matches are stored in ascending order because each scan resumes behind the last one, so the
    // first at or after from_at is the answer, even when it lies beyond the limit and means
    // nothing is found.
    if (const auto known = std::lower_bound(found.begin(), found.end(), from_at); known != found.end())
      return *known < limit_at ? std::optional(*known - base_) : std::nullopt;
    if (span->second.to >= limit_at) return std::nullopt;
    const auto next = std::next(span);
    // Stops at the next span, whose contents are known. The limit bounds where a match starts, not
    // where it ends, so one that straddles the border is still found.
    const std::uint64_t until = next != spans.end() ? std::min(next->first, limit_at) : limit_at;
    if (span->second.to < until) {
      const auto hit = scan(span->second.to - base_, until - base_);
      // A search cut short by the stop flag teaches nothing.
      if (shared_->stopped()) return std::nullopt;
      if (hit) {
        found.push_back(base_ + *hit);
        // Coverage ends just behind the match, as nothing later was read. A hit at 700 leaves the
        // span ending at 701, and the next search resumes there.
        span->second.to = base_ + *hit + 1;
        return hit;
      }
      span->second.to = until;
    }
    if (next == spans.end() || span->second.to < next->first) continue;
    // The search reached the next span: the two become one.
    span->second.to = std::max(span->second.to, next->second.to);
    found.insert(found.end(), next->second.found.begin(), next->second.found.end());
    spans.erase(next);
  }
}

std::optional<std::uint64_t> CarveWindow::find_shared(std::span<const std::byte> pattern, std::uint64_t from,
                                                      std::uint64_t limit) {
  // Built with an explicit size, so zero bytes in a pattern stay part of the key.
  const std::string key(reinterpret_cast<const char*>(pattern.data()), pattern.size());
  return remembered(key, from, limit, [&](std::uint64_t f, std::uint64_t l) { return find(pattern, f, l); });
}

std::optional<std::uint64_t> CarveWindow::scan_jpeg_marker(std::uint64_t from, std::uint64_t limit) {
  while (auto x = find_byte(0xFF, from, limit)) {
    // May read at or past limit, so a marker whose FF is the last byte before it is still
    // recognised. In FF 00 FF FF D9 the scan skips to 2, then to 3, and returns 3.
    const auto next = u8(*x + 1);
    if (!next) return std::nullopt;
    if (*next == 0x00 || (*next >= 0xD0 && *next <= 0xD7))
      from = *x + 2;  // a stuffed byte or a restart marker
    else if (*next == 0xFF)
      from = *x + 1;  // a fill byte before a marker
    else
      return x;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> CarveWindow::find_jpeg_marker(std::uint64_t from, std::uint64_t limit) {
  // Lives in the same map as the raw patterns of find_shared, so it must not equal any pattern
  // searched there.
  static const std::string kKey("jpeg marker after entropy-coded data");
  return remembered(kKey, from, limit,
                    [&](std::uint64_t f, std::uint64_t l) { return scan_jpeg_marker(f, l); });
}

// Works block by block with a running value, so the request cap of bytes_at does not apply. Zero
// bytes give 0.
std::optional<std::uint32_t> CarveWindow::crc32(std::uint64_t pos, std::uint64_t n) {
  const auto end = checked_add(pos, n);
  if (!end || *end > available_) return std::nullopt;
  std::uint32_t crc = 0;
  while (pos < *end) {
    const std::uint64_t at = base_ + pos;
    const auto block = shared_->block(at / CarveShared::kBlock);
    const std::size_t within = static_cast<std::size_t>(at % CarveShared::kBlock);
    // A block that came back short gives nothing rather than the checksum of a part.
    if (!block || block->size() <= within) return std::nullopt;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(*end - pos, block->size() - within));
    crc = carve::crc32_update(crc, block->subspan(within, piece));
    pos += piece;
  }
  return crc;
}

}  // namespace relvane

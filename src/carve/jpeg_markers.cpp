// The look at a JPEG's markers, without decoding, that tells whether foreign
// bytes may lie inside it (join_probe.h).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "carve/join_probe.h"

namespace relvane {

namespace {

// Entropy-coded data never holds long runs of one byte (zeros, erased
// flash) or of bytes below 0x80 (text): photos show runs of a few bytes
// (at most 3 and 19 in the test photos). Runs are counted a word at a time,
// so a run may count up to 7 bytes short.
constexpr unsigned kMostSame = 32;
constexpr unsigned kMostLow = 256;
// Reads start small (most files tried are turned away by their first
// bytes) and grow to kPiece while the walk goes on.
constexpr std::size_t kFirstPiece = 16 * 1024;
constexpr std::size_t kPiece = 1 << 20;

// The file's bytes read forward in pieces.
class Forward {
 public:
  explicit Forward(const FileBytes& bytes) : bytes_(bytes), size_(bytes.size()) {}

  std::uint64_t size() const { return size_; }

  // The byte at pos, or nothing past the end. pos only grows, but for
  // the few bytes of a marker just read.
  std::optional<std::uint8_t> at(std::uint64_t pos) {
    if (pos >= size_) return std::nullopt;
    if (!within(pos) && !fill(pos)) return std::nullopt;
    return std::to_integer<std::uint8_t>(piece_[static_cast<std::size_t>(pos - from_)]);
  }

  // The first FF byte at or after pos, or the file's size when none; runs
  // counts the runs of equal and of low bytes on the way, and a run that
  // entropy-coded data cannot hold ends the walk there too.
  struct Runs {
    unsigned same = 0;
    unsigned low = 0;
    int last = -1;
    bool foreign = false;
  };
  std::uint64_t next_ff(std::uint64_t pos, Runs& runs, const std::atomic<bool>& stop) {
    while (pos < size_) {
      if (!within(pos)) {
        if (stop.load(std::memory_order_relaxed) || !fill(pos)) return size_;
      }
      const auto* data = reinterpret_cast<const std::uint8_t*>(piece_.data());
      std::size_t i = static_cast<std::size_t>(pos - from_);
      // Eight bytes at a time while none is FF.
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
      for (; i + 8 <= length_; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        if (((~w - kOnes) & w & kHighs) != 0) break;  // an FF byte: ~w holds a zero byte
        runs.low = (w & kHighs) == 0 ? runs.low + 8 : 0;
        const std::uint64_t first = w & 0xff;
        runs.same = w == first * kOnes && static_cast<int>(first) == runs.last ? runs.same + 8 : 0;
        runs.last = static_cast<int>(data[i + 7]);
        if (runs.same >= kMostSame || runs.low >= kMostLow) {
          runs.foreign = true;
          return from_ + i;
        }
      }
      for (; i < length_; ++i) {
        const std::uint8_t c = data[i];
        if (c == 0xff) return from_ + i;
        runs.same = c == runs.last ? runs.same + 1 : 1;
        runs.low = c < 0x80 ? runs.low + 1 : 0;
        runs.last = c;
        if (runs.same >= kMostSame || runs.low >= kMostLow) {
          runs.foreign = true;
          return from_ + i;
        }
      }
      pos = from_ + length_;
    }
    return size_;
  }

 private:
  bool within(std::uint64_t pos) const { return pos >= from_ && pos - from_ < length_; }

  bool fill(std::uint64_t pos) {
    const std::size_t want = piece_.empty() ? kFirstPiece : std::min(piece_.size() * 2, kPiece);
    piece_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ - pos)));
    from_ = pos;
    length_ = bytes_.read_at(pos, piece_);
    return length_ != 0;
  }

  const FileBytes& bytes_;
  std::uint64_t size_;
  std::vector<std::byte> piece_;
  std::uint64_t from_ = 0;
  std::size_t length_ = 0;
};

bool is_restart(std::uint8_t m) { return m >= 0xd0 && m <= 0xd7; }

// Marker segments that may stand between the scans of a picture.
bool between_scans(std::uint8_t m) { return m == 0xc4 || m == 0xda || m == 0xdb || m == 0xdd; }

}  // namespace

bool jpeg_shows_break(const FileBytes& bytes, const std::atomic<bool>& stop) {
  Forward r(bytes);
  if (r.at(0) != 0xff || r.at(1) != 0xd8) return true;
  std::uint64_t pos = 2;
  bool in_scan = false;  // past a scan header, in its entropy-coded data
  bool scanned = false;  // a scan was read: its end marker may follow
  unsigned restart = 0;  // the restart marker due next
  Forward::Runs runs;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return true;
    if (!in_scan) {
      // A marker segment: FF (fill bytes), its code, its length.
      if (r.at(pos) != 0xff) return true;
      auto code = r.at(pos + 1);
      while (code == 0xff) {
        if ((++pos & 0xffff) == 0 && stop.load(std::memory_order_relaxed)) return true;
        code = r.at(pos + 1);
      }
      if (!code) return true;
      if (*code == 0xd9) {
        if (!scanned) return true;
        pos += 2;
        // A picture stored after this one (a Multi-Picture Format preview)
        // starts right after its end; anything else is foreign.
        if (pos == r.size()) return false;
        if (r.at(pos) != 0xff || r.at(pos + 1) != 0xd8) return true;
        pos += 2;
        scanned = false;
        continue;
      }
      if (*code == 0xd8 || *code == 0x00 || is_restart(*code)) return true;
      const auto high = r.at(pos + 2), low = r.at(pos + 3);
      if (!high || !low) return true;
      const std::uint64_t length = (std::uint64_t{*high} << 8) | *low;
      if (length < 2) return true;
      const bool scan = *code == 0xda;
      pos += 2 + length;
      if (scan) {
        in_scan = scanned = true;
        restart = 0;
        runs = {};
      }
      continue;
    }
    const std::uint64_t ff = r.next_ff(pos, runs, stop);
    if (runs.foreign || ff + 1 >= r.size()) return true;
    const auto code = r.at(ff + 1);
    if (!code) return true;
    runs = {};
    if (*code == 0x00) {
      pos = ff + 2;
    } else if (*code == 0xff) {
      pos = ff + 1;
    } else if (is_restart(*code)) {
      if (*code - 0xd0u != restart) return true;
      restart = (restart + 1) & 7;
      pos = ff + 2;
    } else if (*code == 0xd9 || between_scans(*code)) {
      in_scan = false;
      pos = ff;
    } else {
      return true;
    }
  }
}

}  // namespace relvane

// The bounded read window every format carver reads through. A window is made
// for one candidate offset (its base) and serves byte ranges relative to it,
// never at or beyond the end of the image. Reads go through blocks of 256 KiB
// kept by the carving state that all windows of one scan share, so
// structure walks cost one image read per block, and neighbouring candidates
// read nothing again.
//
//   CarveWindow window(source, offset);
//   if (auto b = window.bytes_at(0, 16)) parse(*b);   // valid until the next read
//
// The shared state also remembers what searches for end markers found, so
// that a flood of starts that all look for the same marker costs one search,
// and it carries the stop flag: once it is set, every read fails.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace relvane {

class ImageReader;

// Positioned reads of an image. The scan reads the image file; tests and
// fuzzers read bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t length() const = 0;
  // Fills buffer from offset on and returns how many bytes really came.
  virtual std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const = 0;
};

class ImageSource final : public ByteSource {
 public:
  explicit ImageSource(const ImageReader& reader) : reader_(reader) {}
  std::uint64_t length() const override;
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const override;

 private:
  const ImageReader& reader_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t length() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const override;

 private:
  std::span<const std::byte> bytes_;
};

// What the windows of one scan share: the image, the stop flag, the cached
// blocks and what earlier searches learnt. Positions here are absolute.
class CarveShared {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  explicit CarveShared(const ByteSource& source, const std::atomic<bool>* stop = nullptr);
  CarveShared(const CarveShared&) = delete;
  CarveShared& operator=(const CarveShared&) = delete;

  const ByteSource& source() const { return source_; }
  std::uint64_t length() const { return length_; }
  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  // The bytes of block `index` that could be read (fewer at the image's
  // end or after a failed read); nothing once the stop flag is set.
  std::optional<std::span<const std::byte>> block(std::uint64_t index);

  // What searches shared by every window (CarveWindow::find_shared) learnt
  // about the matches of one pattern, kept under the pattern's name: spans
  // of the image searched, each with every match that starts inside it.
  struct Memo {
    struct Span {
      std::uint64_t to = 0;             // the span is [its key, to)
      std::deque<std::uint64_t> found;  // ascending
    };
    std::map<std::uint64_t, Span> spans;  // by where they start; disjoint
  };
  Memo& memo(const std::string& key) { return memos_[key]; }

  // Where walks along a chain (GIF sub-blocks) from a remembered position
  // ended: at `at`, how as said by `how`.
  struct ChainEnd {
    enum How : std::uint8_t { Ended, Unreadable, PastLimit } how = Ended;
    std::uint64_t at = 0;
  };
  std::unordered_map<std::uint64_t, ChainEnd>& chains() { return chains_; }

  // Forgets what only candidates before `base` could use.
  void advance(std::uint64_t base);

 private:
  struct Slot {
    std::uint64_t index = ~std::uint64_t{0};
    std::size_t filled = 0;
    std::uint64_t used = 0;
    std::unique_ptr<std::byte[]> bytes;
  };

  const ByteSource& source_;
  const std::atomic<bool>* stop_;
  std::uint64_t length_;
  std::array<Slot, 8> slots_;
  std::uint64_t clock_ = 0;
  std::unordered_map<std::string, Memo> memos_;
  std::unordered_map<std::uint64_t, ChainEnd> chains_;
};

class CarveWindow {
 public:
  static constexpr std::size_t kMinRead = CarveShared::kBlock;

  CarveWindow(CarveShared& shared, std::uint64_t base);
  // A window with state of its own, for a single carve.
  CarveWindow(const ByteSource& source, std::uint64_t base);
  CarveWindow(const CarveWindow&) = delete;
  CarveWindow& operator=(const CarveWindow&) = delete;

  // Bytes from base to the end of the image (0 when base is at or past it).
  std::uint64_t available() const { return available_; }
  std::uint64_t base() const { return base_; }
  CarveShared& shared() { return *shared_; }
  bool stopped() const { return shared_->stopped(); }

  // The n bytes at pos, or nothing when they do not all lie before
  // available(). The span stays valid until the next read of the window.
  std::optional<std::span<const std::byte>> bytes_at(std::uint64_t pos, std::uint64_t n);
  std::optional<std::uint8_t> u8(std::uint64_t pos);
  std::optional<std::uint16_t> u16_le(std::uint64_t pos);
  std::optional<std::uint16_t> u16_be(std::uint64_t pos);
  std::optional<std::uint32_t> u32_le(std::uint64_t pos);
  std::optional<std::uint32_t> u32_be(std::uint64_t pos);
  std::optional<std::uint64_t> u64_le(std::uint64_t pos);
  std::optional<std::uint64_t> u64_be(std::uint64_t pos);

  // The first p in [from, min(limit, available())) where pattern starts (the
  // pattern may run up to available()), or nothing.
  std::optional<std::uint64_t> find(std::span<const std::byte> pattern, std::uint64_t from,
                                    std::uint64_t limit);
  std::optional<std::uint64_t> find_byte(std::uint8_t value, std::uint64_t from, std::uint64_t limit);
  // As find, for the end markers that many candidates look for: what one
  // search learns serves the windows of later candidates.
  std::optional<std::uint64_t> find_shared(std::span<const std::byte> pattern, std::uint64_t from,
                                           std::uint64_t limit);
  // The first FF in [from, limit) that starts a JPEG marker, rather than a
  // stuffed byte (FF 00), a restart marker (FF D0 to D7) or a fill byte
  // followed by another FF: where entropy-coded data ends. Shared like
  // find_shared.
  std::optional<std::uint64_t> find_jpeg_marker(std::uint64_t from, std::uint64_t limit);

  // The CRC-32 (PNG, ZIP, 7z) of the n bytes at pos, or nothing when they
  // cannot all be read.
  std::optional<std::uint32_t> crc32(std::uint64_t pos, std::uint64_t n);

 private:
  template <typename Scan>
  std::optional<std::uint64_t> remembered(const std::string& key, std::uint64_t from, std::uint64_t limit,
                                          Scan&& scan);
  std::optional<std::uint64_t> scan_jpeg_marker(std::uint64_t from, std::uint64_t limit);

  std::unique_ptr<CarveShared> own_;
  CarveShared* shared_;
  std::uint64_t base_ = 0;
  std::uint64_t available_ = 0;
  std::vector<std::byte> scratch_;  // for reads that span blocks
};

}  // namespace relvane

// The bounded read window every format carver reads through. A window is made
// for one candidate offset (its base) and serves byte ranges relative to it,
// never at or beyond the end of the image. Reads go through a buffer of at
// least 256 KiB, so structure walks cost one image read per buffer.
//
//   CarveWindow window(source, offset);
//   if (auto b = window.bytes_at(0, 16)) parse(*b);   // valid until the next read
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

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

class CarveWindow {
 public:
  static constexpr std::size_t kMinRead = 256 * 1024;

  CarveWindow(const ByteSource& source, std::uint64_t base);
  CarveWindow(const CarveWindow&) = delete;
  CarveWindow& operator=(const CarveWindow&) = delete;

  // Bytes from base to the end of the image (0 when base is at or past it).
  std::uint64_t available() const { return available_; }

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

 private:
  bool refill(std::uint64_t pos, std::uint64_t n);

  const ByteSource& source_;
  std::uint64_t base_ = 0;
  std::uint64_t available_ = 0;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;          // bytes of the buffer really read
  std::uint64_t buffer_start_ = 0;  // relative to base
};

}  // namespace relvane

// Buffers for card reads. A device opened for unbuffered reads (O_DIRECT on
// Linux, a raw disk on Windows) needs the buffer aligned to its sector size;
// a page-aligned buffer suits every sector size in use, so every buffer
// handed to CardSource::read_at comes from here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

namespace relvane {

inline constexpr std::size_t kReadBufferAlignment = 4096;

// A zero-filled, page-aligned byte buffer of a fixed size.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size)
      : data_(static_cast<std::byte*>(::operator new(size == 0 ? 1 : size, std::align_val_t{kReadBufferAlignment}))),
        size_(size) {
    std::fill(data_.get(), data_.get() + size_, std::byte{0});
  }

  std::byte* data() { return data_.get(); }
  const std::byte* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{kReadBufferAlignment}); }
  };
  std::unique_ptr<std::byte, Free> data_;
  std::size_t size_;
};

}  // namespace relvane

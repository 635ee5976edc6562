// The deep scan's one pass over the image: 4 MiB positioned reads into one
// reused buffer, each whole 512-byte sector shown in order to the caller,
// which looks for lost-folder starts and (through the carving engine) for
// file signatures. Every byte of the image is read exactly once; the stop
// flag is looked at before each chunk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image/image_reader.h"

namespace relvane {

inline constexpr std::size_t kDeepChunkBytes = 0x400000;
inline constexpr std::size_t kDeepSectorBytes = 512;

// The chunk a sector came from, for a caller that wants to look past the
// sector without reading the image again: its image offset and the whole
// sectors read.
struct DeepChunk {
  std::uint64_t offset = 0;
  std::span<const std::byte> bytes;
};

// Calls before_chunk(offset) before reading each chunk, then
// each_sector(offset, sector, chunk) for every whole sector of it. A partial
// sector at the end of the image is never shown. Returns false when the stop
// flag ended the pass early.
template <typename BeforeChunk, typename EachSector>
bool for_each_sector(const ImageReader& reader, const std::atomic<bool>& stop, BeforeChunk&& before_chunk,
                     EachSector&& each_sector) {
  std::vector<std::byte> buffer(kDeepChunkBytes);
  const std::uint64_t length = reader.length();
  for (std::uint64_t d = 0; d < length; d += kDeepChunkBytes) {
    if (stop.load(std::memory_order_relaxed)) return false;
    before_chunk(d);
    const std::size_t n = reader.read_at(d, buffer);
    const DeepChunk chunk{d, std::span<const std::byte>(buffer).first(n - n % kDeepSectorBytes)};
    for (std::size_t pos = 0; pos < chunk.bytes.size(); pos += kDeepSectorBytes)
      each_sector(d + pos, chunk.bytes.subspan(pos, kDeepSectorBytes), chunk);
  }
  return true;
}

}  // namespace relvane

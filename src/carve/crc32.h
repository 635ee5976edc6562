// CRC-32 as PNG, ZIP and 7z use it (ISO 3309, reflected polynomial
// EDB88320), fed in pieces:
//
//   std::uint32_t crc = crc32_update(0, first);  crc = crc32_update(crc, rest);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace relvane::carve {

// The CRC of the bytes seen so far (0 before any) extended by `bytes`.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> bytes);

}  // namespace relvane::carve

#include "carve/crc32.h"

#include <array>

namespace relvane::carve {

namespace {

// Eight tables, so that eight bytes are folded in per step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr Tables kTables = make_tables();

std::uint32_t byte_of(const std::byte* p, std::size_t i) { return std::to_integer<std::uint32_t>(p[i]); }

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> bytes) {
  std::uint32_t c = ~crc;
  const std::byte* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    const std::uint32_t lo = c ^ (byte_of(p, 0) | byte_of(p, 1) << 8 | byte_of(p, 2) << 16 | byte_of(p, 3) << 24);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
        kTables[3][byte_of(p, 4)] ^ kTables[2][byte_of(p, 5)] ^ kTables[1][byte_of(p, 6)] ^ kTables[0][byte_of(p, 7)];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = kTables[0][(c ^ byte_of(p++, 0)) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace relvane::carve

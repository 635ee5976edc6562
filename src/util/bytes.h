// Little-endian field reads for parsers of on-disk structures. Parsers take
// spans of bytes; every read is bounds-checked.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace relvane {

template <typename T>
constexpr T load_le(std::span<const std::byte> bytes, std::size_t pos) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | (static_cast<T>(std::to_integer<std::uint8_t>(bytes[pos + i])) << (8 * i)));
  return value;
}

// A position whose bytes do not all lie in the buffer is a programming error.
inline std::uint16_t le16(std::span<const std::byte> bytes, std::size_t pos) {
  assert(pos <= bytes.size() && bytes.size() - pos >= 2);
  return load_le<std::uint16_t>(bytes, pos);
}
inline std::uint32_t le32(std::span<const std::byte> bytes, std::size_t pos) {
  assert(pos <= bytes.size() && bytes.size() - pos >= 4);
  return load_le<std::uint32_t>(bytes, pos);
}
inline std::uint64_t le64(std::span<const std::byte> bytes, std::size_t pos) {
  assert(pos <= bytes.size() && bytes.size() - pos >= 8);
  return load_le<std::uint64_t>(bytes, pos);
}

// For data whose length is not known to suffice: nothing when out of bounds.
template <typename T>
std::optional<T> try_le(std::span<const std::byte> bytes, std::size_t pos) {
  if (pos > bytes.size() || bytes.size() - pos < sizeof(T)) return std::nullopt;
  return load_le<T>(bytes, pos);
}

inline std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t pos) {
  assert(pos < bytes.size());
  return std::to_integer<std::uint8_t>(bytes[pos]);
}

// Overflow-checked arithmetic for positions computed from on-disk values.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace relvane

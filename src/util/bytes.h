// Little- and big-endian field reads for parsers of on-disk structures and
// carved formats. Parsers take spans of bytes; every read is bounds-checked, in release builds too: a
// position whose bytes do not all lie in the buffer throws std::out_of_range
// instead of reading past the buffer. Callers check lengths first, so a throw
// means a bug, which the fuzz targets then report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

namespace relvane {

// True when the sizeof(T) bytes at pos all lie in the buffer.
template <typename T>
constexpr bool fits(std::span<const std::byte> bytes, std::size_t pos) {
  return pos <= bytes.size() && bytes.size() - pos >= sizeof(T);
}

template <typename T>
constexpr T load_le(std::span<const std::byte> bytes, std::size_t pos) {
  if (!fits<T>(bytes, pos)) throw std::out_of_range("on-disk field read past the end of its buffer");
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | (static_cast<T>(std::to_integer<std::uint8_t>(bytes[pos + i])) << (8 * i)));
  return value;
}

inline std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t pos) { return load_le<std::uint8_t>(bytes, pos); }
inline std::uint16_t le16(std::span<const std::byte> bytes, std::size_t pos) { return load_le<std::uint16_t>(bytes, pos); }
inline std::uint32_t le32(std::span<const std::byte> bytes, std::size_t pos) { return load_le<std::uint32_t>(bytes, pos); }
inline std::uint64_t le64(std::span<const std::byte> bytes, std::size_t pos) { return load_le<std::uint64_t>(bytes, pos); }

template <typename T>
constexpr T load_be(std::span<const std::byte> bytes, std::size_t pos) {
  if (!fits<T>(bytes, pos)) throw std::out_of_range("on-disk field read past the end of its buffer");
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>((value << 8) | static_cast<T>(std::to_integer<std::uint8_t>(bytes[pos + i])));
  return value;
}

inline std::uint16_t be16(std::span<const std::byte> bytes, std::size_t pos) { return load_be<std::uint16_t>(bytes, pos); }
inline std::uint32_t be32(std::span<const std::byte> bytes, std::size_t pos) { return load_be<std::uint32_t>(bytes, pos); }
inline std::uint64_t be64(std::span<const std::byte> bytes, std::size_t pos) { return load_be<std::uint64_t>(bytes, pos); }

// For data whose length is not known to suffice: nothing when out of bounds.
template <typename T>
std::optional<T> try_le(std::span<const std::byte> bytes, std::size_t pos) {
  if (!fits<T>(bytes, pos)) return std::nullopt;
  return load_le<T>(bytes, pos);
}
template <typename T>
std::optional<T> try_be(std::span<const std::byte> bytes, std::size_t pos) {
  if (!fits<T>(bytes, pos)) return std::nullopt;
  return load_be<T>(bytes, pos);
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

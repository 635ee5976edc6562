// Small parsers of format structures that both a carver (finding where a
// file ends) and a verifier (judging a whole file) read: an MPEG audio frame
// header, a RIFF chunk id, a PDF number. They take bytes, never a reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "util/bytes.h"

namespace relvane::carve {

// True when the bytes at `at` hold text.
inline bool is_text(std::span<const std::byte> bytes, std::size_t at, std::string_view text) {
  if (at > bytes.size() || bytes.size() - at < text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (bytes[at + i] != static_cast<std::byte>(text[i])) return false;
  return true;
}

// An ISO box's length and header size: from its 32-bit size field and, when
// that is 1, the 64-bit size after its type (`large`); a size of 0 runs to
// `to_end`, the end of what holds the box. Nothing when the length is
// shorter than the box's own header.
struct BoxLength {
  std::uint64_t length = 0;
  std::uint64_t header = 8;
};
inline std::optional<BoxLength> box_length(std::uint32_t size, std::uint64_t large, std::uint64_t to_end) {
  const BoxLength b{size == 1 ? large : size == 0 ? to_end : size, size == 1 ? 16u : 8u};
  if (b.length < b.header) return std::nullopt;
  return b;
}

// Layer III bit rates in kbit/s by index, and sampling rates in Hz.
inline constexpr std::array<std::uint32_t, 15> kMpeg1Rates{0,   32,  40,  48,  56,  64,  80, 96,
                                                           112, 128, 160, 192, 224, 256, 320};
inline constexpr std::array<std::uint32_t, 15> kMpeg2Rates{0,  8,  16, 24,  32,  40,  48, 56,
                                                           64, 80, 96, 112, 128, 144, 160};
inline constexpr std::array<std::uint32_t, 3> kSamplingRates{44100, 48000, 32000};

// The length of the MPEG audio Layer III frame whose 4-byte header is h, or
// nothing when h is not such a header.
inline std::optional<std::uint64_t> mp3_frame_length(std::span<const std::byte> h) {
  const std::uint8_t b1 = byte_at(h, 1);
  const std::uint8_t b2 = byte_at(h, 2);
  const unsigned version = (b1 >> 3) & 3;  // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const unsigned layer = (b1 >> 1) & 3;    // 1: Layer III
  const unsigned rate_index = b2 >> 4;
  const unsigned sampling_index = (b2 >> 2) & 3;
  if (byte_at(h, 0) != 0xFF || b1 < 0xE0 || sampling_index == 3 || rate_index == 0 || rate_index == 15 ||
      layer != 1 || version == 1)
    return std::nullopt;
  const bool mpeg1 = version == 3;
  const std::uint32_t sampling = kSamplingRates[sampling_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const std::uint64_t kbits = (mpeg1 ? kMpeg1Rates : kMpeg2Rates)[rate_index];
  return (mpeg1 ? 144000u : 72000u) * kbits / sampling + ((b2 >> 1) & 1);
}

// True for the four bytes of a RIFF chunk id (or an ISO box type): printable ASCII.
inline bool is_chunk_id(std::span<const std::byte> id) {
  if (id.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (id[i] < std::byte{0x20} || id[i] > std::byte{0x7E}) return false;
  return true;
}

inline bool is_pdf_space(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\0'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number of at most 15 digits after blanks at text[i]; moves i past it.
inline std::optional<std::uint64_t> pdf_number(std::string_view text, std::size_t& i) {
  while (i < text.size() && is_pdf_space(text[i])) ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && is_digit(text[i]) && digits < 15; ++i, ++digits)
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (digits == 0 || (i < text.size() && is_digit(text[i]))) return std::nullopt;
  return value;
}

}  // namespace relvane::carve

// Small pure text helpers shared by every subsystem: sizes for people, safe
// single file or folder names, and UTC time stamps. No state, any thread.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace relvane {

// A Windows file time: 100-ns ticks since 1601-01-01 UTC.
using FileTime = std::uint64_t;

// Ticks between 1601-01-01 and 1970-01-01.
inline constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

// "1023 B", "1.50 KB", "10.0 MB", "150 MB"; TB is the largest unit.
std::string size_text(std::uint64_t bytes);

// A count with its digits grouped by three: "131,072".
std::string count_text(std::uint64_t count);

// A name that is safe as one file or folder name on Windows (UTF-8 in and out).
std::string sanitise_name(std::string_view name);

// "2024-03-05T07:08:09Z"; instants before 1970 read as 1970-01-01T00:00:00Z.
std::string utc_timestamp_text(FileTime instant);

// The same moment as "20240305-070809" (the stamp in the names of rescue
// folders and reports; callers pass the current time of the system clock).
std::string compact_timestamp_text(FileTime instant);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string hex_lower(std::span<const std::byte> bytes);

// One Unicode scalar value decoded from UTF-8 and the bytes it took.
struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;
};

// Decodes the scalar value that starts at text[pos] (pos < text.size()).
// Nothing for an ill-formed sequence (overlong, surrogate, above U+10FFFF,
// cut short); then invalid_utf8_length says how many bytes make up the
// ill-formed part that one U+FFFD replaces.
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);
std::size_t invalid_utf8_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
// How many U+FFFD replace an ill-formed sequence: one for the whole of it (as
// invalid_utf8_length measures it), or one for each byte that starts no
// well-formed sequence.
enum class Replacement : std::uint8_t { PerSequence, PerByte };
// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text, Replacement replacement = Replacement::PerSequence);
// Appends the scalar value as UTF-8.
void append_utf8(std::string& out, char32_t value);
// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// count little-endian UTF-16 units from bytes (which must hold them) as UTF-8.
std::string utf16le_to_utf8(std::span<const std::byte> bytes, std::size_t count);
// The Unicode White_Space property.
bool is_white_space(char32_t value);
// Length of the Unicode white space that starts at text[pos], or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos);
// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);
// True for a text that is empty or only Unicode white space.
bool is_blank(std::string_view text);

// How a file system counts the length of a name or path: in UTF-8 bytes
// (Linux) or in UTF-16 code units (Windows).
enum class TextUnit : std::uint8_t { Utf8Byte, Utf16 };

// Length of UTF-8 text in the given units (in UTF-16, an ill-formed part
// counts as the one U+FFFD that replaces it).
std::size_t text_length(std::string_view text, TextUnit unit);
// The longest start of text that ends on a character boundary and takes at
// most max units.
std::string_view text_prefix(std::string_view text, std::size_t max, TextUnit unit);

}  // namespace relvane

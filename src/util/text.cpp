/*
 * Formats sizes, counts, instants and bytes as text, makes names fit for Windows, and decodes,
 * repairs, measures and trims UTF-8. All UTF-8 reading rests on scan_utf8: decode_utf8 accepts
 * only a complete sequence, and when it refuses, invalid_utf8_length gives a step of at least one
 * byte, so loops over damaged text still advance. Names are handled as code points between
 * decode_lossy and encode, so that no cut or replacement can split a character. Functions that
 * take a position need it to be below the text's length.
 */
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace relvane {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
  unsigned second;
};

// Proleptic Gregorian date of a count of days since 1970-01-01 (H. Hinnant's
// days-from-civil inverse).
Civil civil_from_seconds(std::uint64_t unix_seconds) {
  const auto days = static_cast<std::int64_t>(unix_seconds / 86'400);
  const auto of_day = static_cast<unsigned>(unix_seconds % 86'400);
  // Moves day zero to 0000-03-01, so that a leap day is the last day of its counted year. An era
  // is 400 years, or 146,097 days. For 2024-03-05, days is 19,787, z is 739,255, era is 5 and doe
  // is 8,770.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = z / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes out the leap days before dividing by 365: 8,770 loses 6, and 8,764 / 365 gives year 24
  // of the era. doy is then 8,770 - 8,766 = 4, counted from 1 March.
  const unsigned yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before month mp: 0,
  // 31, 61 and so on. With doy 4, mp is 0 and the day is 5.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a counted year that began the March before, hence the extra 1.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return Civil{year, month, day, of_day / 3'600, of_day % 3'600 / 60, of_day % 60};
}

Civil civil_from_file_time(FileTime instant) {
  // The subtraction is unsigned and would wrap for an instant before 1970, so those become 0.
  // Fractions of a second are dropped.
  const std::uint64_t seconds = instant < kUnixEpochAsFileTime ? 0 : (instant - kUnixEpochAsFileTime) / 10'000'000;
  return civil_from_seconds(seconds);
}

// Windows takes a name for a device when the part before its first dot,
// less trailing spaces, is one of these: "CON .txt" opens the console. COM
// and LPT count the superscripts one to three as digits too.
bool is_reserved_device_name(const std::vector<char32_t>& chars) {
  // end becomes the length of the part to compare: 3 for "con .tar.gz". A length other than 3 or 4
  // cannot match, which also makes the reads of chars[0] to chars[3] below stay in bounds.
  std::size_t end = 0;
  while (end < chars.size() && chars[end] != U'.') ++end;
  while (end > 0 && chars[end - 1] == U' ') --end;
  if (end != 3 && end != 4) return false;
  std::string upper;
  for (std::size_t i = 0; i < 3; ++i) {
    const char32_t c = chars[i];
    if (c >= U'a' && c <= U'z') upper += static_cast<char>(c - U'a' + U'A');
    else if (c < 0x80) upper += static_cast<char>(c);
    else return false;
  }
  if (end == 3) return upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL";
  const char32_t digit = chars[3];
  return (upper == "COM" || upper == "LPT") &&
         ((digit >= U'0' && digit <= U'9') || digit == U'\u00B9' || digit == U'\u00B2' || digit == U'\u00B3');
}

// Covers the control characters U+0000 to U+001F and U+007F to U+009F besides the punctuation. It
// must be given code points: bytes 0x80 to 0x9F also occur inside valid UTF-8 characters.
bool replaced_in_names(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

std::vector<char32_t> decode_lossy(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto c = decode_utf8(text, pos)) {
      out.push_back(c->value);
      pos += c->length;
    } else {
      out.push_back(U'\uFFFD');
      pos += invalid_utf8_length(text, pos);
    }
  }
  return out;
}

std::string encode(const std::vector<char32_t>& chars, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, chars[i]);
  return out;
}

// How many bytes of a well-formed sequence text[pos..] holds before it
// breaks; sequence is its full length (0 for a byte that cannot start one).
struct Scan {
  std::size_t sequence = 0;
  std::size_t good = 0;
  char32_t value = 0;
};

// Checks the lead byte, then each following byte, and stops at the first that does not fit. The
// sequence is complete only when good equals sequence. E0 80 80 gives sequence 3 and good 1,
// because after E0 the second byte must be at least A0.
Scan scan_utf8(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return Scan{1, 1, b0};
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07u;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return Scan{0, 0, 0};
  }
  std::size_t good = 1;
  for (; good < length; ++good) {
    // A sequence cut off by the end of the text keeps its full length in sequence: a final E2 82
    // gives 3 with good 2.
    if (pos + good >= text.size()) break;
    const auto b = static_cast<unsigned char>(text[pos + good]);
    // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
    const unsigned char lo = good == 1 ? low : 0x80;
    const unsigned char hi = good == 1 ? high : 0xBF;
    if (b < lo || b > hi) break;
    // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3Fu);
  }
  return Scan{length, good, value};
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 4> units = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes just grow in TB: 2^50 bytes reads "1024 TB".
  while (value >= 1024.0 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  if (value >= 100.0) return fmt::format("{:.0f} {}", value, units[unit]);
  if (value >= 10.0) return fmt::format("{:.1f} {}", value, units[unit]);
  return fmt::format("{:.2f} {}", value, units[unit]);
}

std::string sanitise_name(std::string_view name) {
  std::vector<char32_t> chars = decode_lossy(name);
  for (char32_t& c : chars)
    if (replaced_in_names(c)) c = U'_';

  // Trailing dots and spaces go, but at the front only spaces do, so " .cfg. " becomes ".cfg".
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (end > begin && (chars[end - 1] == U'.' || chars[end - 1] == U' ')) --end;
  while (begin < end && chars[begin] == U' ') ++begin;
  // Also catches "." and "..", which would otherwise name a folder itself or its parent.
  if (begin == end) return "_";
  chars = std::vector<char32_t>(chars.begin() + static_cast<std::ptrdiff_t>(begin),
                                chars.begin() + static_cast<std::ptrdiff_t>(end));

  // Must follow the trimming, since " CON" only becomes a device name once its space is gone.
  if (is_reserved_device_name(chars)) chars.insert(chars.begin(), U'_');

  // Counted in code points, so the UTF-8 result can take more bytes than this.
  constexpr std::size_t kMaxLength = 180;
  if (chars.size() <= kMaxLength) return encode(chars, 0, chars.size());

  std::size_t last_dot = chars.size();
  for (std::size_t i = chars.size(); i-- > 0;)
    if (chars[i] == U'.') {
      last_dot = i;
      break;
    }
  // An extension of up to 12 characters survives the cut. A 200-character name ending in ".jpeg"
  // has last_dot 195 and keep 5, so 175 characters of the head are kept and the total is 180.
  // Since the name is longer than 180, head stays below last_dot and the two parts never overlap.
  const bool keep_extension = last_dot < chars.size() && chars.size() - last_dot - 1 <= 12;
  const std::size_t keep = keep_extension ? chars.size() - last_dot : 0;
  std::size_t head = kMaxLength - keep;
  // A cut that ends the name in a dot or a space would give a name that
  // Windows silently changes; drop those too.
  if (keep == 0)
    while (head > 0 && (chars[head - 1] == U'.' || chars[head - 1] == U' ')) --head;
  std::string out = encode(chars, 0, head);
  if (keep > 0) out += encode(chars, last_dot, chars.size());
  // All that was kept may have been dots (181 dots, then a long tail).
  return out.empty() ? "_" : out;
}

std::string utc_timestamp_text(FileTime instant) {
  const Civil c = civil_from_file_time(instant);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string compact_timestamp_text(FileTime instant) {
  const Civil c = civil_from_file_time(instant);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string hex_lower(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    out += digits[v >> 4];
    out += digits[v & 0xF];
  }
  return out;
}

std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) {
  const Scan s = scan_utf8(text, pos);
  if (s.sequence == 0 || s.good < s.sequence) return std::nullopt;
  return Utf8Char{s.value, s.sequence};
}

// Never returns 0, even for a byte that cannot start a sequence, because callers add the result to
// their position.
std::size_t invalid_utf8_length(std::string_view text, std::size_t pos) {
  const Scan s = scan_utf8(text, pos);
  return s.good == 0 ? 1 : s.good;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = decode_utf8(text, pos);
    if (!c) return false;
    pos += c->length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text, Replacement replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto c = decode_utf8(text, pos)) {
      out.append(text.substr(pos, c->length));
      pos += c->length;
    } else {
      append_utf8(out, U'\uFFFD');
      // For E2 82 41, PerSequence skips two bytes and writes one U+FFFD. PerByte steps to 82,
      // which starts nothing, and so writes a second one; both then read 41 as "A".
      pos += replacement == Replacement::PerByte ? 1 : invalid_utf8_length(text, pos);
    }
  }
  return out;
}

// Does not check its argument: a surrogate would be written as three bytes that decode_utf8
// rejects. Callers replace those with U+FFFD beforehand.
void append_utf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An ill-formed sequence also gives 0, so trimming stops at damaged bytes and keeps them.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  auto c = decode_utf8(text, pos);
  return c && is_white_space(c->value) ? c->length : 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The white space must reach exactly to end. For a space followed by a stray 80, start lands
    // on the space, whose length 1 is not the 2 bytes stepped over, so nothing is cut.
    if (white_space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

namespace {
// One character of text at pos: its length in bytes and in units.
struct Step {
  std::size_t bytes;
  std::size_t units;
};

// U+1F600 is 4 units in UTF-8 but 2 in UTF-16, where it needs a surrogate pair. Ill-formed bytes
// count as themselves in UTF-8.
Step step_at(std::string_view text, std::size_t pos, TextUnit unit) {
  if (auto c = decode_utf8(text, pos)) {
    if (unit == TextUnit::Utf8Byte) return {c->length, c->length};
    return {c->length, c->value >= 0x10000 ? std::size_t{2} : std::size_t{1}};
  }
  const std::size_t bad = invalid_utf8_length(text, pos);
  // In UTF-16 an ill-formed part becomes one U+FFFD.
  return {bad, unit == TextUnit::Utf8Byte ? bad : std::size_t{1}};
}
}  // namespace

std::size_t text_length(std::string_view text, TextUnit unit) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Step s = step_at(text, pos, unit);
    units += s.units;
    pos += s.bytes;
  }
  return units;
}

// Stops at the first character that does not fit, even if a later one would. With max 2 in UTF-16,
// "a", U+1F600, "b" gives "a", since the pair would make 3. The result is a view into text, with
// ill-formed bytes left as they are.
std::string_view text_prefix(std::string_view text, std::size_t max, TextUnit unit) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Step s = step_at(text, pos, unit);
    if (units + s.units > max) break;
    units += s.units;
    pos += s.bytes;
  }
  return text.substr(0, pos);
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // The 0 past the end is no low surrogate, so a high surrogate in last place falls through to
    // U+FFFD.
    const char16_t next = i + 1 < units.size() ? units[i + 1] : char16_t{0};
    if (u >= 0xD800 && u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step of i then skips the low half.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, U'\uFFFD');
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Joins each unit from its two bytes, so neither the buffer's alignment nor the machine's byte
// order matters. bytes must hold 2 * count bytes; this is not checked here.
std::string utf16le_to_utf8(std::span<const std::byte> bytes, std::size_t count) {
  std::u16string units(count, u'\0');
  for (std::size_t i = 0; i < count; ++i)
    units[i] = static_cast<char16_t>(std::to_integer<unsigned>(bytes[2 * i]) |
                                     (std::to_integer<unsigned>(bytes[2 * i + 1]) << 8));
  return utf16_to_utf8(units);
}

std::string count_text(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever a multiple of three digits remains: in 131072 that is at i = 3.
    // Without the test for i = 0 that number would start with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace relvane

// Parsing the 32-byte entries of a FAT folder: 8.3 names, long names with
// their checksums, deleted entries and local write times.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "fat/fat_reader.h"
#include "platform/local_time.h"
#include "util/bytes.h"
#include "util/text.h"

namespace relvane {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr std::size_t kUnitsPerPart = 13;
// After this many rejected entries a lenient parse may give up on a folder.
constexpr std::size_t kRejectedTolerated = 16;

bool valid_name_byte(std::uint8_t b, bool first) {
  if (first && (b == 0x05 || b == 0xE5)) return true;
  if (b < 0x20 || b == 0x7F) return false;
  if (first && b == ' ') return false;
  return std::strchr("\"*+,/:;<=>?[\\]|", b) == nullptr;  // b is never 0 here
}

std::uint8_t name_checksum(std::span<const std::byte> entry) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 11; ++i)
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + byte_at(entry, i));
  return sum;
}

// One part of an 8.3 name: Latin-1 bytes, trailing spaces trimmed, ASCII
// letters lowered when the case flag says so.
std::string short_part(std::span<const std::byte> raw, bool lower) {
  std::size_t end = raw.size();
  while (end > 0 && byte_at(raw, end - 1) == ' ') --end;
  std::string out;
  for (std::size_t i = 0; i < end; ++i) {
    std::uint8_t b = byte_at(raw, i);
    if (lower && b >= 'A' && b <= 'Z') b = static_cast<std::uint8_t>(b + ('a' - 'A'));
    append_utf8(out, b);
  }
  return out;
}

std::string short_name(std::span<const std::byte> entry) {
  std::array<std::byte, 8> base{};
  std::memcpy(base.data(), entry.data(), base.size());
  if (base[0] == std::byte{0xE5})
    base[0] = std::byte{'_'};
  else if (base[0] == std::byte{0x05})
    base[0] = std::byte{0xE5};
  const std::uint8_t case_flags = byte_at(entry, 12);
  std::string name = short_part(base, (case_flags & 0x08) != 0);
  const std::string ext = short_part(entry.subspan(8, 3), (case_flags & 0x10) != 0);
  if (!ext.empty()) name += "." + ext;
  return name;
}

// Parts are kept in folder order; the name runs from the last one back.
std::string long_name(const std::vector<std::array<char16_t, kUnitsPerPart>>& parts) {
  std::u16string units;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    for (char16_t u : *part) {
      if (u == 0x0000) return utf16_to_utf8(units);
      if (u != 0xFFFF) units.push_back(u);
    }
  }
  return utf16_to_utf8(units);
}

std::array<char16_t, kUnitsPerPart> long_name_units(std::span<const std::byte> entry) {
  static constexpr std::array<std::size_t, kUnitsPerPart> kPositions{1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::array<char16_t, kUnitsPerPart> units{};
  for (std::size_t i = 0; i < kUnitsPerPart; ++i) units[i] = le16(entry, kPositions[i]);
  return units;
}

}  // namespace

bool plausible_fat_entries(std::span<const std::byte> bytes) {
  if (bytes.size() < kEntryBytes || bytes[0] == std::byte{0}) return false;
  for (std::size_t pos = 0; bytes.size() - pos >= kEntryBytes; pos += kEntryBytes) {
    const auto entry = bytes.subspan(pos, kEntryBytes);
    const std::uint8_t first = byte_at(entry, 0);
    if (first == 0x00)  // the end of the folder: nothing may follow
      return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(),
                         [](std::byte b) { return b == std::byte{0}; });
    const std::uint8_t attr = byte_at(entry, 11);
    if ((attr & 0x3F) == 0x0F) {
      // A long-name part: its type byte and cluster word are zero.
      const std::uint8_t order = first & 0x1F;
      if (byte_at(entry, 12) != 0 || le16(entry, 26) != 0 || (first != 0xE5 && (order == 0 || order > 20)))
        return false;
      continue;
    }
    if (attr > 0x3F || (byte_at(entry, 12) & ~0x18) != 0) return false;
    for (std::size_t i = 0; i < 11; ++i)
      if (!valid_name_byte(byte_at(entry, i), i == 0)) return false;
  }
  return true;
}

std::vector<FolderRecord> parse_fat_entries(std::span<const std::byte> folder, bool is_fat32, bool lenient,
                                            const ByteRanges& gaps) {
  std::vector<FolderRecord> entries;
  auto gap = gaps.begin();
  bool after_gap = false;
  std::vector<std::array<char16_t, kUnitsPerPart>> parts;
  bool previous_was_part = false;
  std::uint8_t parts_checksum = 0;
  std::size_t rejected = 0;
  std::size_t accepted = 0;

  for (std::size_t pos = 0; folder.size() - pos >= kEntryBytes; pos += kEntryBytes) {
    const auto entry = folder.subspan(pos, kEntryBytes);
    while (gap != gaps.end() && gap->second <= pos) ++gap;
    if (gap != gaps.end() && gap->first < pos + kEntryBytes) {
      // Never-rescued bytes: not the end of the folder, and no long-name
      // parts carry over them.
      after_gap = true;
      parts.clear();
      previous_was_part = false;
      continue;
    }
    const std::uint8_t first = byte_at(entry, 0);
    if (first == 0x00) break;
    const std::uint8_t attr = byte_at(entry, 11);

    if ((attr & 0x3F) == 0x0F) {
      const std::uint8_t checksum = byte_at(entry, 13);
      if (!previous_was_part || checksum != parts_checksum) parts.clear();
      parts_checksum = checksum;
      parts.push_back(long_name_units(entry));
      previous_was_part = true;
      continue;
    }

    auto collected = std::move(parts);
    parts.clear();
    previous_was_part = false;

    if ((attr & 0x08) != 0) continue;  // volume label
    static constexpr std::string_view kDot = ".          ";
    static constexpr std::string_view kDotDot = "..         ";
    const std::string_view raw_name(reinterpret_cast<const char*>(entry.data()), 11);
    if (raw_name == kDot || raw_name == kDotDot) continue;

    bool valid = attr <= 0x3F;
    for (std::size_t i = 0; i < 11 && valid; ++i) valid = valid_name_byte(byte_at(entry, i), i == 0);
    if (!valid) {
      ++rejected;
      if (lenient && rejected > kRejectedTolerated && rejected > accepted) break;
      continue;
    }
    ++accepted;

    FolderRecord e;
    e.deleted = first == 0xE5;
    e.after_gap = after_gap;
    e.is_folder = (attr & 0x10) != 0;
    e.length = le32(entry, 28);
    e.cluster_high = is_fat32 ? le16(entry, 20) : 0;
    e.cluster = (static_cast<std::uint32_t>(e.cluster_high) << 16) | le16(entry, 26);
    e.modified = platform::dos_time_to_utc(le16(entry, 24), le16(entry, 22));
    e.name = short_name(entry);
    // A deleted entry's first byte was overwritten, so its checksum can no
    // longer match the parts written beside it.
    if (!collected.empty() && (e.deleted || parts_checksum == name_checksum(entry))) {
      std::string name = long_name(collected);
      if (!is_blank(name)) e.name = std::move(name);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace relvane

// Parsing exFAT folders: file entry sets with their checksum, live or
// deleted, and the allocation bitmap and volume label entries of the root.
#include <algorithm>

#include "exfat/exfat_reader.h"
#include "platform/local_time.h"
#include "util/bytes.h"

namespace relvane {
namespace {

constexpr std::uint8_t kInUse = 0x80;
constexpr std::uint8_t kFileType = 0x05;
constexpr std::uint8_t kStreamType = 0x40;
constexpr std::uint8_t kNameType = 0x41;
constexpr std::uint8_t kBitmapType = 0x81;
constexpr std::uint8_t kLabelType = 0x83;
constexpr std::size_t kMinSecondaries = 2;
constexpr std::size_t kMaxSecondaries = 18;
constexpr std::size_t kUnitsPerNameEntry = 15;
// Eleven by the format; some writers fill the entry's room for fifteen.
constexpr std::size_t kMaxLabelUnits = 15;

std::uint8_t type_of(std::span<const std::byte> bytes, std::size_t entry) {
  return byte_at(bytes, entry * kExfatEntryBytes);
}

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::span<const std::byte> bytes, std::size_t units) {
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = le16(bytes, 2 * i);
    const char16_t next = i + 1 < units ? le16(bytes, 2 * (i + 1)) : char16_t{0};
    if (u >= 0xD800 && u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// The name units of a set's file-name entries, 15 from byte 2 of each, as
// one run of UTF-16 bytes.
std::string set_name(std::span<const std::byte> set, std::size_t secondaries) {
  const std::size_t wanted = byte_at(set, kExfatEntryBytes + 3);
  std::vector<std::byte> units;
  units.reserve(wanted * 2);
  for (std::size_t e = 2; e <= secondaries && units.size() < wanted * 2; ++e) {
    const auto part = set.subspan(e * kExfatEntryBytes + 2, kUnitsPerNameEntry * 2);
    const std::size_t take = std::min(part.size(), wanted * 2 - units.size());
    units.insert(units.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return utf16_to_utf8(units, units.size() / 2);
}

ExfatEntry entry_of(std::span<const std::byte> set, std::size_t secondaries) {
  const auto file = set.first(kExfatEntryBytes);
  const auto stream = set.subspan(kExfatEntryBytes, kExfatEntryBytes);
  ExfatEntry e;
  e.name = set_name(set, secondaries);
  e.length = le64(stream, 24);
  e.cluster = le32(stream, 20);
  e.is_folder = (le16(file, 4) & 0x10) != 0;
  e.no_fat_chain = (byte_at(stream, 1) & 0x02) != 0;
  for (std::size_t i = 0; i <= secondaries && !e.deleted; ++i) e.deleted = (type_of(set, i) & kInUse) == 0;
  // Double seconds in bits 0-4 up to the year in bits 25-31: a FAT time in
  // the low word and a FAT date in the high word.
  if (const std::uint32_t stamp = le32(file, 12); stamp != 0)
    e.modified = platform::dos_time_to_utc(static_cast<std::uint16_t>(stamp >> 16),
                                           static_cast<std::uint16_t>(stamp & 0xFFFF));
  return e;
}

}  // namespace

std::uint16_t entry_set_checksum(std::span<const std::byte> set) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i == 2 || i == 3) continue;
    std::uint8_t b = byte_at(set, i);
    if (i % kExfatEntryBytes == 0) b |= kInUse;
    sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
  }
  return sum;
}

std::optional<std::size_t> is_entry_set(std::span<const std::byte> bytes) {
  if (bytes.size() < 3 * kExfatEntryBytes) return std::nullopt;
  if ((type_of(bytes, 0) & ~kInUse) != kFileType) return std::nullopt;
  const std::size_t secondaries = byte_at(bytes, 1);
  if (secondaries < kMinSecondaries || secondaries > kMaxSecondaries) return std::nullopt;
  const std::size_t size = (secondaries + 1) * kExfatEntryBytes;
  if (bytes.size() < size) return std::nullopt;
  if ((type_of(bytes, 1) & ~kInUse) != kStreamType) return std::nullopt;
  for (std::size_t e = 2; e <= secondaries; ++e)
    if ((type_of(bytes, e) & ~kInUse) != kNameType) return std::nullopt;
  if (le16(bytes, 2) != entry_set_checksum(bytes.first(size))) return std::nullopt;
  return size;
}

ExfatEntries parse_exfat_entries(std::span<const std::byte> folder) {
  ExfatEntries out;
  std::size_t pos = 0;
  while (folder.size() - pos >= kExfatEntryBytes) {
    const auto rest = folder.subspan(pos);
    const std::uint8_t type = byte_at(rest, 0);
    if (type == 0x00) break;
    if (type == kBitmapType && !out.bitmap_cluster) {
      out.bitmap_cluster = le32(rest, 20);
      out.bitmap_length = le64(rest, 24);
    } else if (type == kLabelType && !out.label) {
      const std::size_t units = std::min<std::size_t>(byte_at(rest, 1), kMaxLabelUnits);
      out.label = utf16_to_utf8(rest.subspan(2, 2 * kMaxLabelUnits), units);
    } else if (type == (kFileType | kInUse) || type == kFileType) {
      if (const auto size = is_entry_set(rest)) {
        out.entries.push_back(entry_of(rest.first(*size), *size / kExfatEntryBytes - 1));
        pos += *size;
        continue;
      }
    }
    pos += kExfatEntryBytes;
  }
  return out;
}

}  // namespace relvane

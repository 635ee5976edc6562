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

// The name units of a set's file-name entries, 15 from byte 2 of each, as
// one run of UTF-16 bytes.
// The name ends at NameLength units, or at a NUL unit before them (a
// NameLength longer than the name entries hold).
std::string set_name(std::span<const std::byte> set, std::size_t secondaries) {
  const std::size_t wanted = byte_at(set, kExfatEntryBytes + 3);
  std::u16string units;
  units.reserve(wanted);
  for (std::size_t e = 2; e <= secondaries && units.size() < wanted; ++e) {
    const auto part = set.subspan(e * kExfatEntryBytes + 2, kUnitsPerNameEntry * 2);
    for (std::size_t u = 0; u < kUnitsPerNameEntry && units.size() < wanted; ++u) {
      const char16_t unit = le16(part, 2 * u);
      if (unit == 0) return utf16_to_utf8(units);
      units.push_back(unit);
    }
  }
  return utf16_to_utf8(units);
}

FolderRecord entry_of(std::span<const std::byte> set, std::size_t secondaries) {
  const auto file = set.first(kExfatEntryBytes);
  const auto stream = set.subspan(kExfatEntryBytes, kExfatEntryBytes);
  FolderRecord e;
  e.name = set_name(set, secondaries);
  e.length = le64(stream, 24);
  if (const std::uint64_t valid = le64(stream, 8); valid < e.length) e.written_length = valid;
  e.cluster = le32(stream, 20);
  e.is_folder = (le16(file, 4) & 0x10) != 0;
  e.layout = (byte_at(stream, 1) & 0x02) != 0 ? Layout::Contiguous : Layout::Chain;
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

namespace {

// The length of the file entry set the bytes begin with, judged by its
// entry types alone; nothing when they do not begin one, and 0 when the
// set runs past the end of the bytes.
std::optional<std::size_t> set_shape(std::span<const std::byte> bytes) {
  if (bytes.size() < kExfatEntryBytes || (type_of(bytes, 0) & ~kInUse) != kFileType) return std::nullopt;
  const std::size_t secondaries = byte_at(bytes, 1);
  if (secondaries < kMinSecondaries || secondaries > kMaxSecondaries) return std::nullopt;
  const std::size_t size = (secondaries + 1) * kExfatEntryBytes;
  for (std::size_t e = 1; e <= secondaries; ++e) {
    if (bytes.size() < (e + 1) * kExfatEntryBytes) return 0;
    if ((type_of(bytes, e) & ~kInUse) != (e == 1 ? kStreamType : kNameType)) return std::nullopt;
  }
  return size;
}

bool all_in_use(std::span<const std::byte> set) {
  for (std::size_t i = 0; i < set.size() / kExfatEntryBytes; ++i)
    if ((type_of(set, i) & kInUse) == 0) return false;
  return true;
}

}  // namespace

std::optional<std::size_t> is_entry_set(std::span<const std::byte> bytes) {
  const auto size = set_shape(bytes);
  if (!size || *size == 0 || le16(bytes, 2) != entry_set_checksum(bytes.first(*size))) return std::nullopt;
  return size;
}

ExfatEntries parse_exfat_entries(std::span<const std::byte> folder, bool partial, const ByteRanges& gaps) {
  ExfatEntries out;
  std::size_t pos = 0;
  bool after_gap = false;
  while (folder.size() - pos >= kExfatEntryBytes) {
    if (overlaps_any(gaps, pos, pos + kExfatEntryBytes)) {
      after_gap = true;
      pos += kExfatEntryBytes;
      continue;
    }
    const auto rest = folder.subspan(pos);
    const std::uint8_t type = byte_at(rest, 0);
    if (type == 0x00) {
      out.ended = true;
      return out;
    }
    if (type == kBitmapType && !out.bitmap_cluster) {
      out.bitmap_cluster = le32(rest, 20);
      out.bitmap_length = le64(rest, 24);
    } else if (type == kLabelType && !out.label) {
      const std::size_t units = std::min<std::size_t>(byte_at(rest, 1), kMaxLabelUnits);
      out.label = utf16le_to_utf8(rest.subspan(2, 2 * kMaxLabelUnits), units);
    } else if (const auto size = set_shape(rest)) {
      if (*size == 0) {  // cut off by the end of these bytes
        if (partial) break;
      } else {
        const auto set = rest.first(*size);
        const bool sound = le16(set, 2) == entry_set_checksum(set);
        // A live set whose checksum no longer adds up (power lost while it
        // was rewritten) still says where its file lies.
        if ((sound || all_in_use(set)) && !overlaps_any(gaps, pos, pos + *size)) {
          out.entries.push_back(entry_of(set, *size / kExfatEntryBytes - 1));
          out.entries.back().entry_damaged = !sound;
          out.entries.back().after_gap = after_gap;
          pos += *size;
          continue;
        }
      }
    }
    pos += kExfatEntryBytes;
  }
  out.unparsed = folder.size() - pos;
  return out;
}

}  // namespace relvane

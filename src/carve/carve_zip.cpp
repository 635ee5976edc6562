// The ZIP carver and the formats built on ZIP. The walk goes from record to
// record through the local entries and the central directory to the
// end-of-central-directory record, skipping each entry's data by the size in
// its local header; an entry whose size comes only after its data (a data
// descriptor) sends it to look for the end record instead; the signing block
// of an Android package is stepped over. The end is proven when the central
// directory the end record points to stands where it says and each of its
// entries points at a local header with the same name length. The names of
// the first entries tell an Office document, an OpenDocument, an EPUB, an
// Android package or a Java archive from a plain ZIP.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "carve/carvers.h"
#include "util/bytes.h"

namespace relvane::carve {

namespace {

constexpr std::uint64_t kZipLimit = 8 * kGiB;
constexpr std::uint64_t kEndSearchReach = 1 * kGiB;
constexpr std::size_t kNamesKept = 64;
constexpr std::uint64_t kMimetypeBytes = 64;
// Entries of the central directory checked against their local headers;
// beyond this (hostile or huge archives) the rest is taken as it stands.
constexpr std::uint64_t kEntriesChecked = 65536;

struct Entries {
  // Names are kept as stored. The rules below compare ASCII prefixes and
  // whole ASCII names, on which decoding invalid UTF-8 changes nothing.
  std::vector<std::string> names;
  bool mimetype_first = false;
  std::string mimetype;
};

std::string as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const char* zip_kind(const Entries& entries) {
  const auto some_name_starts = [&](std::string_view prefix) {
    return std::any_of(entries.names.begin(), entries.names.end(),
                       [&](const std::string& name) { return name.starts_with(prefix); });
  };
  const auto mimetype_says = [&](std::string_view text) {
    return entries.mimetype_first && entries.mimetype.find(text) != std::string::npos;
  };
  if (some_name_starts("word/")) return "docx";
  if (some_name_starts("xl/")) return "xlsx";
  if (some_name_starts("ppt/")) return "pptx";
  if (!entries.mimetype_first && some_name_starts("AndroidManifest.xml")) return "apk";
  if (!entries.mimetype_first && some_name_starts("META-INF/MANIFEST.MF")) return "jar";
  if (mimetype_says("epub")) return "epub";
  if (mimetype_says("opendocument.text")) return "odt";
  if (mimetype_says("opendocument.spreadsheet")) return "ods";
  if (mimetype_says("opendocument.presentation")) return "odp";
  return "zip";
}

struct EndRecord {
  std::uint64_t at = 0;   // where the record stands
  std::uint64_t end = 0;  // the archive's end, just past the record and its comment
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t entries = 0;
};

// The end-of-central-directory record at x, with the ZIP64 record's values
// where the classic fields are saturated; nothing when unreadable.
std::optional<EndRecord> end_record_at(CarveWindow& window, std::uint64_t x) {
  const auto record = window.bytes_at(x, 22);
  if (!record) return std::nullopt;
  EndRecord r{x, x + 22 + le16(*record, 20), le32(*record, 16), le32(*record, 12), le16(*record, 10)};
  if (r.directory_offset != 0xFFFFFFFF && r.directory_size != 0xFFFFFFFF && r.entries != 0xFFFF) return r;
  // The ZIP64 locator stands just before the record and gives where the
  // ZIP64 end record is.
  const auto locator = x >= 20 ? window.bytes_at(x - 20, 20) : std::nullopt;
  if (!locator || le32(*locator, 0) != 0x07064B50) return r;
  const auto zip64 = window.bytes_at(le64(*locator, 8), 56);
  if (!zip64 || le32(*zip64, 0) != 0x06064B50) return r;
  r.entries = le64(*zip64, 32);
  r.directory_size = le64(*zip64, 40);
  r.directory_offset = le64(*zip64, 48);
  return r;
}

// Looks for the end-of-central-directory record from b on, taking the first
// one whose central directory ends right where it stands (or that defers to
// a ZIP64 record); nothing when there is none.
std::optional<EndRecord> find_end_record(CarveWindow& window, std::uint64_t b) {
  static constexpr char kEndRecord[] = "PK\x05\x06";
  const auto pattern = std::as_bytes(std::span(kEndRecord, 4));
  const std::uint64_t limit = b + kEndSearchReach;
  std::uint64_t from = b;
  while (const auto x = window.find_shared(pattern, from, limit)) {
    const auto directory_size = window.u32_le(*x + 12);
    const auto directory_offset = window.u32_le(*x + 16);
    const auto comment = window.u16_le(*x + 20);
    if (!directory_size || !directory_offset || !comment) return std::nullopt;
    if (*directory_offset == 0xFFFFFFFF || *x == std::uint64_t{*directory_offset} + *directory_size)
      return end_record_at(window, *x);
    from = *x + 1;
  }
  return std::nullopt;
}

// The local header offset of a central directory entry, taken from its
// ZIP64 extra field when the classic field is saturated.
std::optional<std::uint64_t> local_offset(CarveWindow& window, std::span<const std::byte> header, std::uint64_t p) {
  const std::uint64_t offset = le32(header, 42);
  if (offset != 0xFFFFFFFF) return offset;
  const std::uint16_t name_length = le16(header, 28);
  const std::uint16_t extra_length = le16(header, 30);
  // The ZIP64 field holds, in order, the saturated sizes, then the offset.
  std::size_t skip = (le32(header, 24) == 0xFFFFFFFF ? 8 : 0) + (le32(header, 20) == 0xFFFFFFFF ? 8 : 0);
  const auto extra = window.bytes_at(p + 46 + name_length, extra_length);
  if (!extra) return std::nullopt;
  for (std::size_t i = 0; i + 4 <= extra->size();) {
    const std::uint16_t id = le16(*extra, i);
    const std::uint16_t size = le16(*extra, i + 2);
    if (id == 0x0001 && skip + 8 <= size && i + 4 + size <= extra->size()) return le64(*extra, i + 4 + skip);
    i += 4u + size;
  }
  return std::nullopt;
}

// True when the central directory stands where the end record says, holds
// as many entries as it says, and every entry points at a local header of
// this archive with the same name length.
bool directory_matches(CarveWindow& window, const EndRecord& record) {
  std::uint64_t p = record.directory_offset;
  const auto end = checked_add(p, record.directory_size);
  if (!end || *end > record.at) return false;
  std::uint64_t entries = 0;
  for (; p < *end && entries < kEntriesChecked; ++entries) {
    const auto header_bytes = window.bytes_at(p, 46);
    if (!header_bytes || le32(*header_bytes, 0) != 0x02014B50) return false;
    std::array<std::byte, 46> header;
    std::copy(header_bytes->begin(), header_bytes->end(), header.begin());
    const std::uint16_t name_length = le16(header, 28);
    const auto local = local_offset(window, header, p);
    const auto local_header = local && *local < p ? window.bytes_at(*local, 30) : std::nullopt;
    if (!local_header || le32(*local_header, 0) != 0x04034B50 || le16(*local_header, 26) != name_length)
      return false;
    p += 46u + name_length + le16(header, 30) + le16(header, 32);
  }
  return entries == kEntriesChecked || (p == *end && entries == record.entries);
}

// Writers that put an entry's sizes after its data (Java's jar, LibreOffice)
// leave the walk after the first such entry, often the very first one, so the
// names that tell a document from a plain ZIP are taken from the central
// directory instead, up to the same count.
void collect_directory_names(CarveWindow& window, const EndRecord& record, Entries& entries) {
  if (record.directory_offset == 0xFFFFFFFF) return;
  std::uint64_t p = record.directory_offset;
  const std::uint64_t end = p + record.directory_size;
  while (entries.names.size() < kNamesKept && p < end) {
    const auto header = window.bytes_at(p, 46);
    if (!header || le32(*header, 0) != 0x02014B50) return;
    const std::uint16_t name_length = le16(*header, 28);
    const auto name = window.bytes_at(p + 46, name_length);
    if (!name) return;
    entries.names.push_back(as_text(*name));
    p += 46u + name_length + le16(*header, 30) + le16(*header, 32);
  }
}

// A signed Android package keeps its signing block between the last entry
// and the central directory: a 64-bit size that excludes itself, the signed
// data, and the size again followed by a 16-byte magic text. The position
// after the block, or nothing when p does not start one.
std::optional<std::uint64_t> apk_signing_block_end(CarveWindow& window, std::uint64_t p) {
  static constexpr char kMagic[] = "APK Sig Block 42";
  const auto size = window.u64_le(p);
  if (!size || *size < 24) return std::nullopt;
  const auto end = checked_add(p + 8, *size);
  if (!end) return std::nullopt;
  const auto tail = window.bytes_at(*end - 24, 24);
  if (!tail || le64(*tail, 0) != *size || std::memcmp(tail->data() + 8, kMagic, 16) != 0) return std::nullopt;
  return end;
}

}  // namespace

Outcome carve_zip(CarveWindow& window) {
  Entries entries;
  std::uint64_t b = 0;
  bool first_entry = true;
  // Every record moves b on by at least 12 bytes, and b is bounded.
  while (b <= kZipLimit) {
    const auto signature = window.bytes_at(b, 4);
    if (!signature) return std::nullopt;
    if (byte_at(*signature, 0) != 'P' || byte_at(*signature, 1) != 'K') {
      const auto block_end = apk_signing_block_end(window, b);
      if (!block_end) return std::nullopt;
      b = *block_end;
      continue;
    }
    const std::uint16_t type = be16(*signature, 2);
    if (type == 0x0304) {
      const auto header = window.bytes_at(b, 30);
      if (!header) return std::nullopt;
      const std::uint16_t flags = le16(*header, 6);
      const std::uint32_t compressed = le32(*header, 18);
      const std::uint16_t name_length = le16(*header, 26);
      const std::uint16_t extra_length = le16(*header, 28);
      const auto name_bytes = window.bytes_at(b + 30, name_length);
      if (!name_bytes) return std::nullopt;
      std::string name = as_text(*name_bytes);
      b += 30u + name_length + extra_length;
      if (first_entry && name == "mimetype") {
        const auto text = window.bytes_at(b, std::min<std::uint64_t>(compressed, kMimetypeBytes));
        if (!text) return std::nullopt;
        entries.mimetype_first = true;
        entries.mimetype = as_text(*text);
      }
      first_entry = false;
      if (entries.names.size() < kNamesKept) entries.names.push_back(std::move(name));
      if (compressed == 0xFFFFFFFF || ((flags & 0x08) != 0 && compressed == 0)) {
        const auto record = find_end_record(window, b);
        if (!record) return std::nullopt;
        collect_directory_names(window, *record, entries);
        const bool whole = directory_matches(window, *record);
        return whole ? proven(zip_kind(entries), record->end) : from_header(zip_kind(entries), record->end);
      }
      b += compressed;
    } else if (type == 0x0102) {
      const auto header = window.bytes_at(b, 46);
      if (!header) return std::nullopt;
      b += 46u + le16(*header, 28) + le16(*header, 30) + le16(*header, 32);
    } else if (type == 0x0506) {
      const auto record = end_record_at(window, b);
      if (!record) return std::nullopt;
      const bool whole = directory_matches(window, *record);
      return whole ? proven(zip_kind(entries), record->end) : from_header(zip_kind(entries), record->end);
    } else if (type == 0x0606) {
      const auto size = window.u64_le(b + 4);
      const auto next = size ? checked_add(b + 12, *size) : std::nullopt;
      if (!next) return std::nullopt;
      b = *next;
    } else if (type == 0x0607) {
      b += 20;
    } else if (type == 0x0708) {
      b += 16;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace relvane::carve

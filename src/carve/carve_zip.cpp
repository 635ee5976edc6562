// The ZIP carver and the formats built on ZIP. The walk goes from record to
// record through the local entries and the central directory to the
// end-of-central-directory record, skipping each entry's data by the size in
// its local header; an entry whose size comes only after its data (a data
// descriptor) sends it to look for the end record instead; the signing block
// of an Android package is stepped over. The names of the
// first entries tell an Office document, an OpenDocument, an EPUB, an Android
// package or a Java archive from a plain ZIP.
#include <algorithm>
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
  std::uint64_t end = 0;  // the archive's end, just past the record and its comment
  std::uint32_t directory_offset = 0;
  std::uint32_t directory_size = 0;
};

// Looks for the end-of-central-directory record from b on, taking the first
// one whose central directory ends right where it stands (or that defers to
// a ZIP64 record); nothing when there is none.
std::optional<EndRecord> find_end_record(CarveWindow& window, std::uint64_t b) {
  static constexpr char kEndRecord[] = "PK\x05\x06";
  const auto pattern = std::as_bytes(std::span(kEndRecord, 4));
  const std::uint64_t limit = b + kEndSearchReach;
  std::uint64_t from = b;
  while (const auto x = window.find(pattern, from, limit)) {
    const auto directory_size = window.u32_le(*x + 12);
    const auto directory_offset = window.u32_le(*x + 16);
    const auto comment = window.u16_le(*x + 20);
    if (!directory_size || !directory_offset || !comment) return std::nullopt;
    if (*directory_offset == 0xFFFFFFFF || *x == std::uint64_t{*directory_offset} + *directory_size)
      return EndRecord{*x + 22 + *comment, *directory_offset, *directory_size};
    from = *x + 1;
  }
  return std::nullopt;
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
        return exact(zip_kind(entries), record->end);
      }
      b += compressed;
    } else if (type == 0x0102) {
      const auto header = window.bytes_at(b, 46);
      if (!header) return std::nullopt;
      b += 46u + le16(*header, 28) + le16(*header, 30) + le16(*header, 32);
    } else if (type == 0x0506) {
      const auto comment = window.u16_le(b + 20);
      if (!comment) return std::nullopt;
      return exact(zip_kind(entries), b + 22 + *comment);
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

// The ZIP verifier, for ZIP and every format built on it (Office Open XML,
// OpenDocument, EPUB, Android packages, JAR): the central directory is read
// from the end-of-central-directory record, and every entry's data, found
// through its local header, is inflated (or read, when stored) and checked
// against the CRC-32 and the size the directory gives. Memory stays at two
// 256 KiB buffers and the inflate state whatever the archive claims.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "carve/verifiers.h"
#include "util/bytes.h"

namespace relvane::verify {

namespace {

constexpr std::size_t kPiece = 256 * 1024;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;

Verdict damaged(std::string reason) { return Verdict{VerifyOutcome::Damaged, std::move(reason)}; }

// The archive's table of contents.
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end_record = 0;  // where the end-of-central-directory record starts
  std::uint64_t end = 0;         // just after it and its comment
};

std::optional<Directory> find_directory(const FileBytes& bytes) {
  const std::uint64_t size = bytes.size();
  if (size < 22) return std::nullopt;
  // The record is 22 bytes and its comment at most 65,535 more.
  const std::uint64_t from = size - std::min<std::uint64_t>(size, 22 + 65535);
  std::vector<std::byte> tail(static_cast<std::size_t>(size - from));
  if (bytes.read_at(from, tail) < tail.size()) return std::nullopt;
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (le32(tail, i) != kEndRecord) continue;
    const std::uint64_t comment = le16(tail, i + 20);
    // The last record whose comment fits; a record whose comment runs past
    // the end is a stray one inside the comment or the data.
    if (i + 22 + comment > tail.size()) continue;
    Directory d;
    d.end_record = from + i;
    d.end = d.end_record + 22 + comment;
    d.entries = le16(tail, i + 10);
    d.size = le32(tail, i + 12);
    d.offset = le32(tail, i + 16);
    if (d.entries == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff) {
      // ZIP64: the locator just before the record points at the larger one.
      std::array<std::byte, 20> locator{};
      if (d.end_record < 20 || bytes.read_at(d.end_record - 20, locator) < locator.size() ||
          le32(locator, 0) != kZip64Locator)
        return d;
      std::array<std::byte, 56> record{};
      const std::uint64_t at = le64(locator, 8);
      if (bytes.read_at(at, record) < record.size() || le32(record, 0) != kZip64EndRecord) return d;
      d.entries = le64(record, 32);
      d.size = le64(record, 40);
      d.offset = le64(record, 48);
    }
    return d;
  }
  return std::nullopt;
}

// One entry of the central directory, as far as checking it needs.
struct Entry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t local_header = 0;
};

enum class DataCheck { Good, Corrupt, WrongChecksum, WrongSize, Stopped, BreaksOff };

// Inflates or reads the entry's data and compares checksum and size.
DataCheck check_data(const FileBytes& bytes, const Entry& e, std::uint64_t data, std::vector<std::byte>& in,
                     std::vector<std::byte>& out, const std::atomic<bool>& stop) {
  if (data > bytes.size() || e.compressed > bytes.size() - data) return DataCheck::BreaksOff;
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t produced = 0;
  if (e.method == 0) {
    for (std::uint64_t done = 0; done < e.compressed;) {
      if (stop.load(std::memory_order_relaxed)) return DataCheck::Stopped;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), e.compressed - done));
      if (bytes.read_at(data + done, std::span(in).first(n)) < n) return DataCheck::BreaksOff;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
      done += n;
    }
    produced = e.compressed;
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return DataCheck::Corrupt;
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    std::uint64_t read = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      if (stop.load(std::memory_order_relaxed)) return DataCheck::Stopped;
      if (z.avail_in == 0) {
        if (read == e.compressed) return DataCheck::Corrupt;  // the stream needs more than the entry holds
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), e.compressed - read));
        if (bytes.read_at(data + read, std::span(in).first(n)) < n) return DataCheck::BreaksOff;
        read += n;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) return DataCheck::Corrupt;
      const std::size_t n = out.size() - z.avail_out;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(n));
      produced += n;
      if (produced > e.uncompressed) return DataCheck::WrongSize;
    }
  }
  if (produced != e.uncompressed) return DataCheck::WrongSize;
  if (crc != e.crc) return DataCheck::WrongChecksum;
  return DataCheck::Good;
}

// The ZIP64 extra field: the sizes and offset the 32-bit fields leave out,
// in this order, present only where the fixed field is all ones.
void apply_zip64(std::span<const std::byte> extra, Entry& e) {
  for (std::size_t p = 0; p + 4 <= extra.size();) {
    const std::uint16_t id = le16(extra, p);
    const std::uint16_t n = le16(extra, p + 2);
    if (p + 4 + n > extra.size()) return;
    if (id == 0x0001) {
      std::size_t q = p + 4;
      auto take = [&](std::uint64_t& field) {
        if (q + 8 <= p + 4 + n) {
          field = le64(extra, q);
          q += 8;
        }
      };
      if (e.uncompressed == 0xffffffff) take(e.uncompressed);
      if (e.compressed == 0xffffffff) take(e.compressed);
      if (e.local_header == 0xffffffff) take(e.local_header);
      return;
    }
    p += 4 + n;
  }
}

}  // namespace

Verdict verify_zip(const FileBytes& bytes, const std::atomic<bool>& stop) {
  const std::optional<Directory> dir = find_directory(bytes);
  if (!dir) return damaged("the ZIP's table of contents is missing: the file breaks off or its end was overwritten");
  if (dir->end < bytes.size()) {
    // Bytes after the record can only be the rest of something else.
    return damaged("the ZIP ends before its file does: other data follow it");
  }
  // An archive with something in front of it (a self-extracting program)
  // has offsets that count from the archive's own start.
  if (dir->offset > dir->end_record || dir->size > dir->end_record - dir->offset)
    return damaged("the ZIP's table of contents points outside the file");
  const std::uint64_t shift = dir->end_record - dir->offset - dir->size;
  // (In a ZIP64 archive its own end record and locator stand in between, so
  // the shift is only tried when the offsets as written miss.)
  const std::uint64_t directory = dir->offset;

  std::vector<std::byte> in(kPiece);
  std::vector<std::byte> out(kPiece);
  std::uint64_t p = directory;
  bool shifted = false;
  // Try the offsets as written first; a prefix moves them all by one amount.
  {
    std::array<std::byte, 4> sig{};
    if (dir->entries > 0 && (bytes.read_at(p, sig) < 4 || le32(sig, 0) != kCentralHeader)) {
      p = directory + shift;
      if (bytes.read_at(p, sig) < 4 || le32(sig, 0) != kCentralHeader)
        return damaged("the ZIP's table of contents is damaged");
      shifted = true;
    }
  }
  const std::uint64_t base = shifted ? shift : 0;

  std::uint64_t checked = 0;
  std::uint64_t unchecked = 0;
  std::vector<std::byte> header(46);
  std::vector<std::byte> extra;
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    if (stop.load(std::memory_order_relaxed)) return Verdict{VerifyOutcome::NotChecked, "stopped"};
    const std::uint64_t number = i + 1;
    if (bytes.read_at(p, header) < header.size() || le32(header, 0) != kCentralHeader)
      return damaged(fmt::format("the ZIP's table of contents is damaged at entry {}", number));
    Entry e;
    e.flags = le16(header, 8);
    e.method = le16(header, 10);
    e.crc = le32(header, 16);
    e.compressed = le32(header, 20);
    e.uncompressed = le32(header, 24);
    e.local_header = le32(header, 42);
    const std::uint16_t name_length = le16(header, 28);
    const std::uint16_t extra_length = le16(header, 30);
    const std::uint16_t comment_length = le16(header, 32);
    extra.resize(extra_length);
    if (bytes.read_at(p + 46 + name_length, extra) < extra.size())
      return damaged(fmt::format("the ZIP's table of contents is damaged at entry {}", number));
    apply_zip64(extra, e);
    p += 46 + std::uint64_t{name_length} + extra_length + comment_length;

    // The local header repeats the signature and gives the data's start.
    std::array<std::byte, 30> local{};
    const std::uint64_t at = e.local_header + base;
    if (bytes.read_at(at, local) < local.size())
      return damaged(fmt::format("the ZIP breaks off before entry {} of {}", number, dir->entries));
    if (le32(local, 0) != kLocalHeader)
      return damaged(fmt::format("entry {} of the ZIP is missing: other data stand where it should begin", number));
    const std::uint64_t data = at + 30 + le16(local, 26) + le16(local, 28);

    // Encrypted entries, and methods other than stored and deflate, cannot
    // be checked here.
    if ((e.flags & 1) != 0 || (e.method != 0 && e.method != 8)) {
      unchecked += 1;
      continue;
    }
    switch (check_data(bytes, e, data, in, out, stop)) {
      case DataCheck::Good:
        checked += 1;
        break;
      case DataCheck::Stopped:
        return Verdict{VerifyOutcome::NotChecked, "stopped"};
      case DataCheck::BreaksOff:
        return damaged(fmt::format("the ZIP breaks off inside entry {} of {}", number, dir->entries));
      case DataCheck::Corrupt:
        return damaged(fmt::format("entry {} of the ZIP is corrupt", number));
      case DataCheck::WrongSize:
        return damaged(fmt::format("entry {} of the ZIP has the wrong length", number));
      case DataCheck::WrongChecksum:
        return damaged(fmt::format("entry {} of the ZIP fails its checksum", number));
    }
  }
  if (checked == 0 && unchecked > 0)
    return Verdict{VerifyOutcome::NotChecked, "its entries are encrypted or compressed in a way Relvane cannot check"};
  return Verdict{VerifyOutcome::Verified, {}};
}

}  // namespace relvane::verify

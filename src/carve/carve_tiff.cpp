// Carvers for TIFF, the camera raw formats built on it, and Fujifilm RAF.
// TIFF keeps no end marker: the walk takes the furthest byte that any image
// file directory, or any data one points to, reaches. Such ends are
// estimates; a raw's maker comes from its Make tag and header.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "carve/carvers.h"
#include "carve/image_fields.h"
#include "util/bytes.h"

namespace relvane::carve {

namespace {

constexpr std::uint64_t kTiffLimit = 1 * kGiB;
constexpr std::uint32_t kMaxDirectories = 64;
constexpr std::uint32_t kMaxEntries = 2000;
constexpr std::uint32_t kMaxListCount = 65536;
// Bounds for hostile files only; real ones hold a handful of directories.
// Directory offsets waiting to be read beyond this are dropped, and the walk
// ends after this many directory reads, valid or not.
constexpr std::size_t kMaxPending = 64;
constexpr std::uint32_t kMaxDirectoryReads = 256;
constexpr std::size_t kMaxPlaces = 4096;
// Values at least this long may be whole files (a raw's preview JPEG).
constexpr std::uint64_t kPlaceValueBytes = 512;


constexpr auto kTypeShort = kTiffShort;
constexpr auto kTypeLong = kTiffLong;
constexpr auto kTypeIfd = kTiffIfd;
constexpr auto element_size = tiff_element_size;
using ByteOrder = TiffOrder;

using Entry = TiffEntry;

std::vector<std::uint32_t> value_list(CarveWindow& window, const Entry& entry, ByteOrder order) {
  return tiff_values(window, entry, order, kMaxListCount);
}

std::string upper_ascii(std::span<const std::byte> bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (auto b : bytes) {
    auto c = std::to_integer<char>(b);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    text.push_back(c);
  }
  return text;
}

const char* raw_extension(std::span<const std::byte, 16> header, const std::string& make, bool dng) {
  const auto contains = [&](const char* name) { return make.find(name) != std::string::npos; };
  if (header[2] == std::byte{'R'}) return "orf";
  if (header[2] == std::byte{'U'}) return "rw2";
  if (header[8] == std::byte{'C'} && header[9] == std::byte{'R'}) return "cr2";
  if (contains("CANON")) return "cr2";
  if (dng) return "dng";
  if (contains("NIKON")) return "nef";
  if (contains("SONY")) return "arw";
  if (contains("PENTAX")) return "pef";
  if (contains("SAMSUNG")) return "srw";
  return "tif";
}

}  // namespace

Outcome carve_tiff(CarveWindow& window) {
  const auto head_bytes = window.bytes_at(0, 16);
  if (!head_bytes) return std::nullopt;
  std::array<std::byte, 16> header;
  std::copy(head_bytes->begin(), head_bytes->end(), header.begin());
  const ByteOrder order{header[0] == std::byte{'I'}};

  std::vector<std::uint32_t> pending{order.u32(header, 4)};
  std::vector<std::uint32_t> visited;
  std::uint32_t directories = 0;
  std::uint32_t reads = 0;
  std::uint64_t end = 8;
  std::string make;
  bool dng = false;
  std::vector<Entry> entries;

  const auto push = [&](std::uint32_t offset) {
    if (pending.size() < kMaxPending) pending.push_back(offset);
  };
  std::vector<CarvePlace> places;
  const auto place = [&](std::uint64_t offset) {
    if (places.size() < kMaxPlaces) places.push_back({offset, offset + 1});
  };
  const auto reach = [&](std::uint64_t offset, std::uint64_t length) {
    if (offset + length > kTiffLimit) return;
    end = std::max(end, offset + length);
    if (length != 0) place(offset);
  };

  while (!pending.empty()) {
    const std::uint32_t o = pending.back();
    pending.pop_back();
    if (o < 8 || o >= kTiffLimit || directories >= kMaxDirectories ||
        std::find(visited.begin(), visited.end(), o) != visited.end())
      continue;
    visited.push_back(o);
    if (++reads > kMaxDirectoryReads) break;

    const bool first = directories == 0;
    const auto count_bytes = window.bytes_at(o, 2);
    const std::uint32_t c = count_bytes ? order.u16(*count_bytes, 0) : 0;
    const auto table = c == 0 || c > kMaxEntries ? std::nullopt : window.bytes_at(o + 2u, 12u * c + 4u);
    if (!table) {
      if (first) return std::nullopt;
      continue;
    }
    end = std::max<std::uint64_t>(end, o + 2u + 12u * c + 4u);
    const std::uint32_t next_directory = order.u32(*table, 12u * c);
    entries.clear();
    for (std::uint32_t i = 0; i < c; ++i) {
      const Entry entry = tiff_entry(table->subspan(12u * i, 12), order);
      const std::uint32_t element = element_size(entry.type);
      if (first && (element == 0 || (!entries.empty() && entry.tag < entries.back().tag))) return std::nullopt;
      entries.push_back(entry);
    }

    // The table is copied out: from here on the window may be refilled.
    const Entry* make_entry = nullptr;
    std::array<const Entry*, 6> kept{};  // the last entry of each tag whose list is kept
    const std::array<std::uint16_t, 6> kept_tags{kTagStripOffsets, kTagStripByteCounts, kTagTileOffsets,
                                                 kTagTileByteCounts, kTagJpegOffset, kTagJpegLength};
    for (const Entry& entry : entries) {
      if (element_size(entry.type) == 0) continue;  // skipped in later directories
      if (entry.size >= 5) {
        if (entry.value + entry.size > kTiffLimit) continue;
        end = std::max(end, entry.value + entry.size);
        if (entry.size >= kPlaceValueBytes) place(entry.value);
      }
      switch (entry.tag) {
        case kTagMake:
          if (entry.size >= 5 && entry.size <= 63) make_entry = &entry;
          break;
        case kTagSubIfds:
        case kTagExifIfd:
        case kTagGpsIfd:
          if (pending.size() < kMaxPending)
            for (auto offset : value_list(window, entry, order)) push(offset);
          break;
        case kTagDngVersion: dng = true; break;
        default:
          for (std::size_t k = 0; k < kept_tags.size(); ++k)
            if (entry.tag == kept_tags[k]) kept[k] = &entry;
      }
    }
    // A later Make replaces an earlier one, so only the last is read.
    if (make_entry) {
      if (const auto text = window.bytes_at(make_entry->value, make_entry->size)) make = upper_ascii(*text);
    }
    for (std::size_t k = 0; k < kept.size(); k += 2) {
      if (!kept[k] || !kept[k + 1]) continue;
      const auto offsets = value_list(window, *kept[k], order);
      const auto counts = value_list(window, *kept[k + 1], order);
      for (std::size_t i = 0; i < std::min(offsets.size(), counts.size()); ++i) reach(offsets[i], counts[i]);
    }
    push(next_directory);
    ++directories;
  }

  if (end <= 255) return std::nullopt;
  CarveHit hit = estimated(raw_extension(header, make, dng), std::min(end, window.available()));
  hit.places = std::move(places);
  return hit;
}

Outcome carve_raf(CarveWindow& window) {
  const auto header = window.bytes_at(0, 108);
  if (!header || std::memcmp(header->data(), "FUJIFILMCCD-RAW", 15) != 0) return std::nullopt;
  std::uint64_t end = 0;
  std::vector<CarvePlace> places;
  for (std::size_t at : {84, 92, 100}) {
    const std::uint64_t offset = be32(*header, at);
    const std::uint64_t length = be32(*header, at + 4);
    end = std::max(end, offset + length);
    places.push_back({offset, offset + 1});
  }
  if (end <= 1024) return std::nullopt;
  CarveHit hit = estimated("raf", std::min(end, window.available()));
  hit.places = std::move(places);
  return hit;
}

}  // namespace relvane::carve

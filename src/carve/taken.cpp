#include "carve/taken.h"

#include <array>
#include <algorithm>
#include <cstring>
#include <vector>
#include <fmt/format.h>

#include "util/bytes.h"

namespace relvane {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
// Seconds from 1904-01-01, where movie headers count from, to 1970-01-01.
constexpr std::uint64_t kMovieEpochToUnix = 2'082'844'800;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days-from-civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

std::optional<FileTime> from_unix_seconds(std::uint64_t seconds) {
  // Years past 2200 are a broken field, not a date.
  if (seconds == 0 || seconds > 7'258'118'400ULL) return std::nullopt;
  return kUnixEpochAsFileTime + seconds * kTicksPerSecond;
}

// Reads exactly out.size() bytes at offset, or says it could not.
bool read_exact(const FileBytes& bytes, std::uint64_t offset, std::span<std::byte> out) {
  return offset <= bytes.size() && bytes.size() - offset >= out.size() && bytes.read_at(offset, out) == out.size();
}

template <std::size_t N>
std::optional<std::array<std::byte, N>> read_array(const FileBytes& bytes, std::uint64_t offset) {
  std::array<std::byte, N> out{};
  if (!read_exact(bytes, offset, out)) return std::nullopt;
  return out;
}

bool starts_with(std::span<const std::byte> bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// A TIFF structure at `base` of the file, its offsets counted from base.
class Tiff {
 public:
  Tiff(const FileBytes& bytes, std::uint64_t base) : bytes_(bytes), base_(base) {}

  // Reads the header; false when it is none.
  bool open() {
    const auto head = read_array<8>(bytes_, base_);
    if (!head) return false;
    if (starts_with(*head, "II")) big_ = false;
    else if (starts_with(*head, "MM")) big_ = true;
    else return false;
    // 42 for TIFF and most raws; Olympus and Panasonic raws change it.
    const std::uint16_t magic = u16(*head, 2);
    if (magic != 42 && magic != 0x4F52 && magic != 0x5352 && magic != 0x55) return false;
    first_ifd_ = u32(*head, 4);
    return true;
  }

  // The date from IFD0's Exif directory (DateTimeOriginal, then
  // DateTimeDigitized), else IFD0's own DateTime. A directory that is itself
  // the Exif one (a CR3's CMT2 box) is read the same way.
  std::optional<FileTime> date() {
    std::optional<FileTime> original, digitized, modified;
    std::uint32_t exif = 0;
    scan_ifd(first_ifd_, [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
      if (tag == 0x8769 && (type == 4 || type == 13)) exif = value;
      if (type != 2 || count < 19) return;
      if (tag == 0x0132) modified = date_at(value);
      if (tag == 0x9003) original = date_at(value);
      if (tag == 0x9004) digitized = date_at(value);
    });
    if (exif != 0 && !original) {
      scan_ifd(exif, [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        if (type != 2 || count < 19) return;
        if (tag == 0x9003) original = date_at(value);
        if (tag == 0x9004) digitized = date_at(value);
      });
    }
    if (original) return original;
    if (digitized) return digitized;
    return modified;
  }

 private:
  std::uint16_t u16(std::span<const std::byte> b, std::size_t at) const { return big_ ? be16(b, at) : le16(b, at); }
  std::uint32_t u32(std::span<const std::byte> b, std::size_t at) const { return big_ ? be32(b, at) : le32(b, at); }

  template <typename Visit>
  void scan_ifd(std::uint32_t offset, Visit visit) {
    const auto count_bytes = read_array<2>(bytes_, base_ + offset);
    if (!count_bytes) return;
    // Real directories hold a few dozen entries; more is a broken count.
    const std::uint16_t count = std::min<std::uint16_t>(u16(*count_bytes, 0), 512);
    std::vector<std::byte> entries(static_cast<std::size_t>(count) * 12);
    const std::size_t got = bytes_.read_at(base_ + offset + 2, entries);
    for (std::size_t at = 0; at + 12 <= got; at += 12) {
      const std::span<const std::byte> e(entries.data() + at, 12);
      visit(u16(e, 0), u16(e, 2), u32(e, 4), u32(e, 8));
    }
  }

  std::optional<FileTime> date_at(std::uint32_t offset) {
    const auto text = read_array<19>(bytes_, base_ + offset);
    if (!text) return std::nullopt;
    return exif_date(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  }

  const FileBytes& bytes_;
  std::uint64_t base_;
  bool big_ = false;
  std::uint32_t first_ifd_ = 0;
};

std::optional<FileTime> tiff_date(const FileBytes& bytes, std::uint64_t base) {
  Tiff tiff(bytes, base);
  if (!tiff.open()) return std::nullopt;
  return tiff.date();
}

// A JPEG's Exif block (an APP1 segment before the scan data).
std::optional<FileTime> jpeg_date(const FileBytes& bytes, std::uint64_t start) {
  std::uint64_t at = start + 2;
  for (int segment = 0; segment < 64; ++segment) {
    const auto head = read_array<4>(bytes, at);
    if (!head || std::to_integer<std::uint8_t>((*head)[0]) != 0xFF) return std::nullopt;
    const auto marker = std::to_integer<std::uint8_t>((*head)[1]);
    if (marker == 0xFF) {  // fill byte
      at += 1;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // the picture's data: no Exif before it
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const std::uint16_t length = be16(*head, 2);
    if (length < 2) return std::nullopt;
    if (marker == 0xE1 && length >= 16) {
      const auto id = read_array<6>(bytes, at + 4);
      if (id && starts_with(*id, std::string_view("Exif\0\0", 6)))
        if (auto date = tiff_date(bytes, at + 10)) return date;
    }
    at += 2 + std::uint64_t{length};
  }
  return std::nullopt;
}

// Reads big-endian fields from a box held in memory; any read past its end
// leaves it failed, and every later read then gives 0.
class BoxCursor {
 public:
  explicit BoxCursor(std::span<const std::byte> bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}

  std::uint64_t field(unsigned size) {
    if (size == 0) return 0;
    std::uint64_t value = 0;
    if (size == 2) value = get<std::uint16_t>();
    else if (size == 4) value = get<std::uint32_t>();
    else if (size == 8) value = get<std::uint64_t>();
    else failed_ = true;
    return value;
  }
  std::uint8_t u8() { return get<std::uint8_t>(); }
  std::uint16_t u16() { return get<std::uint16_t>(); }
  std::uint32_t u32() { return get<std::uint32_t>(); }
  void skip(std::size_t count) {
    if (failed_ || count > bytes_.size() - at_) failed_ = true;
    else at_ += count;
  }
  std::size_t at() const { return at_; }
  bool ok() const { return !failed_; }

 private:
  template <typename T>
  T get() {
    const auto value = failed_ ? std::nullopt : try_be<T>(bytes_, at_);
    if (!value) {
      failed_ = true;
      return 0;
    }
    at_ += sizeof(T);
    return *value;
  }

  std::span<const std::byte> bytes_;
  std::size_t at_;
  bool failed_ = false;
};

// The item boxes a HEIF still image keeps its Exif block in are small (a few
// entries each); bigger ones are not read.
constexpr std::uint64_t kMaxItemBox = 256 * 1024;

// Reads a whole box of [at, at + size) whose size is small enough.
std::optional<std::vector<std::byte>> read_box(const FileBytes& bytes, std::uint64_t at, std::uint64_t size) {
  if (size > kMaxItemBox) return std::nullopt;
  std::vector<std::byte> out(static_cast<std::size_t>(size));
  if (!read_exact(bytes, at, out)) return std::nullopt;
  return out;
}

// The item id of the first 'Exif' item an iinf box lists (its body after the
// box header), or 0.
std::uint32_t exif_item_id(std::span<const std::byte> iinf) {
  BoxCursor c(iinf);
  const std::uint8_t version = c.u8();
  c.skip(3);
  const std::uint32_t count = version == 0 ? c.u16() : c.u32();
  for (std::uint32_t i = 0; i < count && c.ok(); ++i) {
    const std::size_t start = c.at();
    const std::uint32_t size = c.u32();
    const std::uint32_t type = c.u32();
    if (!c.ok() || size < 8 || size > iinf.size() - start) return 0;
    if (type == 0x696E6665) {  // 'infe'
      BoxCursor e(iinf.subspan(start + 8, size - 8));
      const std::uint8_t infe_version = e.u8();
      e.skip(3);
      if (infe_version >= 2) {
        const std::uint32_t id = infe_version == 2 ? e.u16() : e.u32();
        e.skip(2);  // protection index
        if (e.u32() == 0x45786966 && e.ok() && id != 0) return id;  // 'Exif'
      }
    }
    c = BoxCursor(iinf, start + size);
  }
  return 0;
}

// Where an item's bytes begin in the file and how many there are, from an iloc
// box's body; only items kept whole in the file (construction method 0) or in
// the idat box (method 1, given as idat's body) are placed.
struct ItemPlace {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
std::optional<ItemPlace> item_place(std::span<const std::byte> iloc, std::uint32_t item,
                                    std::optional<ItemPlace> idat) {
  BoxCursor c(iloc);
  const std::uint8_t version = c.u8();
  c.skip(3);
  if (version > 2) return std::nullopt;
  const std::uint8_t sizes = c.u8(), more = c.u8();
  const unsigned offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
  const unsigned index_size = version >= 1 ? more & 15 : 0;
  const std::uint32_t count = version < 2 ? c.u16() : c.u32();
  for (std::uint32_t i = 0; i < count && c.ok(); ++i) {
    const std::uint32_t id = version < 2 ? c.u16() : c.u32();
    const unsigned method = version >= 1 ? c.u16() & 15 : 0;
    c.skip(2);  // data reference
    const std::uint64_t base = c.field(base_size);
    const std::uint16_t extents = c.u16();
    std::optional<ItemPlace> first;
    for (std::uint16_t e = 0; e < extents && c.ok(); ++e) {
      c.field(index_size);
      const std::uint64_t offset = c.field(offset_size), length = c.field(length_size);
      if (e == 0) first = ItemPlace{offset, length};
    }
    if (!c.ok()) return std::nullopt;
    if (id != item) continue;
    // An Exif block is one piece; one split in several is not read.
    if (extents != 1 || !first) return std::nullopt;
    const auto offset = checked_add(base, first->offset);
    if (!offset) return std::nullopt;
    if (method == 0) return ItemPlace{*offset, first->length};
    if (method != 1 || !idat) return std::nullopt;
    // Within idat; a length of 0 means up to its end.
    if (*offset > idat->length) return std::nullopt;
    const std::uint64_t room = idat->length - *offset;
    const std::uint64_t length = first->length == 0 ? room : first->length;
    if (length > room) return std::nullopt;
    return ItemPlace{idat->offset + *offset, length};
  }
  return std::nullopt;
}

// A HEIF still image's date: the Exif item its meta box (of [from, to)
// after the box header) lists.
std::optional<FileTime> heif_date(const FileBytes& bytes, std::uint64_t from, std::uint64_t to) {
  std::optional<std::vector<std::byte>> iinf, iloc;
  std::optional<ItemPlace> idat;
  std::uint64_t at = from + 4;  // version and flags
  for (int box = 0; box < 64 && at + 8 <= to; ++box) {
    const auto h = read_array<8>(bytes, at);
    if (!h) return std::nullopt;
    const std::uint64_t size = be32(*h, 0);
    if (size < 8 || size > to - at) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(h->data()) + 4, 4);
    if (type == "iinf") iinf = read_box(bytes, at + 8, size - 8);
    else if (type == "iloc") iloc = read_box(bytes, at + 8, size - 8);
    else if (type == "idat") idat = ItemPlace{at + 8, size - 8};
    at += size;
  }
  if (!iinf || !iloc) return std::nullopt;
  const std::uint32_t item = exif_item_id(*iinf);
  if (item == 0) return std::nullopt;
  const auto place = item_place(*iloc, item, idat);
  if (!place || place->length < 4 + 8 || place->offset > bytes.size() ||
      place->length > bytes.size() - place->offset)
    return std::nullopt;
  // The block opens with the offset of its TIFF header past these 4 bytes
  // ("Exif\0\0" usually lies between).
  const auto head = read_array<10>(bytes, place->offset);
  if (!head) return std::nullopt;
  const std::uint32_t skip = be32(*head, 0);
  if (skip <= place->length - 4 - 8)
    if (auto date = tiff_date(bytes, place->offset + 4 + skip)) return date;
  // Some writers put 0 there and the "Exif\0\0" before the header anyway.
  if (skip == 0 && starts_with(std::span(*head).subspan(4), std::string_view("Exif\0\0", 6)))
    return tiff_date(bytes, place->offset + 10);
  return std::nullopt;
}

// The boxes of an ISO media file (MP4, MOV, CR3, HEIC): a HEIF image's Exif
// item, else the movie header's creation time, else a CR3's Exif directory.
std::optional<FileTime> movie_date(const FileBytes& bytes) {
  constexpr std::array<std::byte, 16> kCanonUuid{
      std::byte{0x85}, std::byte{0xc0}, std::byte{0xb6}, std::byte{0x87}, std::byte{0x82}, std::byte{0x0f},
      std::byte{0x11}, std::byte{0xe0}, std::byte{0x81}, std::byte{0x11}, std::byte{0xf4}, std::byte{0xce},
      std::byte{0x46}, std::byte{0x2b}, std::byte{0x6a}, std::byte{0x48}};
  std::optional<FileTime> exif, heif, movie;
  int budget = 4096;  // boxes looked at, whatever the file claims
  // Walks the boxes in [from, to), descending into moov and Canon's uuid box.
  auto walk = [&](auto& self, std::uint64_t from, std::uint64_t to, int depth) -> void {
    std::uint64_t at = from;
    while (at + 8 <= to && budget-- > 0) {
      const auto head = read_array<16>(bytes, at);
      std::array<std::byte, 16> h{};
      if (head) h = *head;
      else if (!read_exact(bytes, at, std::span(h).first(8))) return;
      std::uint64_t size = be32(h, 0);
      std::uint64_t header = 8;
      if (size == 1) {
        if (!head) return;
        size = be64(h, 8);
        header = 16;
      } else if (size == 0) {
        size = to - at;
      }
      if (size < header || size > to - at) return;
      const std::string_view type(reinterpret_cast<const char*>(h.data()) + 4, 4);
      if (type == "moov" && depth == 0 && !movie) {
        self(self, at + header, at + size, 1);
      } else if (type == "meta" && depth == 0 && !heif) {
        heif = heif_date(bytes, at + header, at + size);
      } else if (type == "mvhd" && depth == 1 && !movie) {
        const auto body = read_array<20>(bytes, at + header);
        if (body) {
          const std::uint64_t created = std::to_integer<std::uint8_t>((*body)[0]) == 1 ? be64(*body, 4) : be32(*body, 4);
          if (created > kMovieEpochToUnix) movie = from_unix_seconds(created - kMovieEpochToUnix);
        }
      } else if (type == "uuid" && depth == 1) {
        const auto id = read_array<16>(bytes, at + header);
        if (id && *id == kCanonUuid) self(self, at + header + 16, at + size, 2);
      } else if (type == "CMT2" && depth == 2 && !exif) {
        exif = tiff_date(bytes, at + header);
      }
      at += size;
    }
  };
  walk(walk, 0, bytes.size(), 0);
  if (heif) return heif;
  if (movie) return movie;
  return exif;
}

bool is_box_type(std::span<const std::byte> head) {
  const std::string_view type(reinterpret_cast<const char*>(head.data()) + 4, 4);
  return type == "ftyp" || type == "moov" || type == "mdat" || type == "wide" || type == "free" ||
         type == "skip" || type == "pnot";
}

// A Minolta raw: blocks after "\0MRM", the TTW one holding a TIFF.
std::optional<FileTime> mrw_date(const FileBytes& bytes) {
  const auto head = read_array<8>(bytes, 0);
  if (!head) return std::nullopt;
  const std::uint64_t end = std::min<std::uint64_t>(8 + std::uint64_t{be32(*head, 4)}, bytes.size());
  std::uint64_t at = 8;
  for (int block = 0; block < 32 && at + 8 <= end; ++block) {
    const auto b = read_array<8>(bytes, at);
    if (!b) return std::nullopt;
    if (starts_with(*b, std::string_view("\0TTW", 4))) return tiff_date(bytes, at + 8);
    at += 8 + std::uint64_t{be32(*b, 4)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<MovieFacts> movie_facts(const FileBytes& bytes) {
  const auto first = read_array<8>(bytes, 0);
  if (!first || !is_box_type(*first)) return std::nullopt;
  MovieFacts facts;
  bool found = false;
  int budget = 4096;
  auto walk = [&](auto& self, std::uint64_t from, std::uint64_t to, int depth) -> void {
    std::uint64_t at = from;
    while (at + 8 <= to && budget-- > 0) {
      const auto h = read_array<8>(bytes, at);
      if (!h) return;
      std::uint64_t size = be32(*h, 0);
      std::uint64_t header = 8;
      if (size == 1) {
        const auto large = read_array<8>(bytes, at + 8);
        if (!large) return;
        size = be64(*large, 0);
        header = 16;
      } else if (size == 0) {
        size = to - at;
      }
      if (size < header || size > to - at) return;
      const std::string_view type(reinterpret_cast<const char*>(h->data()) + 4, 4);
      if ((type == "moov" && depth == 0) || (type == "trak" && depth == 1)) {
        self(self, at + header, at + size, depth + 1);
      } else if (type == "mvhd" && depth == 1) {
        if (const auto body = read_array<32>(bytes, at + header)) {
          const bool v1 = std::to_integer<std::uint8_t>((*body)[0]) == 1;
          const std::uint32_t scale = be32(*body, v1 ? 20 : 12);
          const std::uint64_t duration = v1 ? be64(*body, 24) : be32(*body, 16);
          if (scale != 0 && duration != UINT64_MAX && duration != UINT32_MAX)
            facts.seconds = static_cast<double>(duration) / scale;
          found = true;
        }
      } else if (type == "tkhd" && depth == 2 && facts.width == 0) {
        if (const auto body = read_array<96>(bytes, at + header)) {
          const bool v1 = std::to_integer<std::uint8_t>((*body)[0]) == 1;
          facts.width = static_cast<int>(be32(*body, v1 ? 88 : 76) >> 16);
          facts.height = static_cast<int>(be32(*body, v1 ? 92 : 80) >> 16);
          if (facts.height == 0) facts.width = 0;
        }
      }
      at += size;
    }
  };
  walk(walk, 0, bytes.size(), 0);
  if (!found) return std::nullopt;
  return facts;
}

std::optional<FileTime> exif_date(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
             minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*year < 1970 || *year > 2199 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  static constexpr std::array<unsigned, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*day > kDays[*month - 1] || (*month == 2 && *day == 29 && !leap)) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day);
  const auto seconds = static_cast<std::uint64_t>(days) * 86'400 + *hour * 3'600ULL + *minute * 60ULL +
                       std::min(*second, 59u);
  return kUnixEpochAsFileTime + seconds * kTicksPerSecond;
}

std::string taken_text(FileTime taken) {
  const std::string stamp = utc_timestamp_text(taken);  // "2024-03-05T07:08:09Z"
  if (stamp.size() < 19) return stamp;
  return stamp.substr(0, 10) + ' ' + stamp.substr(11, 8);
}

std::optional<FileTime> date_taken(const FileBytes& bytes) {
  const auto head = read_array<16>(bytes, 0);
  if (!head) return std::nullopt;
  const auto b0 = std::to_integer<std::uint8_t>((*head)[0]);
  const auto b1 = std::to_integer<std::uint8_t>((*head)[1]);
  if (b0 == 0xFF && b1 == 0xD8) return jpeg_date(bytes, 0);
  if (starts_with(*head, "II") || starts_with(*head, "MM")) return tiff_date(bytes, 0);
  if (starts_with(*head, "FUJIFILMCCD-RAW")) {
    // The embedded JPEG carries the Exif block.
    const auto at = read_array<4>(bytes, 84);
    if (!at) return std::nullopt;
    const std::uint64_t jpeg = be32(*at, 0);
    const auto soi = read_array<2>(bytes, jpeg);
    if (!soi || std::to_integer<std::uint8_t>((*soi)[0]) != 0xFF || std::to_integer<std::uint8_t>((*soi)[1]) != 0xD8)
      return std::nullopt;
    return jpeg_date(bytes, jpeg);
  }
  if (starts_with(*head, std::string_view("\0MRM", 4))) return mrw_date(bytes);
  if (is_box_type(*head)) return movie_date(bytes);
  return std::nullopt;
}

}  // namespace relvane

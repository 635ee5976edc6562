// Verifiers for GIF, BMP, TIFF (with the raws built on it) and Fujifilm RAF.
// Each walks the file's structure from its bytes alone, through the same
// bounded read window and field rules as the carvers, and answers Damaged
// with what is wrong and where. GIF frames and LZW strips of a TIFF are
// decoded far enough to count the pixels or bytes they give (no picture is
// kept), which finds zeros and foreign bytes inside the compressed data.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "carve/carve_window.h"
#include "carve/image_fields.h"
#include "carve/verifiers.h"
#include "util/bytes.h"

namespace relvane::verify {

namespace {

using carve::TiffEntry;
using carve::TiffOrder;
using enum carve::TiffTag;

// A file's bytes as the carving window reads them.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const FileBytes& bytes) : bytes_(bytes) {}
  std::uint64_t length() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    return bytes_.read_at(offset, buffer);
  }

 private:
  const FileBytes& bytes_;
};

// A window over the whole file whose reads fail once the stop flag is set.
struct FileWindow {
  FileWindow(const FileBytes& bytes, const std::atomic<bool>& stop)
      : source(bytes), shared(source, &stop), window(shared, 0) {}
  FileSource source;
  CarveShared shared;
  CarveWindow window;
};

// A part of a file, as a file of its own.
class SliceBytes final : public FileBytes {
 public:
  SliceBytes(const FileBytes& bytes, std::uint64_t offset, std::uint64_t size)
      : bytes_(bytes), offset_(offset), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const override {
    if (offset >= size_) return 0;
    return bytes_.read_at(offset_ + offset,
                          out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset))));
  }

 private:
  const FileBytes& bytes_;
  std::uint64_t offset_;
  std::uint64_t size_;
};

// A JPEG-compressed strip after the tables the TIFF keeps for all of them:
// the tables' stream up to its end marker, then the strip from its first
// marker after SOI, which together read as one whole JPEG.
class StripWithTables final : public FileBytes {
 public:
  StripWithTables(const FileBytes& bytes, std::uint64_t tables, std::uint64_t tables_size, std::uint64_t strip,
                  std::uint64_t strip_size)
      : bytes_(bytes), tables_(tables), head_(tables_size - 2), strip_(strip + 2), tail_(strip_size - 2) {}
  std::uint64_t size() const override { return head_ + tail_; }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const override {
    std::size_t done = 0;
    if (offset < head_) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), head_ - offset));
      done = bytes_.read_at(tables_ + offset, out.first(n));
      if (done < n) return done;
      offset += n;
    }
    if (done == out.size() || offset >= head_ + tail_) return done;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, head_ + tail_ - offset));
    return done + bytes_.read_at(strip_ + (offset - head_), out.subspan(done, n));
  }

 private:
  const FileBytes& bytes_;
  std::uint64_t tables_;
  std::uint64_t head_;
  std::uint64_t strip_;
  std::uint64_t tail_;
};

Verdict damaged(std::string reason) { return {VerifyOutcome::Damaged, std::move(reason)}; }
Verdict verified() { return {VerifyOutcome::Verified, {}}; }
Verdict stopped() { return {VerifyOutcome::NotChecked, "stopped"}; }

// Where pos lies in a span of `size` bytes, in whole per cent below 100
// (a break on the last byte still reads 99 %).
unsigned percent(std::uint64_t pos, std::uint64_t size) {
  if (size == 0 || pos >= size) return pos == 0 ? 0 : 99;
  return static_cast<unsigned>(static_cast<double>(pos) * 100.0 / static_cast<double>(size));
}

bool all_of_byte(CarveWindow& window, std::uint64_t from, std::uint64_t to, std::uint8_t value) {
  for (std::uint64_t p = from; p < to;) {
    const std::uint64_t n = std::min<std::uint64_t>(to - p, 64 * 1024);
    const auto bytes = window.bytes_at(p, n);
    if (!bytes) return false;
    if (std::any_of(bytes->begin(), bytes->end(), [&](std::byte b) { return b != std::byte{value}; })) return false;
    p += n;
  }
  return true;
}

// Counts what an LZW stream decodes to without keeping it: each code's
// string length follows from the code it extends, which is all a count
// needs. GIF packs codes from the low bits and widens them when the next
// free code reaches the width's limit; TIFF packs from the high bits and
// widens one code early.
class LzwCounter {
 public:
  LzwCounter(unsigned min_code_size, bool msb_first)
      : min_(min_code_size), msb_(msb_first), clear_(1u << min_code_size), eoi_(clear_ + 1) {
    reset();
  }

  // Feeds bytes; false once a code that cannot occur has been read.
  bool feed(std::span<const std::byte> bytes) {
    for (std::byte b : bytes) {
      if (ended_ || bad_) return !bad_;
      const auto v = std::to_integer<std::uint32_t>(b);
      if (msb_) {
        bits_ = (bits_ << 8) | v;
      } else {
        bits_ |= v << held_;
      }
      held_ += 8;
      while (held_ >= width_ && !ended_ && !bad_) {
        std::uint32_t code = 0;
        if (msb_) {
          code = (bits_ >> (held_ - width_)) & ((1u << width_) - 1);
          held_ -= width_;
          bits_ &= (1u << held_) - 1;
        } else {
          code = bits_ & ((1u << width_) - 1);
          bits_ >>= width_;
          held_ -= width_;
        }
        take(code);
      }
    }
    return !bad_;
  }

  std::uint64_t count() const { return count_; }
  bool ended() const { return ended_; }
  bool bad() const { return bad_; }

 private:
  void reset() {
    width_ = min_ + 1;
    next_ = clear_ + 2;
    previous_ = kNone;
  }

  void take(std::uint32_t code) {
    if (code == clear_) {
      reset();
      return;
    }
    if (code == eoi_) {
      ended_ = true;
      return;
    }
    std::uint32_t length = 0;
    if (code < clear_) {
      length = 1;
    } else if (previous_ == kNone) {
      bad_ = true;  // after a clear code only a single value can come
      return;
    } else if (code < next_) {
      length = lengths_[code];
    } else if (code == next_ && next_ < kCodes) {
      length = length_of(previous_) + 1;
    } else {
      bad_ = true;
      return;
    }
    count_ += length;
    if (previous_ != kNone && next_ < kCodes) {
      lengths_[next_] = length_of(previous_) + 1;
      ++next_;
      const std::uint32_t limit = 1u << width_;
      if (width_ < 12 && (msb_ ? next_ + 1 >= limit : next_ >= limit)) ++width_;
    }
    previous_ = code;
  }

  std::uint32_t length_of(std::uint32_t code) const { return code < clear_ ? 1 : lengths_[code]; }

  static constexpr std::uint32_t kCodes = 4096;
  static constexpr std::uint32_t kNone = ~0u;
  unsigned min_;
  bool msb_;
  std::uint32_t clear_;
  std::uint32_t eoi_;
  std::uint32_t width_ = 0;
  std::uint32_t next_ = 0;
  std::uint32_t previous_ = kNone;
  std::uint32_t bits_ = 0;
  std::uint32_t held_ = 0;
  std::uint64_t count_ = 0;
  bool ended_ = false;
  bool bad_ = false;
  std::array<std::uint32_t, kCodes> lengths_{};
};

// ---------------------------------------------------------------------------
// GIF

struct SubBlocks {
  enum How : std::uint8_t { Ended, PastEnd, Stopped } how = Ended;
  std::uint64_t end = 0;  // after the terminator, or where the chain broke
};

// Walks data sub-blocks from p; each block's bytes go to `data` (which may
// return false to say the bytes are not what they should be, ending the walk).
template <typename Data>
SubBlocks walk_sub_blocks(CarveWindow& window, std::uint64_t p, const std::atomic<bool>& stop, Data&& data) {
  for (std::uint64_t blocks = 0;; ++blocks) {
    if (blocks % 4096 == 0 && stop.load(std::memory_order_relaxed)) return {SubBlocks::Stopped, p};
    const auto size = window.u8(p);
    if (!size) return {SubBlocks::PastEnd, p};
    if (*size == 0) return {SubBlocks::Ended, p + 1};
    const auto bytes = window.bytes_at(p + 1, *size);
    if (!bytes) return {SubBlocks::PastEnd, p};
    data(*bytes);
    p += 1u + *size;
  }
}

Verdict check_gif(const FileBytes& bytes, const std::atomic<bool>& stop) {
  FileWindow file(bytes, stop);
  CarveWindow& w = file.window;
  const std::uint64_t size = w.available();
  const auto head = w.bytes_at(0, 13);
  if (!head || (std::memcmp(head->data(), "GIF87a", 6) != 0 && std::memcmp(head->data(), "GIF89a", 6) != 0))
    return damaged("the GIF's header is missing or damaged");
  std::uint64_t p = 13 + carve::gif_colour_table_size(byte_at(*head, 10));
  unsigned frames = 0;
  const auto breaks_off = [&](std::uint64_t at) {
    return damaged(fmt::format("the GIF's data breaks off at {} %{}", percent(at, size),
                               frames > 0 ? fmt::format(", after frame {}", frames) : std::string()));
  };
  if (p > size) return breaks_off(size);
  while (true) {
    if (stop.load(std::memory_order_relaxed)) return stopped();
    const auto block = w.u8(p);
    if (!block) return w.stopped() ? stopped() : breaks_off(p);
    if (*block == 0x3B) {
      if (frames == 0) return damaged("the GIF holds no picture");
      if (p + 1 < size && !all_of_byte(w, p + 1, size, 0))
        return w.stopped()
                   ? stopped()
                   : damaged(fmt::format("the GIF ends at {} % and other bytes follow it", percent(p + 1, size)));
      return verified();
    }
    if (*block == 0x21) {
      if (!w.u8(p + 1)) return breaks_off(p);
      const SubBlocks chain = walk_sub_blocks(w, p + 2, stop, [](std::span<const std::byte>) {});
      if (chain.how == SubBlocks::Stopped) return stopped();
      if (chain.how == SubBlocks::PastEnd) return breaks_off(chain.end);
      p = chain.end;
      continue;
    }
    if (*block != 0x2C)
      return damaged(fmt::format("the GIF's structure breaks at {} %{}", percent(p, size),
                                 frames > 0 ? fmt::format(", after frame {}", frames) : std::string()));
    const unsigned frame = ++frames;
    const auto descriptor = w.bytes_at(p, 10);
    if (!descriptor) return breaks_off(p);
    const std::uint64_t pixels = std::uint64_t{le16(*descriptor, 5)} * le16(*descriptor, 7);
    const std::uint64_t table = carve::gif_colour_table_size(byte_at(*descriptor, 9));
    const auto code_size = w.u8(p + 10 + table);
    if (!code_size) return breaks_off(p);
    if (*code_size < 2 || *code_size > 8)
      return damaged(fmt::format("frame {} of the GIF is damaged: its compression header is invalid", frame));
    LzwCounter lzw(*code_size, false);
    const SubBlocks chain =
        walk_sub_blocks(w, p + 11 + table, stop, [&](std::span<const std::byte> data) { lzw.feed(data); });
    if (chain.how == SubBlocks::Stopped) return stopped();
    if (lzw.bad()) return damaged(fmt::format("frame {} of the GIF holds bytes that are not picture data", frame));
    if (chain.how == SubBlocks::PastEnd || lzw.count() < pixels)
      return damaged(fmt::format("frame {} of the GIF is cut: it gives {} % of its pixels", frame,
                                 pixels == 0 ? 0 : percent(lzw.count(), pixels)));
    if (lzw.count() > pixels)
      return damaged(fmt::format("frame {} of the GIF holds more picture data than its size", frame));
    p = chain.end;
  }
}

// ---------------------------------------------------------------------------
// BMP

Verdict check_bmp(const FileBytes& bytes, const std::atomic<bool>& stop) {
  FileWindow file(bytes, stop);
  CarveWindow& w = file.window;
  const std::uint64_t size = w.available();
  const auto head = w.bytes_at(0, carve::BmpHeader::kBytes);
  if (!head || byte_at(*head, 0) != 'B' || byte_at(*head, 1) != 'M')
    return damaged("the BMP's header is missing or cut");
  const carve::BmpHeader h(*head);
  const std::uint32_t file_size = h.file_size;
  const std::uint32_t data_offset = h.data_offset;
  const std::uint32_t header_size = h.header_size;
  const std::int32_t width = h.width;
  const std::uint16_t bits = h.bits;
  const std::uint32_t compression = h.compression;
  if (header_size < 40 || width <= 0 || h.height == 0 || h.planes != 1 || data_offset < 14 + header_size ||
      !h.bits_valid())
    return damaged("the BMP's header is damaged");
  if (file_size != 0 && file_size > size)
    return damaged(fmt::format("the picture's data breaks off at {} %", percent(size, file_size)));
  if (data_offset >= size) return damaged("the BMP breaks off before its picture data");
  const std::uint64_t rows = h.rows();

  // The end of the pixel data: rows padded to 4 bytes, or, for run-length
  // data, the end-of-bitmap mark.
  std::uint64_t end = 0;
  if (h.uncompressed()) {
    end = data_offset + h.pixel_bytes();
    if (end > size)
      return damaged(
          fmt::format("the picture's data breaks off at {} %", percent(size - data_offset, end - data_offset)));
  } else if ((compression == 1 && bits == 8) || (compression == 2 && bits == 4)) {
    // Run-length data: pairs of count and value, or 00 and an escape (00 end
    // of line, 01 end of bitmap, 02 a move of x and y, 3 to FF a run of
    // literal pixels padded to 2 bytes).
    std::uint64_t p = data_offset;
    std::uint64_t line = 0;
    std::uint64_t x = 0;
    const std::uint64_t cols = static_cast<std::uint32_t>(width);
    const auto cut = [&] { return damaged(fmt::format("the picture's data breaks off at line {} of {}", line, rows)); };
    for (std::uint64_t steps = 0;; ++steps) {
      if (steps % 65536 == 0 && stop.load(std::memory_order_relaxed)) return stopped();
      const auto pair = w.bytes_at(p, 2);
      if (!pair) return cut();
      const std::uint8_t count = byte_at(*pair, 0);
      const std::uint8_t value = byte_at(*pair, 1);
      p += 2;
      if (count != 0) {
        x += count;
      } else if (value == 0) {
        ++line;
        x = 0;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        const auto move = w.bytes_at(p, 2);
        if (!move) return cut();
        x += byte_at(*move, 0);
        line += byte_at(*move, 1);
        p += 2;
      } else {
        const std::uint64_t literal = compression == 1 ? value : (value + 1u) / 2;
        p += (literal + 1) / 2 * 2;
        x += value;
      }
      if (line > rows || (line < rows && x > cols))
        return damaged(fmt::format("the picture's data at line {} holds bytes that are not picture data", line));
    }
    end = p;
    if (end > size) return cut();
  } else {
    // JPEG or PNG inside, or bit fields of other writers: the header's
    // image size is all there is to check.
    end = std::uint64_t{data_offset} + h.image_size;
    if (h.image_size == 0 || end > size) return {VerifyOutcome::NotChecked, "the BMP's compression is not checked"};
  }
  // A BMP5 header may place a colour profile after the pixels.
  const auto v5 = header_size >= 124 ? w.bytes_at(0, 14 + 124) : std::nullopt;
  if (v5 && le32(*v5, 14 + 56) == 0x4D424544) {  // 'MBED'
    {
      const std::uint64_t profile_end = 14 + std::uint64_t{le32(*v5, 14 + 112)} + le32(*v5, 14 + 116);
      if (profile_end > size) return damaged("the BMP's colour profile lies past the file's end");
      end = std::max(end, profile_end);
    }
  }
  if (file_size != 0 && file_size < end) return damaged("the BMP's header gives a size smaller than its picture");
  // Some writers pad the file to a multiple of 4 bytes.
  if (size > end + 3 && !all_of_byte(w, end, size, 0))
    return w.stopped()
               ? stopped()
               : damaged(fmt::format("the BMP's picture ends at {} % and other bytes follow it", percent(end, size)));
  return verified();
}

// ---------------------------------------------------------------------------
// TIFF

constexpr std::uint32_t kMaxDirectories = 256;
constexpr std::uint32_t kMaxEntries = 4096;
constexpr std::uint32_t kMaxList = 1u << 20;
// A strip decoded to count its bytes holds at most this much, so a hostile
// row count cannot make the count run long past the data.
constexpr std::uint64_t kMaxStripBytes = 256ull << 20;

// True when [at, at + n) holds a JPEG: SOI first, and EOI at the end or
// followed only by fill (zeros or FF), as some writers pad it.
bool holds_jpeg(CarveWindow& window, std::uint64_t at, std::uint64_t n) {
  if (n < 4) return false;
  const auto soi = window.bytes_at(at, 2);
  if (!soi || byte_at(*soi, 0) != 0xFF || byte_at(*soi, 1) != 0xD8) return false;
  const std::uint64_t tail = std::min<std::uint64_t>(n - 2, 64);
  const auto end = window.bytes_at(at + n - tail, tail);
  if (!end) return false;
  for (std::size_t i = end->size(); i >= 2; --i) {
    if (byte_at(*end, i - 2) == 0xFF && byte_at(*end, i - 1) == 0xD9) return true;
    const std::uint8_t fill = byte_at(*end, i - 1);
    if (fill != 0 && fill != 0xFF) return false;
  }
  return false;
}

struct Directory {
  std::uint32_t offset = 0;
  unsigned number = 0;  // 1 for the first, in the order walked
};

Verdict check_tiff(const FileBytes& bytes, const std::atomic<bool>& stop) {
  FileWindow file(bytes, stop);
  CarveWindow& w = file.window;
  const std::uint64_t size = w.available();
  const auto header = w.bytes_at(0, 8);
  if (!header) return damaged("the TIFF's header is missing");
  const std::uint8_t b0 = byte_at(*header, 0);
  if ((b0 != 'I' && b0 != 'M') || byte_at(*header, 1) != b0) return damaged("the TIFF's header is damaged");
  const TiffOrder order{b0 == 'I'};
  const std::uint32_t first = order.u32(*header, 4);

  std::vector<std::uint32_t> pending{first};
  std::vector<std::uint32_t> visited;
  unsigned number = 0;
  std::uint64_t furthest = 8;
  bool maker_note = false;
  bool pictures = false;
  std::vector<TiffEntry> entries;

  while (!pending.empty()) {
    if (stop.load(std::memory_order_relaxed)) return stopped();
    const std::uint32_t o = pending.back();
    pending.pop_back();
    if (o == 0 || std::find(visited.begin(), visited.end(), o) != visited.end()) continue;
    visited.push_back(o);
    if (++number > kMaxDirectories) return {VerifyOutcome::NotChecked, "the TIFF holds too many directories"};
    const std::string where =
        number == 1 ? "the TIFF's first directory" : fmt::format("directory {} of the TIFF", number);
    const auto count_bytes = w.bytes_at(o, 2);
    if (!count_bytes) return w.stopped() ? stopped() : damaged(where + " lies past the file's end");
    const std::uint16_t count = order.u16(*count_bytes, 0);
    if (count == 0 || count > kMaxEntries) return damaged(where + " is damaged");
    const auto table = w.bytes_at(o + 2u, 12u * count + 4u);
    if (!table) return w.stopped() ? stopped() : damaged(where + " breaks off at the file's end");
    furthest = std::max<std::uint64_t>(furthest, o + 2u + 12u * count + 4u);
    const std::uint32_t next = order.u32(*table, 12u * count);
    entries.clear();
    for (std::uint16_t i = 0; i < count; ++i) entries.push_back(carve::tiff_entry(table->subspan(12u * i, 12), order));

    std::uint32_t width = 0, length = 0, compression = 1, spp = 1, rows_per_strip = 0xFFFFFFFF, planar = 1;
    std::uint32_t tile_width = 0, tile_length = 0, bits = 0;
    bool bits_uniform = true;
    const TiffEntry* lists[6] = {};
    const TiffEntry* jpeg_tables = nullptr;
    const std::array<std::uint16_t, 6> list_tags{kTagStripOffsets,   kTagStripByteCounts, kTagTileOffsets,
                                                 kTagTileByteCounts, kTagJpegOffset,      kTagJpegLength};
    // Some cameras write an odd entry of a type no reader knows, which
    // readers skip; a directory made mostly of such entries is not one.
    const auto unknown = std::count_if(entries.begin(), entries.end(),
                                       [](const TiffEntry& e) { return carve::tiff_element_size(e.type) == 0; });
    if (unknown * 4 > static_cast<std::ptrdiff_t>(entries.size()) || (number == 1 && unknown > 0))
      return damaged(where + " holds bytes that are not directory entries");
    for (const TiffEntry& e : entries) {
      if (carve::tiff_element_size(e.type) == 0) continue;
      if (e.size > 4) {
        if (std::uint64_t{e.value} + e.size > size)
          return damaged(fmt::format("the data of tag {} in {} lies past the file's end", e.tag,
                                     number == 1 ? "the first directory" : fmt::format("directory {}", number)));
        furthest = std::max<std::uint64_t>(furthest, std::uint64_t{e.value} + e.size);
      }
      const auto single = [&]() -> std::uint32_t {
        const auto v = carve::tiff_values(w, e, order, 1);
        return v.empty() ? 0 : v[0];
      };
      switch (e.tag) {
        case kTagWidth:
          width = single();
          break;
        case kTagLength:
          length = single();
          break;
        case kTagCompression:
          compression = single();
          break;
        case kTagSamplesPerPixel:
          spp = single();
          break;
        case kTagRowsPerStrip:
          rows_per_strip = single();
          break;
        case kTagPlanar:
          planar = single();
          break;
        case kTagTileWidth:
          tile_width = single();
          break;
        case kTagTileLength:
          tile_length = single();
          break;
        case kTagBitsPerSample: {
          const auto v = carve::tiff_values(w, e, order, 64);
          if (!v.empty()) bits = v[0];
          bits_uniform = std::all_of(v.begin(), v.end(), [&](std::uint32_t b) { return b == bits; });
          break;
        }
        case kTagJpegTables:
          jpeg_tables = &e;
          break;
        case kTagMakerNote:
          maker_note = true;
          break;
        case kTagSubIfds:
        case kTagExifIfd:
        case kTagGpsIfd:
        case kTagInteropIfd:
          for (const std::uint32_t offset : carve::tiff_values(w, e, order, 256)) {
            if (pending.size() >= kMaxDirectories) break;
            pending.push_back(offset);
          }
          break;
        default:
          for (std::size_t k = 0; k < list_tags.size(); ++k)
            if (e.tag == list_tags[k]) lists[k] = &e;
      }
    }

    const std::string in = number == 1 ? "" : fmt::format(" of directory {}", number);
    // Strips, then tiles, then the JPEG preview.
    for (std::size_t k = 0; k < 6; k += 2) {
      if (!lists[k] && !lists[k + 1]) continue;
      const char* part = k == 0 ? "strip" : k == 2 ? "tile" : "preview picture";
      if (!lists[k] || !lists[k + 1]) return damaged(fmt::format("the {} list{} is incomplete", part, in));
      const auto offsets = carve::tiff_values(w, *lists[k], order, kMaxList);
      const auto counts = carve::tiff_values(w, *lists[k + 1], order, kMaxList);
      if (offsets.empty() || offsets.size() != counts.size())
        return w.stopped() ? stopped() : damaged(fmt::format("the {} list{} is damaged", part, in));
      pictures = true;
      const bool tiles = k == 2;
      // Bytes each strip or tile decodes to, when known.
      std::uint64_t row_bytes = 0;
      if (bits_uniform && bits > 0 && bits <= 32 && spp >= 1 && spp <= 16) {
        const std::uint64_t samples = planar == 2 ? 1 : spp;
        row_bytes = ((tiles ? tile_width : width) * samples * bits + 7) / 8;
      }
      const std::uint64_t per_plane = planar == 2 && spp > 1 ? (offsets.size() + spp - 1) / spp : offsets.size();
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (i % 256 == 0 && stop.load(std::memory_order_relaxed)) return stopped();
        const std::uint64_t at = offsets[i];
        const std::uint64_t n = counts[i];
        const std::string name =
            k == 4 ? fmt::format("the preview picture{}", in) : fmt::format("{} {}{}", part, i + 1, in);
        if (at + n > size) {
          return damaged(fmt::format(
              "{} lies past the file's end{}", name,
              at < size ? fmt::format(" (the file breaks off at {} % of it)", percent(size - at, n)) : std::string()));
        }
        furthest = std::max(furthest, at + n);
        if (n == 0) continue;
        if (k == 4 || compression == 6 || compression == 7) {
          const auto soi = w.bytes_at(at, 2);
          const bool starts_jpeg = soi && byte_at(*soi, 0) == 0xFF && byte_at(*soi, 1) == 0xD8;
          if ((k == 4 || compression == 7 || starts_jpeg) && !holds_jpeg(w, at, n))
            return w.stopped() ? stopped() : damaged(fmt::format("{} is not a whole JPEG picture", name));
          if (k != 4 && compression == 7) {
            // Decoded, with the shared tables in front when there are any.
            const bool shared = jpeg_tables != nullptr && jpeg_tables->size > 4 &&
                                holds_jpeg(w, jpeg_tables->value, jpeg_tables->size);
            const Verdict strip =
                shared ? verify_jpeg_strip(StripWithTables(bytes, jpeg_tables->value, jpeg_tables->size, at, n), stop)
                       : verify_jpeg_strip(SliceBytes(bytes, at, n), stop);
            if (strip.outcome == VerifyOutcome::Damaged) return damaged(fmt::format("{}: {}", name, strip.reason));
            if (stop.load(std::memory_order_relaxed)) return stopped();
          }
          continue;
        }
        if (compression != 5 || row_bytes == 0) continue;
        // LZW: the strip must decode to its rows. Old-style LZW (low bits
        // first, from early writers) is not counted.
        const auto lead = w.bytes_at(at, std::min<std::uint64_t>(n, 2));
        if (!lead || (n >= 2 && byte_at(*lead, 0) == 0 && (byte_at(*lead, 1) & 1) != 0)) continue;
        std::uint64_t expected = 0;
        if (tiles) {
          expected = row_bytes * tile_length;
        } else {
          const std::uint64_t strip = i % per_plane;
          const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, length);
          const std::uint64_t first_row = strip * rows;
          expected = row_bytes * (first_row >= length ? 0 : std::min<std::uint64_t>(rows, length - first_row));
        }
        if (expected == 0 || expected > kMaxStripBytes) continue;
        LzwCounter lzw(8, true);
        for (std::uint64_t p = 0; p < n && !lzw.ended() && !lzw.bad();) {
          const std::uint64_t chunk = std::min<std::uint64_t>(n - p, 64 * 1024);
          const auto data = w.bytes_at(at + p, chunk);
          if (!data) return stopped();
          lzw.feed(*data);
          p += chunk;
          if (lzw.count() > expected + kMaxStripBytes) break;
        }
        if (lzw.bad()) return damaged(fmt::format("{} holds bytes that are not picture data", name));
        if (lzw.count() < expected)
          return damaged(fmt::format("{} is cut: it gives {} % of its picture", name, percent(lzw.count(), expected)));
      }
    }
    if (pending.size() < kMaxDirectories) pending.push_back(next);
  }
  if (!pictures) return damaged("the TIFF holds no picture");
  // Without maker notes (whose data other directories do not list) every
  // byte belongs to something the directories point to.
  if (!maker_note && size > furthest + 16 && !all_of_byte(w, furthest, size, 0))
    return w.stopped() ? stopped()
                       : damaged(fmt::format("the TIFF's data ends at {} % and other bytes follow it",
                                             percent(furthest, size)));
  return verified();
}

// ---------------------------------------------------------------------------
// RAF

Verdict check_raf(const FileBytes& bytes, const std::atomic<bool>& stop) {
  FileWindow file(bytes, stop);
  CarveWindow& w = file.window;
  const std::uint64_t size = w.available();
  const auto header = w.bytes_at(0, 108);
  if (!header || std::memcmp(header->data(), "FUJIFILMCCD-RAW", 15) != 0)
    return damaged("the RAF's header is missing or cut");
  struct Part {
    const char* name;
    std::uint64_t at;
    std::uint64_t n;
  };
  const std::array<Part, 3> parts{{{"preview picture", be32(*header, 84), be32(*header, 88)},
                                   {"sensor header", be32(*header, 92), be32(*header, 96)},
                                   {"sensor data", be32(*header, 100), be32(*header, 104)}}};
  for (const Part& part : parts) {
    if (part.n == 0) continue;
    if (part.at < 108) return damaged(fmt::format("the RAF's header points its {} into itself", part.name));
    if (part.at + part.n > size)
      return damaged(fmt::format(
          "the raw's {} lies past the file's end{}", part.name,
          part.at < size ? fmt::format(" (the file breaks off at {} % of it)", percent(size - part.at, part.n))
                         : std::string()));
  }
  if (parts[0].n == 0 || parts[2].n == 0) return damaged("the RAF lists no preview or no sensor data");
  // The parts follow each other; a header whose parts overlap is damaged.
  for (std::size_t i = 0; i < parts.size(); ++i)
    for (std::size_t j = i + 1; j < parts.size(); ++j)
      if (parts[i].n != 0 && parts[j].n != 0 && parts[i].at < parts[j].at + parts[j].n &&
          parts[j].at < parts[i].at + parts[i].n)
        return damaged(fmt::format("the RAF's header is damaged: its {} and {} overlap", parts[i].name, parts[j].name));
  if (!holds_jpeg(w, parts[0].at, parts[0].n))
    return w.stopped() ? stopped() : damaged("the raw's preview picture is not a whole JPEG picture");
  const Verdict preview = verify_jpeg(SliceBytes(bytes, parts[0].at, parts[0].n), stop);
  if (preview.outcome == VerifyOutcome::Damaged) return damaged("the raw's preview picture: " + preview.reason);
  if (stop.load(std::memory_order_relaxed)) return stopped();
  return verified();
}

// A verdict reached while the stop flag was set may rest on reads that
// failed because of it.
Verdict unless_stopped(Verdict verdict, const std::atomic<bool>& stop) {
  return stop.load(std::memory_order_relaxed) ? stopped() : verdict;
}

}  // namespace

Verdict verify_gif(const FileBytes& bytes, const std::atomic<bool>& stop) {
  return unless_stopped(check_gif(bytes, stop), stop);
}
Verdict verify_bmp(const FileBytes& bytes, const std::atomic<bool>& stop) {
  return unless_stopped(check_bmp(bytes, stop), stop);
}
Verdict verify_tiff(const FileBytes& bytes, const std::atomic<bool>& stop) {
  return unless_stopped(check_tiff(bytes, stop), stop);
}
Verdict verify_raf(const FileBytes& bytes, const std::atomic<bool>& stop) {
  return unless_stopped(check_raf(bytes, stop), stop);
}

}  // namespace relvane::verify

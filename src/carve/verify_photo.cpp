// JPEG and PNG verifiers: each file is decoded to its end by libjpeg-turbo
// or libpng, reading through FileBytes in 256 KiB pieces.
//
// Both libraries report errors through longjmp. Every function that calls
// setjmp keeps only trivially destructible locals, so that the jump never
// skips a destructor; the buffers live in the caller's frame.
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "carve/join_probe.h"
#include "carve/verifiers.h"
#include "util/bytes.h"
#include "util/text.h"

namespace relvane::verify {

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;

// "1,200"
std::string count_text(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

unsigned percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<unsigned>(std::min<std::uint64_t>(99, part * 100 / whole));
}

Verdict damaged(std::string reason) { return Verdict{VerifyOutcome::Damaged, std::move(reason)}; }
Verdict not_checked(std::string reason) { return Verdict{VerifyOutcome::NotChecked, std::move(reason)}; }
Verdict verified() { return Verdict{VerifyOutcome::Verified, {}}; }

// A part of a file: an image stored after the main one (MPF) is verified
// from its own range.
class Slice final : public FileBytes {
 public:
  Slice(const FileBytes& whole, std::uint64_t begin, std::uint64_t length)
      : whole_(whole), begin_(begin), length_(length) {}
  std::uint64_t size() const override { return length_; }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const override {
    if (offset >= length_) return 0;
    out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length_ - offset)));
    return whole_.read_at(begin_ + offset, out);
  }

 private:
  const FileBytes& whole_;
  std::uint64_t begin_;
  std::uint64_t length_;
};

// ---------------------------------------------------------------- JPEG

// The coefficients a progressive JPEG keeps for the whole picture: beyond
// this the photo is too large to check.
constexpr std::uint64_t kMostCoefficientBytes = 384ull * 1024 * 1024;
constexpr long kMostDecoderMemory = 512l * 1024 * 1024;

enum class JpegStop : int { None = 0, Error = 1, Stopped = 2 };

struct JpegContext {
  jpeg_error_mgr err;  // first, so that cinfo->err points at the context
  jpeg_source_mgr src;
  std::jmp_buf jump;
  const FileBytes* bytes = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::byte* buffer = nullptr;
  std::uint64_t next = 0;  // the next offset to read
  bool ran_out = false;
  JDIMENSION ran_out_row = 0;   // output rows done when the data ran out
  int warnings_before_end = 0;  // corruption seen before the data ran out
  int corrupt_warnings = 0;
  int first_warning = 0;
  JDIMENSION first_warning_row = 0;
  bool decoding_rows = false;
  bool rows_done = false;          // every row decoded; the decoder reads on to the end marker
  bool first_warning_after_rows = false;
  bool stopped = false;
  // A probe: the first corruption warning ends the decode, at fault_at.
  bool stop_at_fault = false;
  std::uint64_t fault_at = 0;
  int error_code = 0;
  JDIMENSION error_row = 0;  // output rows done when the error came
  char error_text[JMSG_LENGTH_MAX] = {};
};

JpegContext& context_of(j_common_ptr cinfo) { return *reinterpret_cast<JpegContext*>(cinfo->err); }

// Warnings that mean the compressed data itself is wrong, as opposed to
// unusual but harmless header contents.
bool is_corruption(int code) {
  switch (code) {
    case JWRN_HIT_MARKER:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_TOO_MUCH_DATA:
      return true;
    default:
      return false;
  }
}

// Where the decoder is in the file: what it read minus what it holds unread.
std::uint64_t read_position(const JpegContext& c) {
  return c.next - std::min<std::uint64_t>(c.next, c.src.bytes_in_buffer);
}

void jpeg_error_exit(j_common_ptr cinfo) {
  JpegContext& c = context_of(cinfo);
  c.fault_at = read_position(c);
  c.error_code = cinfo->err->msg_code;
  c.error_row = c.decoding_rows ? reinterpret_cast<j_decompress_ptr>(cinfo)->output_scanline : 0;
  (*cinfo->err->format_message)(cinfo, c.error_text);
  std::longjmp(c.jump, static_cast<int>(JpegStop::Error));
}

void jpeg_emit(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  JpegContext& c = context_of(cinfo);
  const int code = cinfo->err->msg_code;
  if (!is_corruption(code)) return;
  if (c.corrupt_warnings == 0) {
    c.first_warning = code;
    c.first_warning_row = c.decoding_rows ? reinterpret_cast<j_decompress_ptr>(cinfo)->output_scanline : 0;
    c.first_warning_after_rows = c.rows_done;
  }
  c.corrupt_warnings += 1;
  if (c.stop_at_fault) {
    c.fault_at = read_position(c);
    c.error_code = code;
    std::longjmp(c.jump, static_cast<int>(JpegStop::Error));
  }
}

void jpeg_silent(j_common_ptr) {}

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
  JpegContext& c = context_of(reinterpret_cast<j_common_ptr>(cinfo));
  if (c.stop->load(std::memory_order_relaxed)) {
    c.stopped = true;
    std::longjmp(c.jump, static_cast<int>(JpegStop::Stopped));
  }
  const std::size_t n = c.next < c.bytes->size()
                            ? c.bytes->read_at(c.next, std::span<std::byte>(c.buffer, kReadPiece))
                            : 0;
  if (n == 0) {
    // Past the end: an end-of-image marker, as libjpeg's own sources give.
    if (!c.ran_out) {
      c.ran_out = true;
      c.ran_out_row = c.decoding_rows ? cinfo->output_scanline : 0;
      c.warnings_before_end = c.corrupt_warnings;
    }
    c.buffer[0] = std::byte{0xff};
    c.buffer[1] = std::byte{0xd9};
    c.src.next_input_byte = reinterpret_cast<const JOCTET*>(c.buffer);
    c.src.bytes_in_buffer = 2;
    return TRUE;
  }
  c.next += n;
  c.src.next_input_byte = reinterpret_cast<const JOCTET*>(c.buffer);
  c.src.bytes_in_buffer = n;
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  JpegContext& c = context_of(reinterpret_cast<j_common_ptr>(cinfo));
  const auto n = static_cast<std::size_t>(count);
  if (n <= c.src.bytes_in_buffer) {
    c.src.next_input_byte += n;
    c.src.bytes_in_buffer -= n;
    return;
  }
  c.next += n - c.src.bytes_in_buffer;
  c.src.bytes_in_buffer = 0;
}

// What the decode saw: the picture's size, where its data ended, and the
// flat grey band at its bottom, if any.
struct JpegDecode {
  JDIMENSION height = 0;         // rows of the picture
  JDIMENSION output_height = 0;  // rows decoded (scaled)
  bool progressive = false;
  bool too_large = false;
  bool header_read = false;  // the frame and the first scan's header were accepted
  std::uint64_t end = 0;          // offset just after the end-of-image marker
  JDIMENSION grey_from = 0;       // first row of the grey band (scaled); output_height when none
  JDIMENSION grey_rows = 0;
};

// Mid grey: the colour of blocks whose coefficients are all zero, which is
// what a decoder shows where data was missing or zero.
bool grey_row(const JSAMPLE* row, JDIMENSION width, int components) {
  for (JDIMENSION x = 0; x < width * static_cast<JDIMENSION>(components); ++x)
    if (row[x] < 126 || row[x] > 130) return false;
  return true;
}

// Decodes at one eighth of the size: every coefficient is still decoded, so
// corruption shows as it does at full size, but the inverse transform is
// the DC term only. The setjmp frame holds only trivially destructible
// locals.
JpegStop decode_jpeg(JpegContext& c, jpeg_decompress_struct& cinfo, JSAMPLE* row_buffer, std::size_t row_capacity,
                     JpegDecode& out) {
  const int jumped = setjmp(c.jump);
  if (jumped != 0) return static_cast<JpegStop>(jumped);

  jpeg_read_header(&cinfo, TRUE);
  out.header_read = true;
  out.height = cinfo.image_height;
  out.progressive = jpeg_has_multiple_scans(&cinfo) != 0;
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  if (cinfo.jpeg_color_space == JCS_YCbCr) cinfo.out_color_space = JCS_YCbCr;  // no colour conversion
  if (out.progressive) {
    // The whole picture's coefficients stay in memory until the last scan.
    std::uint64_t blocks = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
      const jpeg_component_info& comp = cinfo.comp_info[i];
      const std::uint64_t across = (std::uint64_t{cinfo.image_width} * comp.h_samp_factor + 8 * 4 - 1) / (8 * 4);
      const std::uint64_t down = (std::uint64_t{cinfo.image_height} * comp.v_samp_factor + 8 * 4 - 1) / (8 * 4);
      blocks += (across + 4) * (down + 4);
    }
    if (blocks * 64 * sizeof(JCOEF) > kMostCoefficientBytes) {
      out.too_large = true;
      return JpegStop::None;
    }
  }
  jpeg_calc_output_dimensions(&cinfo);
  const std::size_t row_bytes = std::size_t{cinfo.output_width} * static_cast<std::size_t>(cinfo.output_components);
  if (row_bytes > row_capacity) {
    out.too_large = true;
    return JpegStop::None;
  }
  jpeg_start_decompress(&cinfo);
  out.output_height = cinfo.output_height;
  out.grey_from = cinfo.output_height;
  c.decoding_rows = true;
  const bool check_grey = cinfo.out_color_space == JCS_YCbCr || cinfo.out_color_space == JCS_GRAYSCALE;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row_buffer};
    const JDIMENSION y = cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    if (check_grey && grey_row(row_buffer, cinfo.output_width, cinfo.output_components)) {
      if (out.grey_from == cinfo.output_height) out.grey_from = y;
      out.grey_rows += 1;
    } else {
      out.grey_from = cinfo.output_height;
      out.grey_rows = 0;
    }
    if ((y & 63) == 0 && c.stop->load(std::memory_order_relaxed)) {
      c.stopped = true;
      return JpegStop::Stopped;
    }
  }
  c.decoding_rows = false;
  c.rows_done = true;
  jpeg_finish_decompress(&cinfo);
  out.end = c.next - c.src.bytes_in_buffer;
  return JpegStop::None;
}

// The picture's row in full-size rows, from a scaled row.
std::uint64_t full_row(JDIMENSION scaled, const JpegDecode& d) {
  if (d.output_height == 0) return 0;
  return std::uint64_t{scaled} * d.height / d.output_height;
}

struct JpegResult {
  Verdict verdict;
  std::uint64_t end = 0;  // just after the end-of-image marker, when verified
};

// Sets up the decoder to read through c.
void start_context(JpegContext& c, jpeg_decompress_struct& cinfo) {
  cinfo.err = jpeg_std_error(&c.err);
  c.err.error_exit = jpeg_error_exit;
  c.err.emit_message = jpeg_emit;
  c.err.output_message = jpeg_silent;
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMostDecoderMemory;
  c.src.init_source = source_init;
  c.src.fill_input_buffer = source_fill;
  c.src.skip_input_data = source_skip;
  c.src.resync_to_restart = jpeg_resync_to_restart;
  c.src.term_source = source_term;
  c.src.next_input_byte = nullptr;
  c.src.bytes_in_buffer = 0;
  cinfo.src = &c.src;
}

// The verdict on one decode. look_for_band: a grey band at the bottom
// counts as damage (not in a TIFF's strips, whose bottom is not the
// picture's).
JpegResult judge_decode(const JpegContext& c, const JpegDecode& d, JpegStop how, bool look_for_band) {
  JpegResult result;
  if (how == JpegStop::Stopped || c.stopped) {
    result.verdict = not_checked("stopped");
    return result;
  }
  if (d.too_large) {
    result.verdict = not_checked("too large to check");
    return result;
  }
  if (how == JpegStop::Error) {
    switch (c.error_code) {
      case JERR_OUT_OF_MEMORY:
      case JERR_IMAGE_TOO_BIG:
      case JERR_WIDTH_OVERFLOW:
        result.verdict = not_checked("too large to check");
        return result;
      case JERR_BAD_PRECISION:
      case JERR_SOF_UNSUPPORTED:
      case JERR_ARITH_NOTIMPL:
      case JERR_NOT_COMPILED:
      case JERR_CONVERSION_NOTIMPL:
      case JERR_NOTIMPL:
      case JERR_BAD_J_COLORSPACE:
        // In the header it is a kind the decoder lacks; inside the data, a
        // damaged byte that reads as such a marker.
        if (!d.header_read) {
          result.verdict = not_checked("a kind of JPEG Relvane cannot decode");
          return result;
        }
        break;
      default:
        break;
    }
    if (c.error_code == JERR_NO_SOI) {
      result.verdict = damaged("the file does not begin as a photo does");
      return result;
    }
    if (c.ran_out && !c.decoding_rows && d.output_height == 0 && c.warnings_before_end == 0) {
      result.verdict = damaged("the photo's data breaks off before the picture begins");
      return result;
    }
    if (c.decoding_rows && !d.progressive) {
      result.verdict = damaged(fmt::format("the photo's data is corrupt at row {} of {}",
                                           count_text(full_row(c.error_row, d)), count_text(d.height)));
    } else if (d.header_read) {
      result.verdict = damaged("the photo's data is corrupt");
    } else {
      result.verdict = damaged(fmt::format("the photo's structure is corrupt ({})", c.error_text));
    }
    return result;
  }

  // Corruption first, then an early end: a file cut inside corrupt data is
  // told by its first fault.
  if (c.corrupt_warnings > 0 && !(c.ran_out && c.warnings_before_end == 0)) {
    if (c.first_warning_after_rows) {
      // Every row decoded, yet data is left over before the end marker: the
      // data went wrong somewhere and fell back into step.
      result.verdict = damaged("the photo's data is corrupt: it does not end where the picture does");
    } else if (d.progressive || d.output_height == 0) {
      result.verdict = damaged("the photo's data is corrupt");
    } else {
      result.verdict = damaged(fmt::format("the photo's data is corrupt at row {} of {}",
                                           count_text(full_row(c.first_warning_row, d)), count_text(d.height)));
    }
    return result;
  }
  if (c.ran_out) {
    if (d.progressive) {
      result.verdict = damaged("the photo's data breaks off before its last pass");
    } else {
      result.verdict = damaged(fmt::format("the photo's data breaks off at {} %",
                                           percent(c.ran_out_row, d.output_height)));
    }
    return result;
  }
  // A band of flat grey rows down to the bottom, at least two blocks high:
  // data that decodes without complaint but holds nothing.
  if (look_for_band && d.grey_rows >= 2 && d.grey_rows < d.output_height && d.grey_rows * 100 >= d.output_height) {
    result.verdict = damaged(
        fmt::format("grey from row {} of {}", count_text(full_row(d.grey_from, d)), count_text(d.height)));
    return result;
  }
  result.verdict = verified();
  result.end = d.end;
  return result;
}

JpegResult decode_and_judge(const FileBytes& bytes, const std::atomic<bool>& stop, std::vector<std::byte>& buffer,
                            std::vector<JSAMPLE>& rows, bool look_for_band = true) {
  JpegContext c;
  c.bytes = &bytes;
  c.stop = &stop;
  c.buffer = buffer.data();
  jpeg_decompress_struct cinfo;
  start_context(c, cinfo);

  JpegDecode d;
  const JpegStop how = decode_jpeg(c, cinfo, rows.data(), rows.size(), d);
  jpeg_destroy_decompress(&cinfo);
  return judge_decode(c, d, how, look_for_band);
}

// The images a Multi-Picture Format index (an APP2 "MPF" segment) says are
// stored after the main one, as offsets in the file.
struct MpfImage {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

std::vector<MpfImage> mpf_images(const FileBytes& bytes) {
  std::vector<MpfImage> images;
  std::uint64_t p = 2;
  std::array<std::byte, 4> head{};
  // The header segments come before the first scan.
  for (int segments = 0; segments < 256; ++segments) {
    if (bytes.read_at(p, head) < head.size()) return images;
    if (head[0] != std::byte{0xff}) return images;
    const auto marker = std::to_integer<unsigned>(head[1]);
    if (marker == 0xff) {
      p += 1;
      continue;
    }
    if (marker == 0xda || marker == 0xd9) return images;
    const std::uint64_t length = be16(head, 2);
    if (length < 2) return images;
    if (marker == 0xe2 && length >= 8 + 8) {
      std::vector<std::byte> segment(length - 2);
      if (bytes.read_at(p + 4, segment) < segment.size()) return images;
      if (std::memcmp(segment.data(), "MPF\0", 4) != 0) {
        p += 2 + length;
        continue;
      }
      const std::uint64_t tiff = p + 4 + 4;  // the offsets count from the TIFF header
      const std::span<const std::byte> t = std::span<const std::byte>(segment).subspan(4);
      const bool little = t[0] == std::byte{'I'};
      auto u16 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 2 > t.size()) return std::nullopt;
        return little ? le16(t, at) : be16(t, at);
      };
      auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 4 > t.size()) return std::nullopt;
        return little ? le32(t, at) : be32(t, at);
      };
      const auto ifd = u32(4);
      if (!ifd) return images;
      const auto count = u16(*ifd);
      if (!count) return images;
      for (std::uint32_t i = 0; i < *count; ++i) {
        const std::size_t entry = *ifd + 2 + std::size_t{i} * 12;
        const auto tag = u16(entry);
        const auto n = u32(entry + 4);
        const auto at = u32(entry + 8);
        if (!tag || !n || !at) return images;
        if (*tag != 0xb002) continue;
        for (std::uint32_t k = 0; k + 16 <= *n && k < 16 * 64; k += 16) {
          const auto size = u32(*at + k + 4);
          const auto offset = u32(*at + k + 8);
          if (!size || !offset) return images;
          if (*offset != 0) images.push_back(MpfImage{tiff + *offset, *size});  // 0: the main image
        }
        return images;
      }
      return images;
    }
    p += 2 + length;
  }
  return images;
}

// Bytes after the photo's end that cameras write on purpose: padding of one
// repeated byte, a motion photo's video (an ISO media file), a Samsung
// trailer.
bool known_trailer(const FileBytes& bytes, std::uint64_t from) {
  const std::uint64_t n = bytes.size() - from;
  std::array<std::byte, 8> head{};
  if (bytes.read_at(from, head) >= 8 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) return true;
  std::array<std::byte, 4> tail{};
  if (n >= 4 && bytes.read_at(bytes.size() - 4, tail) == 4 && std::memcmp(tail.data(), "SEFT", 4) == 0) return true;
  if (n > 1024 * 1024) return false;
  std::vector<std::byte> rest(static_cast<std::size_t>(n));
  if (bytes.read_at(from, rest) < rest.size()) return false;
  return std::all_of(rest.begin(), rest.end(), [&](std::byte b) { return b == rest.front(); });
}

}  // namespace

Verdict verify_jpeg(const FileBytes& bytes, const std::atomic<bool>& stop) {
  std::vector<std::byte> buffer(kReadPiece);
  // A row of the eighth-size picture: 65,535 / 8 pixels of up to 4 samples.
  std::vector<JSAMPLE> rows(8192 * 4);
  JpegResult main = decode_and_judge(bytes, stop, buffer, rows);
  if (main.verdict.outcome != VerifyOutcome::Verified) return main.verdict;

  // Previews stored after the photo (MPF) are part of the file: each must be
  // whole, and together they account for the bytes after the photo's end.
  std::uint64_t accounted = main.end;
  for (const MpfImage& image : mpf_images(bytes)) {
    if (image.offset < main.end || image.offset > bytes.size() || image.length > bytes.size() - image.offset)
      return damaged("the file breaks off inside the previews stored after the photo");
    const Slice part(bytes, image.offset, image.length);
    const JpegResult preview = decode_and_judge(part, stop, buffer, rows);
    if (preview.verdict.outcome == VerifyOutcome::NotChecked) return preview.verdict;
    if (preview.verdict.outcome == VerifyOutcome::Damaged)
      return damaged("a preview stored after the photo is damaged: " + preview.verdict.reason);
    accounted = std::max(accounted, image.offset + image.length);
  }
  if (accounted < bytes.size() && !known_trailer(bytes, accounted))
    return damaged(fmt::format("the photo ends before its file does: {} of other data follow it",
                               size_text(bytes.size() - accounted)));
  return main.verdict;
}

Verdict verify_jpeg_strip(const FileBytes& bytes, const std::atomic<bool>& stop) {
  std::vector<std::byte> buffer(kReadPiece);
  std::vector<JSAMPLE> rows(8192 * 4);
  return decode_and_judge(bytes, stop, buffer, rows, false).verdict;
}

// ---------------------------------------------------------------- PNG

// Beyond this many pixels a PNG is too large to check in reasonable time.
constexpr std::uint64_t kMostPngPixels = 400'000'000;
constexpr std::size_t kMostPngRowBytes = 64 * 1024 * 1024;

struct PngContext {
  const FileBytes* bytes = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::uint64_t pos = 0;
  bool ran_out = false;
  bool stopped = false;
  char error_text[256] = {};
};

void png_read_bytes(png_structp png, png_bytep data, std::size_t length) {
  auto& c = *static_cast<PngContext*>(png_get_io_ptr(png));
  if (c.stop->load(std::memory_order_relaxed)) {
    c.stopped = true;
    png_error(png, "stopped");
  }
  const std::size_t n = c.bytes->read_at(c.pos, std::span<std::byte>(reinterpret_cast<std::byte*>(data), length));
  c.pos += n;
  if (n < length) {
    c.ran_out = true;
    png_error(png, "the data ends early");
  }
}

void png_fail(png_structp png, png_const_charp message) {
  auto& c = *static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(c.error_text, sizeof c.error_text, "%s", message);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int passes = 1;
  std::size_t row_bytes = 0;
};

bool png_start(png_structp png, png_infop info, PngHeader& header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  header.passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  header.row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Rows read, counting every pass; false on an error.
bool png_rows(png_structp png, png_infop info, const PngHeader& header, png_bytep row, std::uint64_t& rows_read,
              PngContext& c) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < header.passes; ++pass) {
    for (png_uint_32 y = 0; y < header.height; ++y) {
      png_read_row(png, row, nullptr);
      rows_read += 1;
      if ((y & 63) == 0 && c.stop->load(std::memory_order_relaxed)) {
        c.stopped = true;
        return false;
      }
    }
  }
  png_read_end(png, info);
  return true;
}

Verdict verify_png(const FileBytes& bytes, const std::atomic<bool>& stop) {
  PngContext c;
  c.bytes = &bytes;
  c.stop = &stop;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, png_fail, png_warn);
  if (png == nullptr) return not_checked("out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return not_checked("out of memory");
  }
  png_set_read_fn(png, &c, png_read_bytes);
  // Every chunk's checksum counts, the ancillary ones too.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_chunk_malloc_max(png, 64 * 1024 * 1024);

  struct Destroy {
    png_structp* png;
    png_infop* info;
    ~Destroy() { png_destroy_read_struct(png, info, nullptr); }
  } destroy{&png, &info};

  PngHeader header;
  const bool started = png_start(png, info, header);
  if (c.stopped) return not_checked("stopped");
  if (!started) {
    if (c.ran_out) return damaged("the picture's data breaks off before the picture begins");
    const std::string_view text = c.error_text;
    if (text.find("CRC") != std::string_view::npos)
      return damaged(fmt::format("the picture's {} part fails its checksum",
                                 to_valid_utf8(text.substr(0, text.find(':')))));
    return damaged(fmt::format("the picture's header is corrupt ({})", to_valid_utf8(text)));
  }
  if (std::uint64_t{header.width} * header.height > kMostPngPixels || header.row_bytes > kMostPngRowBytes)
    return not_checked("too large to check");

  std::vector<png_byte> row(header.row_bytes);
  std::uint64_t rows_read = 0;
  const bool whole = png_rows(png, info, header, row.data(), rows_read, c);
  if (c.stopped) return not_checked("stopped");
  const std::uint64_t all_rows = std::uint64_t{header.height} * static_cast<std::uint64_t>(header.passes);
  if (!whole) {
    if (c.ran_out) return damaged(fmt::format("the picture's data breaks off at {} %", percent(rows_read, all_rows)));
    const std::string_view text = c.error_text;
    if (text.find("CRC") != std::string_view::npos) {
      if (rows_read < all_rows)
        return damaged(fmt::format("the picture's data fails its checksum near row {} of {}",
                                   count_text(rows_read % std::max<png_uint_32>(1, header.height) + 1),
                                   count_text(header.height)));
      return damaged(fmt::format("the picture's {} part fails its checksum",
                                 to_valid_utf8(text.substr(0, text.find(':')))));
    }
    if (rows_read < all_rows)
      return damaged(fmt::format("the picture's data is corrupt at row {} of {}",
                                 count_text(rows_read % std::max<png_uint_32>(1, header.height) + 1),
                                 count_text(header.height)));
    return damaged(fmt::format("the picture's structure is corrupt ({})", to_valid_utf8(text)));
  }
  if (c.pos < bytes.size())
    return damaged(fmt::format("the picture ends before its file does: {} of other data follow it",
                               size_text(bytes.size() - c.pos)));
  return verified();
}

}  // namespace relvane::verify

namespace relvane {

// How far past a fault's position foreign bytes may begin.
constexpr std::uint64_t kJpegReadAhead = 512;

Probe probe_jpeg(const FileBytes& bytes, const std::atomic<bool>& stop) {
  using namespace verify;
  std::vector<std::byte> buffer(kReadPiece);
  std::vector<JSAMPLE> rows(8192 * 4);
  JpegContext c;
  c.bytes = &bytes;
  c.stop = &stop;
  c.buffer = buffer.data();
  c.stop_at_fault = true;
  jpeg_decompress_struct cinfo;
  start_context(c, cinfo);
  JpegDecode d;
  const JpegStop how = decode_jpeg(c, cinfo, rows.data(), rows.size(), d);
  jpeg_destroy_decompress(&cinfo);
  if (how == JpegStop::Stopped || c.stopped || d.too_large) return {};
  // The decoder notices foreign bytes after it has read into them, and it
  // may stop on a marker a few bytes before them.
  const auto broken = [&](std::uint64_t at) {
    at = std::min(at, bytes.size());
    return Probe{ProbeOutcome::Broken, at, std::min<std::uint64_t>(at + kJpegReadAhead, bytes.size())};
  };
  if (how == JpegStop::Error) return broken(c.ran_out && !d.header_read ? bytes.size() : c.fault_at);
  if (c.ran_out) return broken(bytes.size());
  if (d.end != bytes.size()) return broken(d.end);
  return {ProbeOutcome::Whole, 0, 0};
}

}  // namespace relvane

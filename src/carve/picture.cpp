#include "carve/picture.h"

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "util/bytes.h"

namespace relvane {

namespace {

// libjpeg reports errors through longjmp: the functions that call setjmp
// keep only trivially destructible locals, so that the jump skips no
// destructor.
struct PictureContext {
  jpeg_error_mgr err;  // first, so that cinfo->err points at the context
  std::jmp_buf jump;
  int error_code = 0;
};

void picture_error_exit(j_common_ptr cinfo) {
  auto& c = *reinterpret_cast<PictureContext*>(cinfo->err);
  c.error_code = cinfo->err->msg_code;
  std::longjmp(c.jump, 1);
}
void picture_emit(j_common_ptr, int) {}
void picture_silent(j_common_ptr) {}

// Reads the header and sets the scale and the output; false on an error.
bool start_picture(PictureContext& c, jpeg_decompress_struct& cinfo, int least_side) {
  if (setjmp(c.jump) != 0) return false;
  jpeg_read_header(&cinfo, TRUE);
  // libjpeg-turbo scales by n/8 inside the inverse DCT: the smallest n
  // whose result still reaches least_side.
  const std::uint64_t longest = std::max(cinfo.image_width, cinfo.image_height);
  unsigned eighths = 8;
  if (least_side > 0 && longest > 0)
    eighths = static_cast<unsigned>(std::clamp<std::uint64_t>((8 * static_cast<std::uint64_t>(least_side) + longest - 1) / longest, 1, 8));
  cinfo.scale_num = eighths;
  cinfo.scale_denom = 8;
  cinfo.out_color_space = JCS_EXT_RGBA;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;  // a preview's look does not need it
  jpeg_calc_output_dimensions(&cinfo);
  return true;
}

// Decodes rows into out (output_width * output_height * 4 bytes); the rows
// done, whatever stops it.
JDIMENSION decode_rows(PictureContext& c, jpeg_decompress_struct& cinfo, std::uint8_t* out) {
  if (setjmp(c.jump) != 0) return cinfo.output_scanline;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 4;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out + static_cast<std::size_t>(cinfo.output_scanline) * stride;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
  }
  const JDIMENSION done = cinfo.output_scanline;
  jpeg_finish_decompress(&cinfo);
  return done;
}

template <std::size_t N>
std::optional<std::array<std::byte, N>> read_array(const FileBytes& bytes, std::uint64_t offset) {
  std::array<std::byte, N> out{};
  if (offset > bytes.size() || bytes.size() - offset < N || bytes.read_at(offset, out) != N) return std::nullopt;
  return out;
}

bool starts_jpeg(const FileBytes& bytes, std::uint64_t offset) {
  const auto soi = read_array<3>(bytes, offset);
  return soi && std::to_integer<std::uint8_t>((*soi)[0]) == 0xFF && std::to_integer<std::uint8_t>((*soi)[1]) == 0xD8 &&
         std::to_integer<std::uint8_t>((*soi)[2]) == 0xFF;
}

// The JPEG previews of a TIFF-based raw: in every directory of IFD0's chain
// and of their SubIFDs, a JPEG offset and length, or one strip of JPEG
// data; the largest that starts as a JPEG.
std::optional<std::pair<std::uint64_t, std::uint64_t>> tiff_preview(const FileBytes& bytes, std::uint64_t base) {
  const auto head = read_array<8>(bytes, base);
  if (!head) return std::nullopt;
  const bool big = std::to_integer<std::uint8_t>((*head)[0]) == 'M';
  auto u16 = [big](std::span<const std::byte> b, std::size_t at) { return big ? be16(b, at) : le16(b, at); };
  auto u32 = [big](std::span<const std::byte> b, std::size_t at) { return big ? be32(b, at) : le32(b, at); };
  std::optional<std::pair<std::uint64_t, std::uint64_t>> best;
  std::vector<std::uint32_t> todo{u32(*head, 4)};
  std::vector<std::uint32_t> seen;
  while (!todo.empty() && seen.size() < 16) {
    const std::uint32_t at = todo.back();
    todo.pop_back();
    if (at == 0 || std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
    seen.push_back(at);
    const auto count_bytes = read_array<2>(bytes, base + at);
    if (!count_bytes) continue;
    const std::size_t count = std::min<std::size_t>(u16(*count_bytes, 0), 512);
    std::vector<std::byte> entries(count * 12 + 4);
    const std::size_t got = base + at + 2 < bytes.size() ? bytes.read_at(base + at + 2, entries) : 0;
    std::uint64_t jpeg = 0, jpeg_length = 0, strip = 0, strip_length = 0;
    std::uint32_t strips = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> consider_later;
    for (std::size_t e = 0; e + 12 <= std::min(got, count * 12); e += 12) {
      const std::span<const std::byte> entry(entries.data() + e, 12);
      const std::uint16_t tag = u16(entry, 0);
      const std::uint16_t type = u16(entry, 2);
      const std::uint32_t n = u32(entry, 4);
      const std::uint32_t value = type == 3 && n == 1 ? u16(entry, 8) : u32(entry, 8);
      if (tag == 513) jpeg = value;
      // Panasonic's RW2 keeps its preview in a tag of its own, as bytes.
      if (tag == 46 && type == 7) consider_later.emplace_back(value, n);
      if (tag == 514) jpeg_length = value;
      if (tag == 273) strip = value, strips = n;
      if (tag == 279 && n == 1) strip_length = value;
      if (tag == 330) {
        if (n == 1) todo.push_back(value);
        else
          for (std::uint32_t i = 0; i < std::min<std::uint32_t>(n, 8); ++i)
            if (const auto p = read_array<4>(bytes, base + value + 4ULL * i)) todo.push_back(u32(*p, 0));
      }
    }
    if (got >= count * 12 + 4) todo.push_back(u32(std::span<const std::byte>(entries).subspan(count * 12), 0));
    auto consider = [&](std::uint64_t at_offset, std::uint64_t length) {
      const std::uint64_t offset = base + at_offset;
      if (length < 4 || offset >= bytes.size() || length > bytes.size() - offset || !starts_jpeg(bytes, offset)) return;
      if (!best || length > best->second) best = std::pair(offset, length);
    };
    consider(jpeg, jpeg_length);
    for (const auto& [offset, length] : consider_later) consider(offset, length);
    if (strips == 1) consider(strip, strip_length);
  }
  return best;
}

}  // namespace

Result<DecodedPicture> decode_jpeg_picture(std::span<const std::uint8_t> data, int least_side) {
  // libjpeg's memory source reports empty input as an error before any
  // handler could catch it.
  if (data.size() < 4) return Unexpected(std::string("the photo's header is damaged"));
  PictureContext c;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&c.err);
  c.err.error_exit = picture_error_exit;
  c.err.emit_message = picture_emit;
  c.err.output_message = picture_silent;
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = 512L * 1024 * 1024;
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  if (!start_picture(c, cinfo, least_side)) {
    jpeg_destroy_decompress(&cinfo);
    return Unexpected(std::string("the photo's header is damaged"));
  }
  DecodedPicture out;
  out.full_width = static_cast<int>(cinfo.image_width);
  out.full_height = static_cast<int>(cinfo.image_height);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  if (out.width <= 0 || out.height <= 0 ||
      static_cast<std::uint64_t>(out.width) * static_cast<std::uint64_t>(out.height) > kMostDecodedPixels) {
    jpeg_destroy_decompress(&cinfo);
    return Unexpected(std::string("the photo is too large to show"));
  }
  // Mid-grey where the data stops short.
  out.rgba.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4, 0x80);
  for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 0xFF;
  const JDIMENSION rows = decode_rows(c, cinfo, out.rgba.data());
  jpeg_destroy_decompress(&cinfo);
  if (rows == 0)
    return Unexpected(std::string(c.error_code == JERR_CONVERSION_NOTIMPL || c.error_code == JERR_BAD_J_COLORSPACE
                                      ? "its colours are stored in a way the preview cannot show"
                                      : "the photo's data is damaged from its start"));
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> raw_preview_jpeg(const FileBytes& bytes) {
  const auto head = read_array<16>(bytes, 0);
  if (!head) return std::nullopt;
  if (std::memcmp(head->data(), "FUJIFILMCCD-RAW", 15) == 0) {
    const auto at = read_array<8>(bytes, 84);
    if (!at) return std::nullopt;
    const std::uint64_t offset = be32(*at, 0), length = be32(*at, 4);
    if (length < 4 || offset >= bytes.size() || length > bytes.size() - offset || !starts_jpeg(bytes, offset))
      return std::nullopt;
    return std::pair(offset, length);
  }
  if (std::memcmp(head->data(), "II", 2) == 0 || std::memcmp(head->data(), "MM", 2) == 0) return tiff_preview(bytes, 0);
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> exif_thumbnail_jpeg(const FileBytes& bytes) {
  const auto soi = read_array<2>(bytes, 0);
  if (!soi || std::to_integer<std::uint8_t>((*soi)[0]) != 0xFF || std::to_integer<std::uint8_t>((*soi)[1]) != 0xD8)
    return std::nullopt;
  std::uint64_t at = 2;
  for (int segment = 0; segment < 16; ++segment) {
    const auto head = read_array<10>(bytes, at);
    if (!head || std::to_integer<std::uint8_t>((*head)[0]) != 0xFF) return std::nullopt;
    const auto marker = std::to_integer<std::uint8_t>((*head)[1]);
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    const std::uint16_t length = be16(*head, 2);
    if (length < 2) return std::nullopt;
    if (marker == 0xE1 && std::memcmp(head->data() + 4, "Exif\0\0", 6) == 0) {
      const auto found = tiff_preview(bytes, at + 10);
      // Only inside its own segment.
      if (found && found->first + found->second <= at + 2 + length) return found;
      return std::nullopt;
    }
    at += 2 + std::uint64_t{length};
  }
  return std::nullopt;
}

}  // namespace relvane

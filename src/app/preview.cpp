/*
 * Turns a found file's bytes into a scaled RGBA picture, or into the reason why there is none. The
 * name picks the format, read_range gathers the bytes from the file's extents and notes the ranges
 * that were not read, a decoder runs, rows_of and paint_grey turn those ranges into grey rows, and
 * scaled averages the result down. JPEGs and the JPEG inside a camera raw go through
 * decode_jpeg_picture, the other formats through stb_image behind a check of the header's
 * dimensions. PreviewJob runs preview_picture on a worker, which holds its own file record and a
 * share in the reader.
 */
#include "app/preview.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <span>
#include <string_view>

#include "carve/formats.h"
#include "carve/picture.h"
#include "found/found_bytes.h"

namespace relvane::app {

namespace {

// Camera raws: TIFF-based ones and Fuji's, shown through their JPEG preview.
bool is_raw(const FileFormat& format) {
  // A plain TIFF belongs to the same family as most raws, so the two extensions are what keeps it
  // from being searched for an embedded JPEG.
  return (format.family == Family::Tiff && format.extension != "tif" && format.extension != "tiff") ||
         format.family == Family::Raf;
}

// The format the file's name says, when the window can show its pictures.
const FileFormat* format_of(const FoundFile& file) {
  // Null means either an unknown name or a known format the window cannot show;
  // undecoded_photo_reason tells the two apart by asking format_of_name again.
  const FileFormat* format = format_of_name(file.name);
  return format != nullptr && (format->previewable || is_raw(*format)) ? format : nullptr;
}

// The decoder only runs on bytes that begin as the file's name says.
bool looks_like(const FileFormat& format, std::span<const std::uint8_t> bytes) {
  return format.signature != nullptr && format.signature->matches(std::as_bytes(bytes));
}

// Reads little-endian, and gives 0 where fewer than four bytes are left. A cut-off BMP header then
// yields a bit depth and a stride of 0, which sends rows_of to its proportional estimate.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (bytes.size() < at + 4) return 0;
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The picture rows fed by the file's bytes [from, to). An uncompressed BMP
// says exactly where each row lies; for the other formats the rows follow
// the bytes in proportion, which is how a baseline picture is stored.
std::pair<int, int> rows_of(const FileFormat& format, std::span<const std::uint8_t> bytes, int width, int height,
                            std::uint64_t from, std::uint64_t to) {
  const std::uint64_t size = std::max<std::uint64_t>(bytes.size(), 1);
  if (format.family == Family::Bmp) {
    const std::uint64_t data = le32(bytes, 10);
    const std::uint64_t bits = le32(bytes, 28) & 0xFFFF;
    const auto stored_height = static_cast<std::int32_t>(le32(bytes, 22));
    // BMP rows are padded to whole four-byte units: 5 pixels of 24 bits are 120 bits, (120 + 31) /
    // 32 is 4 units, so the stride is 16 bytes.
    const std::uint64_t stride = (bits * static_cast<std::uint64_t>(width) + 31) / 32 * 4;
    // Compression 0 (plain) and 3 (bit masks) have rows of one fixed stride; run-length data has
    // not, so it takes the proportional estimate below.
    if (stride != 0 && to > data && (le32(bytes, 30) == 0 || le32(bytes, 30) == 3)) {
      // Raising `from` to the start of the pixel data keeps the unsigned subtraction from wrapping
      // when the gap begins in the header.
      const auto first = static_cast<std::int64_t>((std::max(from, data) - data) / stride);
      const auto last = static_cast<std::int64_t>((to - 1 - data) / stride);
      const std::int64_t h = height;
      // A positive height means the bottom row is stored first. With 100 rows, a gap over stored
      // rows 0 to 9 is picture rows 90 to 99. The clamps turn a gap past the last row into (0,
      // -1), which paints nothing.
      if (stored_height > 0)
        return {static_cast<int>(std::clamp<std::int64_t>(h - 1 - last, 0, h)),
                static_cast<int>(std::clamp<std::int64_t>(h - 1 - first, -1, h - 1))};
      return {static_cast<int>(std::clamp<std::int64_t>(first, 0, h)),
              static_cast<int>(std::clamp<std::int64_t>(last, -1, h - 1))};
    }
    // A gap wholly before the pixel data hits the header or the colour table, which the whole
    // picture depends on, so all rows count as damaged.
    if (to <= data) return {0, height - 1};
  }
  const auto first = static_cast<int>(from * static_cast<std::uint64_t>(height) / size);
  // The end is rounded up so that a partly fed row counts too. For 1000 bytes and 100 rows, the
  // gap [250, 300) gives first 25 and last 30, hence rows 25 to 29.
  const auto last = static_cast<int>((to * static_cast<std::uint64_t>(height) + size - 1) / size);
  return {std::clamp(first, 0, height), std::clamp(last - 1, -1, height - 1)};
}

void paint_grey(std::vector<std::uint8_t>& rgba, int width, std::pair<int, int> rows) {
  // Both ends are inclusive, so a pair whose first exceeds its second paints nothing; rows_of
  // relies on this for gaps outside the picture.
  for (int y = rows.first; y <= rows.second; ++y) {
    auto* row = rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x) {
      row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = 0x80;
      row[x * 4 + 3] = 0xFF;
    }
  }
}

// Averages blocks of source pixels down to fit max_side.
PreviewPicture scaled(const std::uint8_t* rgba, int width, int height, int max_side) {
  PreviewPicture out;
  const int longest = std::max(width, height);
  // A picture that already fits is copied as it is, never enlarged.
  if (longest <= max_side) {
    out.width = width;
    out.height = height;
    out.rgba.assign(rgba, rgba + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    return out;
  }
  // The product is taken in 64 bits, and a very thin picture keeps one pixel: 4000 x 2 fitted to
  // 480 would otherwise get a height of 2 * 480 / 4000 = 0.
  out.width = std::max(1, static_cast<int>(static_cast<std::int64_t>(width) * max_side / longest));
  out.height = std::max(1, static_cast<int>(static_cast<std::int64_t>(height) * max_side / longest));
  out.rgba.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  for (int oy = 0; oy < out.height; ++oy) {
    const int y0 = static_cast<int>(static_cast<std::int64_t>(oy) * height / out.height);
    // Blocks follow the exact ratio, so their sizes vary: for 1000 rows scaled to 480, output row
    // 0 averages source rows 0 and 1, and row 11 averages 22 to 24. At least one row is taken,
    // which keeps `count` above zero.
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(oy + 1) * height / out.height));
    for (int ox = 0; ox < out.width; ++ox) {
      const int x0 = static_cast<int>(static_cast<std::int64_t>(ox) * width / out.width);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(ox + 1) * width / out.width));
      std::array<std::uint64_t, 4> sum{};
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
          for (std::size_t c = 0; c < 4; ++c)
            sum[c] += rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4 + c];
      const auto count = static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
      for (std::size_t c = 0; c < 4; ++c)
        out.rgba[(static_cast<std::size_t>(oy) * static_cast<std::size_t>(out.width) + static_cast<std::size_t>(ox)) * 4 + c] =
            static_cast<std::uint8_t>(sum[c] / count);
    }
  }
  return out;
}

}  // namespace

bool previewable(const FoundFile& file) { return format_of(file) != nullptr; }

// Only a photo format that is known by name but not shown gets a reason; preview_picture reads the
// empty string as a sign to give its general one.
std::string undecoded_photo_reason(const FoundFile& file) {
  const FileFormat* format = format_of_name(file.name);
  if (format == nullptr || format->group != TypeGroup::Photo || format_of(file) != nullptr) return {};
  std::string type(format->extension);
  for (char& c : type) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return "the window does not decode " + type;
}

namespace {

// The file's bytes [from, from + length) as they lie in the image, with the
// parts never read (in positions of that range).
std::vector<std::uint8_t> read_range(const ImageReader& reader, const FoundFile& file, std::uint64_t from,
                                     std::uint64_t length,
                                     std::vector<std::pair<std::uint64_t, std::uint64_t>>& missing) {
  std::vector<std::uint8_t> bytes(length);
  std::uint64_t at = 0;  // in file positions
  for (const Extent& extent : file.extents) {
    if (at >= from + length) break;
    // The last extent may reach past the end of the file: with a size of 10000 and two extents of
    // 8192, the second contributes 1808 bytes. The inner min keeps the subtraction from wrapping
    // once `at` has passed the size.
    const std::uint64_t in_extent = std::min(extent.length, file.size - std::min(at, file.size));
    const std::uint64_t begin = std::max(at, from);
    const std::uint64_t end = std::min(at + in_extent, from + length);
    // Extents before the wanted range are not read, but still move `at` on, since file positions
    // are counted through all of them.
    if (begin < end) {
      const std::uint64_t offset = extent.offset + (begin - at);
      reader.read_at(offset, std::as_writable_bytes(std::span(bytes).subspan(begin - from, end - begin)));
      for (const auto& [a, b] : reader.lacking_parts(offset, end - begin))
        missing.emplace_back(begin - from + a, begin - from + b);
    }
    at += in_extent;
  }
  // Extents shorter than the size leave zeros that were never read.
  if (at < from + length) missing.emplace_back(at > from ? at - from : 0, length);
  return bytes;
}

}  // namespace

Result<PreviewPicture> preview_picture(const ImageReader& reader, const FoundFile& file, int max_side) {
  const FileFormat* format = format_of(file);
  if (format == nullptr) {
    std::string reason = undecoded_photo_reason(file);
    return Unexpected(reason.empty() ? std::string("it is not a picture") : std::move(reason));
  }
  if (file.size == 0) return Unexpected(std::string("the file is empty"));
  std::uint64_t from = 0;
  std::uint64_t length = file.size;
  const bool raw = is_raw(*format);
  if (raw) {
    // From here on, `from` and `length` describe the embedded JPEG instead of the whole file, so
    // the size limit below applies to the preview: a raw of 80 MB with a preview of 3 MB is still
    // shown.
    const auto preview = raw_preview_jpeg(FoundFileBytes(reader, file));
    if (!preview) return Unexpected(std::string("the raw file holds no preview the window can show"));
    std::tie(from, length) = *preview;
  }
  // Checked before read_range allocates the buffer; the limit also keeps the size within the int
  // that stb_image takes.
  if (length > kPreviewMaxFileBytes) return Unexpected(std::string("the file is too large to preview"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
  const std::vector<std::uint8_t> bytes = read_range(reader, file, from, length, missing);

  // The format's own signature would describe the raw container, not the JPEG cut out of it, so
  // both cases test the JPEG start marker directly.
  if (raw || format->family == Family::Jpeg) {
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8)
      return Unexpected(std::string("it does not start as a picture of its kind"));
    auto decoded = decode_jpeg_picture(bytes, max_side);
    if (!decoded) return Unexpected(decoded.error());
    for (const auto& [a, b] : missing)
      paint_grey(decoded->rgba, decoded->width, rows_of(*format, bytes, decoded->width, decoded->height, a, b));
    return scaled(decoded->rgba.data(), decoded->width, decoded->height, max_side);
  }

  if (!looks_like(*format, bytes)) return Unexpected(std::string("it does not start as a picture of its kind"));
  const auto size = static_cast<int>(bytes.size());
  int width = 0;
  int height = 0;
  int channels = 0;
  // Reads just the header, so the pixel limit below is applied before the full picture is
  // allocated and decoded.
  if (stbi_info_from_memory(bytes.data(), size, &width, &height, &channels) == 0)
    return Unexpected(std::string("the picture's header is damaged"));
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kPreviewMaxPixels)
    return Unexpected(std::string("the picture is too large to preview"));
  unsigned char* pixels = stbi_load_from_memory(bytes.data(), size, &width, &height, &channels, 4);
  if (pixels == nullptr) return Unexpected(std::string("the picture's data is damaged"));
  std::vector<std::uint8_t> rgba(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(pixels);
  // Grey goes in at the decoded size, before scaling, because rows_of maps the gaps to rows of
  // that height.
  for (const auto& [a, b] : missing) paint_grey(rgba, width, rows_of(*format, bytes, width, height, a, b));
  return scaled(rgba.data(), width, height, max_side);
}

std::optional<PreviewPicture> embedded_thumbnail(const ImageReader& reader, const FoundFile& file, int max_side) {
  const FileFormat* format = format_of(file);
  if (format == nullptr || format->family != Family::Jpeg) return std::nullopt;
  const auto at = exif_thumbnail_jpeg(FoundFileBytes(reader, file));
  if (!at || at->second > 256 * 1024) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
  const std::vector<std::uint8_t> bytes = read_range(reader, file, at->first, at->second, missing);
  if (!missing.empty()) return std::nullopt;
  auto decoded = decode_jpeg_picture(bytes, max_side);
  if (!decoded) return std::nullopt;
  return scaled(decoded->rgba.data(), decoded->width, decoded->height, max_side);
}

std::optional<PreviewPicture> decode_preview(const ImageReader& reader, const FoundFile& file, int max_side) {
  auto picture = preview_picture(reader, file, max_side);
  if (!picture) return std::nullopt;
  return std::move(*picture);
}

PreviewJob::PreviewJob(std::shared_ptr<const ImageReader> reader, FoundFile file, std::size_t index, int max_side)
    : index_(index),
      worker_(Worker<NoProgress, Result<PreviewPicture>>::start(
          [reader = std::move(reader), file = std::move(file), max_side](const StopFlag&, NoProgress&) {
            // The stop flag is not looked at, so a decode that has begun runs to its end.
            return preview_picture(*reader, file, max_side);
          })) {}

Result<PreviewPicture> PreviewJob::take() {
  // Joining waits for the worker, so a call before finished() would hold up the frame. The result
  // is moved out, so it is taken once.
  auto picture = worker_.join();
  if (!picture) return Unexpected(std::string("there was not enough memory to decode it"));
  return std::move(*picture);
}

}  // namespace relvane::app

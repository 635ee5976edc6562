// Previews of found photos for the file list and its grid: the picture of a
// JPEG (libjpeg-turbo at a reduced scale, so a 61-megapixel photo is cheap),
// a camera raw's embedded JPEG preview, or a PNG, GIF or BMP (stb_image),
// decoded from the image's bytes and scaled down, on a worker thread so
// that a frame never waits for it. Bytes that
// were never rescued read as zeros; the rows of the picture they feed are
// painted grey, so damage shows instead of hiding.
//
// A hostile file costs a bounded amount: files (or raw previews) larger
// than kPreviewMaxFileBytes and pictures of more than kPreviewMaxPixels as
// decoded are not decoded, and the decoder runs only when the file starts
// like the format its name says. When there is no picture, the reason says
// why in words for the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "image/image_reader.h"
#include "found/found_file.h"
#include "util/result.h"
#include "util/worker.h"

namespace relvane::app {

inline constexpr std::uint64_t kPreviewMaxFileBytes = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t kPreviewMaxPixels = 36'000'000;
inline constexpr int kPreviewMaxSide = 480;

struct PreviewPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};

// Whether the file's name says a format whose pictures the window shows
// (the previewable rows of the format table: JPEG, PNG, GIF and BMP), or a
// camera raw, shown through the JPEG preview it embeds.
bool previewable(const FoundFile& file);

// Why there is no picture of a photo whose format the window does not
// decode ("the window does not decode HEIC"); "" for any other file.
std::string undecoded_photo_reason(const FoundFile& file);

// The picture scaled to fit max_side, or why it cannot be shown ("the file
// is too large to preview", "it does not start as a picture of its kind").
Result<PreviewPicture> preview_picture(const ImageReader& reader, const FoundFile& file,
                                       int max_side = kPreviewMaxSide);
// The small thumbnail a JPEG's Exif block carries, scaled to fit max_side,
// or nothing: only to show something at once, before the photo's own data
// is decoded (it says nothing of that data's condition).
std::optional<PreviewPicture> embedded_thumbnail(const ImageReader& reader, const FoundFile& file, int max_side);
// The same without the reason.
std::optional<PreviewPicture> decode_preview(const ImageReader& reader, const FoundFile& file,
                                             int max_side = kPreviewMaxSide);

// One decode on a thread of its own. Destroying it waits for the thread,
// which a decode's bounds keep short.
class PreviewJob {
 public:
  PreviewJob(std::shared_ptr<const ImageReader> reader, FoundFile file, std::size_t index,
             int max_side = kPreviewMaxSide);

  std::size_t index() const { return index_; }
  bool finished() const { return worker_.finished(); }
  // Once finished: the picture, or why there is none.
  Result<PreviewPicture> take();

 private:
  std::size_t index_ = 0;
  Worker<NoProgress, Result<PreviewPicture>> worker_;
};

}  // namespace relvane::app

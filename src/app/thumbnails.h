// The grid's thumbnails: made on worker threads from the files' real image
// data (never from a thumbnail the file embeds), the ones the grid shows
// first, and kept as textures in a cache bounded in bytes. Files that are
// no picture get a line of text instead: a video's length and frame size
// from its header, or why there is no picture.
//
//   maker.start(image, list);
//   each frame: maker.want(files in view, in order);
//               for (auto& [index, made] : maker.take()) cache.put(...);
//   a new list or the window closing: maker.stop(); cache.clear(free);
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/preview.h"
#include "scan/scan_job.h"
#include "util/worker.h"

namespace relvane::app {

inline constexpr int kThumbnailSide = 160;
// Thumbnails kept as textures, at most (4 bytes a pixel).
inline constexpr std::uint64_t kThumbnailBudgetBytes = 96ULL * 1024 * 1024;

struct MadeThumbnail {
  std::optional<PreviewPicture> picture;
  // The photo's own embedded thumbnail, shown until its data is decoded.
  bool embedded = false;
  // Without a picture: "0:42   1920 × 1080" for a video, else why not.
  std::string text;
};

// One file's thumbnail from its bytes in the image.
using MakeThumbnail = std::function<MadeThumbnail(const ImageReader& image, const FoundFile& file)>;
MadeThumbnail make_thumbnail(const ImageReader& image, const FoundFile& file);
// What can be shown at once (a JPEG's embedded thumbnail, a few kilobytes
// read), or nothing; the real thumbnail follows.
using MakeQuickThumbnail =
    std::function<std::optional<MadeThumbnail>(const ImageReader& image, const FoundFile& file)>;
std::optional<MadeThumbnail> make_quick_thumbnail(const ImageReader& image, const FoundFile& file);

// "0:42", "1:02:03".
std::string duration_text(double seconds);

class ThumbnailMaker {
 public:
  // Starts over for a new list with `threads` workers, after stopping any
  // earlier run. Nothing is made until it is wanted.
  // The files wanted get their quick thumbnails first, then their real ones.
  void start(std::shared_ptr<const ImageReader> image, std::shared_ptr<const ScanResult> list, int threads = 2,
             MakeThumbnail make = make_thumbnail, MakeQuickThumbnail quick = make_quick_thumbnail);
  // Stops the workers and waits for them (a thumbnail takes a fraction of a second).
  void stop();
  // The files whose thumbnails are wanted, the first first; replaces the
  // last list. Files already made (or being made) are not made again until
  // forget() says their texture was dropped.
  void want(const std::vector<std::size_t>& indices);
  void forget(std::size_t index);
  // The thumbnails made since the last call.
  std::vector<std::pair<std::size_t, MadeThumbnail>> take();
  // Whether wanted thumbnails are still being made.
  bool busy() const;

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;  // new wishes, or the stop flag set
    std::vector<std::size_t> wanted;  // first to make at the back
    // Per file: nothing yet, the quick one being made, the quick one made,
    // the real one being made or made.
    std::vector<std::uint8_t> stage;
    std::size_t working = 0;
    std::vector<std::pair<std::size_t, MadeThumbnail>> done;
  };
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<StopFlag> stop_;
  std::vector<Worker<Queue, bool>> workers_;
};

struct Thumbnail {
  std::optional<ImTextureID> texture;
  int width = 0;
  int height = 0;
  std::string text;
  bool embedded = false;  // the file's own small thumbnail, until the real one comes
  std::uint64_t used = 0;  // the last frame that drew it
};

// The textures of the thumbnails, least recently drawn dropped first once
// they pass kThumbnailBudgetBytes (never one drawn in the current frame).
class ThumbnailCache {
 public:
  const Thumbnail* find(std::size_t index) const;
  // Marks it drawn in this frame.
  void touch(std::size_t index, std::uint64_t frame);
  // Keeps it; returns the files whose textures were dropped to make room
  // (their textures freed through `free`).
  std::vector<std::size_t> put(std::size_t index, Thumbnail thumbnail, std::uint64_t frame,
                               const std::function<void(ImTextureID)>& free,
                               std::uint64_t budget = kThumbnailBudgetBytes);
  void clear(const std::function<void(ImTextureID)>& free);
  std::uint64_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::size_t, Thumbnail> entries_;
  std::uint64_t bytes_ = 0;
};

}  // namespace relvane::app

/*
 * Makes small pictures or a line of text for found files on worker threads, and keeps the textures
 * within a byte budget. Wishes enter a shared queue; a worker claims a file by moving its stage on
 * under the queue's mutex, works without the lock and puts the result in a done list for the
 * caller to collect. The cache has no lock of its own, so its calls must not overlap. Indices
 * dropped from it have to be passed to forget(), or the maker takes them as made and they stay
 * blank.
 */
#include "app/thumbnails.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "carve/formats.h"
#include "carve/taken.h"
#include "found/found_bytes.h"

namespace relvane::app {

std::string duration_text(double seconds) {
  // Rounding comes before the split, so 59.6 gives "1:00" and not "0:60". Negative lengths become
  // 0. 3723 seconds give 3723 / 60 % 60 = 2 minutes and 3 seconds over one hour, "1:02:03".
  const auto whole = static_cast<std::uint64_t>(std::max(0.0, std::round(seconds)));
  if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

MadeThumbnail make_thumbnail(const ImageReader& image, const FoundFile& file) {
  MadeThumbnail made;
  // A previewable file ends here with either a picture or the decoder's error; it does not go on
  // to the header facts.
  if (previewable(file)) {
    auto picture = preview_picture(image, file, kThumbnailSide);
    if (picture) made.picture = std::move(*picture);
    else made.text = "No picture: " + picture.error();
    return made;
  }
  // Photos are asked for movie facts too. If there are none, the code goes on to the reason below.
  if (type_group(file) == TypeGroup::Video || type_group(file) == TypeGroup::Photo) {
    if (const auto facts = movie_facts(FoundFileBytes(image, file))) {
      made.text = duration_text(facts->seconds);
      // Without a width the text is the length alone.
      if (facts->width > 0) made.text += fmt::format("   {} \u00d7 {}", facts->width, facts->height);
      return made;
    }
  }
  // A photo of a format the window does not decode says so; anything else
  // is its type alone.
  if (const std::string reason = undecoded_photo_reason(file); !reason.empty()) made.text = "No picture: " + reason;
  return made;
}

std::optional<MadeThumbnail> make_quick_thumbnail(const ImageReader& image, const FoundFile& file) {
  auto picture = embedded_thumbnail(image, file, kThumbnailSide);
  if (!picture) return std::nullopt;
  MadeThumbnail made;
  made.picture = std::move(*picture);
  // Marks the picture as provisional, to be replaced when the real one arrives.
  made.embedded = true;
  return made;
}

namespace {
// A file's thumbnails so far.
enum : std::uint8_t { kNothing, kQuickMaking, kQuickMade, kRealMaking };
}  // namespace

void ThumbnailMaker::start(std::shared_ptr<const ImageReader> image, std::shared_ptr<const ScanResult> list,
                           int threads, MakeThumbnail make, MakeQuickThumbnail quick) {
  // Stopping comes before the checks, so a call with nothing to show still ends the earlier run.
  // It then leaves no queue, and the other methods do nothing.
  stop();
  if (!image || !list || list->files.empty() || !make) return;
  queue_ = std::make_shared<Queue>();
  queue_->stage.assign(list->files.size(), kNothing);
  stop_ = std::make_shared<StopFlag>(false);
  for (int t = 0; t < std::max(threads, 1); ++t) {
    workers_.push_back(Worker<Queue, bool>::start(
        // With more than one worker, the first makes only the quick ones, so
        // that a scroll is answered while the others decode whole photos.
        queue_, stop_, [image, list, make, quick, quick_only = t == 0 && threads > 1 && quick](const StopFlag& stop,
                                                                                            Queue& queue) {
          // One past the last index, used both as "nothing picked" and as the bound that filters
          // out wishes from a longer list.
          const std::size_t none = list->files.size();
          while (!stop.load()) {
            std::size_t index = none;
            bool first_look = false;
            {
              // The wanted files' quick thumbnails first (a few kilobytes
              // each), then their real ones, the first wanted first. With
              // nothing to do, the worker sleeps until want() or stop().
              std::unique_lock lock(queue.mutex);
              // The wait condition does the picking itself, under the lock. The list is stored
              // reversed, so walking it from the back takes the first wish first. On stop it
              // returns true with nothing picked, and the loop then ends.
              auto pick = [&] {
                for (auto w = queue.wanted.rbegin(); w != queue.wanted.rend() && index == none; ++w)
                  if (*w < none && queue.stage[*w] == kNothing) index = *w, first_look = true;
                for (auto w = queue.wanted.rbegin(); w != queue.wanted.rend() && index == none && !quick_only; ++w)
                  if (*w < none && queue.stage[*w] == kQuickMade) index = *w;
                return index != none || stop.load();
              };
              // The time limit makes the loop look at the stop flag again even if no notification
              // comes.
              queue.changed.wait_for(lock, std::chrono::milliseconds(200), pick);
              if (index == none) continue;
              // Claimed before the lock is released, so two workers cannot take the same file.
              // Without a quick function the file goes straight to its real thumbnail.
              queue.stage[index] = first_look && quick ? kQuickMaking : kRealMaking;
              ++queue.working;
            }
            std::optional<MadeThumbnail> made;
            if (first_look && quick) {
              made = quick(*image, list->files[index]);
              std::lock_guard lock(queue.mutex);
              // Without a quick one, the quick-only worker leaves the real one to the others.
              queue.stage[index] = made || quick_only ? kQuickMade : kRealMaking;
              queue.changed.notify_all();  // the real one is for another worker now
              // Any other worker whose quick attempt gave nothing keeps the file and makes the
              // real one below, still counted as working.
              if (!made && quick_only) {
                --queue.working;
                continue;
              }
            }
            if (!made) made = make(*image, list->files[index]);
            std::lock_guard lock(queue.mutex);
            // The count falls and the result is added under one lock, so busy() cannot see a
            // moment with neither.
            --queue.working;
            queue.done.emplace_back(index, std::move(*made));
          }
          return true;
        }));
  }
}

void ThumbnailMaker::stop() {
  // The flag is set before the notification, which is sent under the mutex so that a worker about
  // to sleep cannot miss it. The threads have ended before the queue is released. Calling this
  // twice, or before start(), is harmless.
  if (stop_) stop_->store(true);
  if (queue_) {
    std::lock_guard lock(queue_->mutex);
    queue_->changed.notify_all();
  }
  workers_.clear();  // each waits for its thread
  queue_.reset();
  stop_.reset();
}

void ThumbnailMaker::want(const std::vector<std::size_t>& indices) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // Wishes 7, 8, 9 are stored as 9, 8, 7. Work already begun on a file no longer wanted is still
  // finished and delivered.
  queue_->wanted.assign(indices.rbegin(), indices.rend());
  queue_->changed.notify_all();
}

void ThumbnailMaker::forget(std::size_t index) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // An index beyond the current list is ignored. The file is made again only if it is also wanted.
  if (index < queue_->stage.size()) queue_->stage[index] = kNothing;
  queue_->changed.notify_all();
}

std::vector<std::pair<std::size_t, MadeThumbnail>> ThumbnailMaker::take() {
  std::vector<std::pair<std::size_t, MadeThumbnail>> out;
  if (!queue_) return out;
  std::lock_guard lock(queue_->mutex);
  // The swap empties the queue's list without copying pictures. A file can come up twice, once
  // quick and once real.
  out.swap(queue_->done);
  return out;
}

bool ThumbnailMaker::busy() const {
  if (!queue_) return false;
  std::lock_guard lock(queue_->mutex);
  // Results not yet taken count as busy too, so a caller that polls this does not leave them
  // behind. A quick thumbnail also counts, since its real one is still due.
  if (queue_->working != 0 || !queue_->done.empty()) return true;
  return std::any_of(queue_->wanted.begin(), queue_->wanted.end(),
                     [&](std::size_t w) { return w < queue_->stage.size() && queue_->stage[w] < kRealMaking; });
}

const Thumbnail* ThumbnailCache::find(std::size_t index) const {
  const auto at = entries_.find(index);
  // The pointer holds until put() or clear() removes that entry.
  return at == entries_.end() ? nullptr : &at->second;
}

void ThumbnailCache::touch(std::size_t index, std::uint64_t frame) {
  const auto at = entries_.find(index);
  if (at != entries_.end()) at->second.used = frame;
}

namespace {
std::uint64_t bytes_of(const Thumbnail& t) {
  // Four bytes a pixel: 160 by 120 is 76,800 bytes. Entries with text alone count as 0.
  return t.texture ? static_cast<std::uint64_t>(t.width) * static_cast<std::uint64_t>(t.height) * 4 : 0;
}
}  // namespace

std::vector<std::size_t> ThumbnailCache::put(std::size_t index, Thumbnail thumbnail, std::uint64_t frame,
                                             const std::function<void(ImTextureID)>& free, std::uint64_t budget) {
  std::vector<std::size_t> dropped;
  thumbnail.used = frame;
  // A replaced entry gives back its bytes and its texture first, or both would be lost. It is not
  // reported as dropped, since the index stays in the cache.
  if (const auto old = entries_.find(index); old != entries_.end()) {
    bytes_ -= bytes_of(old->second);
    if (old->second.texture && free) free(*old->second.texture);
    entries_.erase(old);
  }
  bytes_ += bytes_of(thumbnail);
  entries_.emplace(index, std::move(thumbnail));
  if (bytes_ <= budget) return dropped;
  // The least recently drawn go first, never one of this frame.
  std::vector<std::pair<std::uint64_t, std::size_t>> by_age;
  // Entries of this frame are left out, the new one included, so the total may stay above the
  // budget. The candidates are collected first because erasing while walking the map would
  // invalidate the loop.
  for (const auto& [i, t] : entries_)
    if (t.texture && t.used < frame) by_age.emplace_back(t.used, i);
  std::sort(by_age.begin(), by_age.end());
  for (const auto& [used, i] : by_age) {
    // Stops as soon as the total fits: three textures of 76,800 with a budget of 200,000 lose just
    // one, leaving 153,600.
    if (bytes_ <= budget) break;
    const auto at = entries_.find(i);
    bytes_ -= bytes_of(at->second);
    if (free) free(*at->second.texture);
    entries_.erase(at);
    dropped.push_back(i);
  }
  return dropped;
}

// Textures are released only through the callback; without one the entries go but their textures
// are not freed.
void ThumbnailCache::clear(const std::function<void(ImTextureID)>& free) {
  for (const auto& [i, t] : entries_)
    if (t.texture && free) free(*t.texture);
  entries_.clear();
  bytes_ = 0;
}

}  // namespace relvane::app

#include "imager/imaging_engine.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "device/read_buffer.h"

namespace relvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPublishInterval{200};
// Building a snapshot of a huge map may take a while; it is then rebuilt at
// most once per this many times its own cost, so that publishing stays a
// small share of the run whatever the map's length.
constexpr int kSnapshotCostFactor = 20;

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The three byte figures of the progress record, from the map's own sums.
void set_byte_figures(ImagingProgress& p, const RescueMap& map) {
  p.rescued_bytes = map.bytes_with(BlockStatus::Rescued);
  p.unreadable_bytes = map.bytes_with(BlockStatus::Unreadable);
  p.still_to_read_bytes = map.bytes_with(BlockStatus::NotRead) + map.bytes_with(BlockStatus::FailedOnce);
}

class EngineRun {
 public:
  EngineRun(CardSource& card, platform::File& image, RescueMap& map,
            const std::filesystem::path& map_path, const ImagingOptions& options,
            const std::atomic<bool>& stop_flag, SharedImagingProgress& progress)
      : card_(card),
        image_(image),
        map_(map),
        map_path_(map_path),
        options_(options),
        stop_flag_(stop_flag),
        progress_(progress),
        sector_(std::max<std::uint64_t>(card.sector_size(), 1)),
        buffer_(std::max(options.block_size, sector_)) {
    const auto now = Clock::now();
    last_publish_ = last_save_ = last_speed_sample_ = next_snapshot_ = now;
  }

  ImagingOutcome run() {
    if (copy_readable() && revisit_skipped() && reread_sectors() && retry_unreadable())
      ending_ = ImagingOutcome::completed();
    return finish();
  }

 private:
  enum class Read { Succeeded, Failed, Ended };

  bool copy_readable() {
    set_phase(ImagingPhase::CopyReadable);
    for (const MapEntry& entry : map_.entries_with(BlockStatus::NotRead)) {
      const std::uint64_t end = entry.pos + entry.size;
      std::uint64_t consecutive_failures = 0;
      std::uint64_t consecutive_slow = 0;
      for (std::uint64_t x = entry.pos; x < end;) {
        const std::uint64_t len = std::min(end - x, options_.block_size);
        const Read read = read_and_store(x, len);
        if (read == Read::Ended) return false;
        std::uint64_t next = x + len;
        if (read == Read::Succeeded) {
          map_.mark(x, len, BlockStatus::Rescued);
          consecutive_failures = 0;
          // A read far slower than the card's usual speed: what follows is
          // likely as slow, so hop over it and read it after the rest.
          if (len == options_.block_size && was_slow()) {
            ++slow_areas_;
            next = std::min(end, saturating_add(next, skip_after(++consecutive_slow)));
          } else {
            consecutive_slow = 0;
          }
        } else {
          map_.mark(x, len, BlockStatus::FailedOnce);
          ++consecutive_failures;
          if (consecutive_failures >= 2) next = std::min(end, saturating_add(next, skip_after(consecutive_failures - 1)));
        }
        if (!save_if_due()) return false;
        x = next;
      }
    }
    return true;
  }

  // The hop after the n-th trouble in a row: a block, doubling each time up
  // to the largest skip.
  std::uint64_t skip_after(std::uint64_t n) const {
    const std::uint64_t doublings = std::min<std::uint64_t>(n - 1, 16);
    return std::min(options_.max_skip, saturating_mul(options_.block_size, std::uint64_t{1} << doublings));
  }

  // Whether the last read, a whole block, was far below the usual speed; a
  // read that was not slow updates the usual speed. Short hiccups of the
  // system (under a tenth of a second) never count.
  bool was_slow() {
    if (options_.slow_read_factor <= 0.0 || last_read_seconds_ <= 0.0) return false;
    const double rate = static_cast<double>(options_.block_size) / last_read_seconds_;
    if (measured_reads_ >= 4 && last_read_seconds_ >= 0.1 && rate * options_.slow_read_factor < usual_rate_)
      return true;
    usual_rate_ = measured_reads_ == 0 ? rate : 0.2 * rate + 0.8 * usual_rate_;
    ++measured_reads_;
    return false;
  }

  bool revisit_skipped() {
    set_phase(ImagingPhase::RevisitSkipped);
    return read_entries(BlockStatus::NotRead, options_.block_size, BlockStatus::FailedOnce);
  }

  bool reread_sectors() {
    set_phase(ImagingPhase::ReReadSectors);
    return read_entries(BlockStatus::FailedOnce, sector_, BlockStatus::Unreadable);
  }

  bool retry_unreadable() {
    set_phase(ImagingPhase::RetryUnreadable);
    for (std::uint32_t attempt = 1; attempt <= options_.extra_attempts; ++attempt) {
      if (map_.bytes_with(BlockStatus::Unreadable) == 0) break;
      pass_ = attempt;
      if (!read_entries(BlockStatus::Unreadable, sector_, BlockStatus::Unreadable)) return false;
    }
    return true;
  }

  // Reads every entry of one status from start to end in pieces of step
  // bytes, with no skipping; a failed piece gets failed_status.
  bool read_entries(BlockStatus status, std::uint64_t step, BlockStatus failed_status) {
    for (const MapEntry& entry : map_.entries_with(status)) {
      const std::uint64_t end = entry.pos + entry.size;
      for (std::uint64_t x = entry.pos; x < end;) {
        const std::uint64_t len = std::min(end - x, step);
        const Read read = read_and_store(x, len);
        if (read == Read::Ended) return false;
        map_.mark(x, len, read == Read::Succeeded ? BlockStatus::Rescued : failed_status);
        if (!save_if_due()) return false;
        x += len;
      }
    }
    return true;
  }

  Read read_and_store(std::uint64_t pos, std::uint64_t len) {
    if (stop_flag_.load()) return end_with(ImagingOutcome::stopped());
    position_ = pos;
    const auto started = Clock::now();
    progress_.read_begins();
    const ReadResult result = card_.read_at(pos, buffer_.data(), static_cast<std::size_t>(len));
    progress_.read_ends(result.ok());
    last_read_seconds_ = std::chrono::duration<double>(Clock::now() - started).count();
    switch (result.outcome) {
      case ReadOutcome::Ok: {
        auto written = image_.write_at(pos, std::span<const std::byte>(buffer_.data(), len));
        if (!written)
          return end_with(ImagingOutcome::error("Could not write to the image file: " + written.error().text()));
        bytes_copied_ += len;
        return Read::Succeeded;
      }
      case ReadOutcome::ReadError:
        // A bad sector leaves the card answering; a pulled or swapped card
        // does not, and then nothing of this read may be recorded as lost.
        if (card_.still_present()) {
          ++read_errors_;
          return Read::Failed;
        }
        return end_with(ImagingOutcome::card_stopped_responding());
      case ReadOutcome::TimedOut:
        // Abandoned at the time limit: the area is left for the later
        // passes, unless the card went away while the read hung.
        if (card_.still_present()) {
          ++timed_out_reads_;
          return Read::Failed;
        }
        return end_with(ImagingOutcome::card_stopped_responding());
      case ReadOutcome::Gone:
        return end_with(ImagingOutcome::card_stopped_responding());
      case ReadOutcome::Cancelled:
        return end_with(ImagingOutcome::stopped());
    }
    return end_with(ImagingOutcome::card_stopped_responding());
  }

  Read end_with(ImagingOutcome outcome) {
    ending_ = std::move(outcome);
    return Read::Ended;
  }

  void set_phase(ImagingPhase phase) { phase_ = phase; }

  bool save_if_due() {
    const auto now = Clock::now();
    if (now - last_publish_ >= kPublishInterval) {
      last_publish_ = now;
      publish(false);
    }
    if (now - last_save_ < options_.save_interval) return true;
    last_save_ = now;
    auto saved = save();
    if (!saved) {
      ending_ = ImagingOutcome::error("Could not save rescue progress: " + saved.error().text());
      return false;
    }
    return true;
  }

  // The image first: the map must never claim bytes the disk does not hold.
  platform::OsStatus save() {
    auto flushed = image_.flush();
    if (!flushed) return flushed;
    return write_map_file(map_, map_path_, position_, phase_status_char(phase_), pass_);
  }

  ImagingOutcome finish() {
    const auto saved = save();
    publish(true);
    if (ending_->is_error()) return *ending_;
    if (!saved) return ImagingOutcome::error("Could not save rescue progress: " + saved.error().text());
    return *ending_;
  }

  void publish(bool final) {
    const auto now = Clock::now();
    const double t = std::chrono::duration<double>(now - last_speed_sample_).count();
    if (t >= 1.0) {
      const double rate = static_cast<double>(bytes_copied_ - bytes_copied_at_sample_) / t;
      speed_ = speed_ == 0.0 ? rate : 0.3 * rate + 0.7 * speed_;
      last_speed_sample_ = now;
      bytes_copied_at_sample_ = bytes_copied_;
    }

    // Built outside the lock; the window only ever swaps a pointer.
    MapSnapshot snapshot;
    if (final || now >= next_snapshot_) {
      snapshot = std::make_shared<const std::vector<MapEntry>>(map_.entries());
      const auto built = Clock::now();
      next_snapshot_ = built + (built - now) * kSnapshotCostFactor;
    }

    progress_.update([&](ImagingProgress& p) {
      p.phase = phase_;
      p.pass = pass_;
      p.position = position_;
      p.speed = speed_;
      p.read_errors = read_errors_;
      p.timed_out_reads = timed_out_reads_;
      p.slow_areas = slow_areas_;
      set_byte_figures(p, map_);
      if (snapshot) p.map_snapshot = std::move(snapshot);
    });
  }

  CardSource& card_;
  platform::File& image_;
  RescueMap& map_;
  const std::filesystem::path& map_path_;
  const ImagingOptions& options_;
  const std::atomic<bool>& stop_flag_;
  SharedImagingProgress& progress_;

  const std::uint64_t sector_;
  ReadBuffer buffer_;
  std::optional<ImagingOutcome> ending_;

  std::uint64_t position_ = 0;
  std::uint32_t pass_ = 1;
  ImagingPhase phase_ = ImagingPhase::CopyReadable;
  std::uint64_t bytes_copied_ = 0;
  std::uint64_t read_errors_ = 0;
  std::uint64_t timed_out_reads_ = 0;
  std::uint64_t slow_areas_ = 0;
  double last_read_seconds_ = 0.0;
  double usual_rate_ = 0.0;
  std::uint64_t measured_reads_ = 0;
  double speed_ = 0.0;
  Clock::time_point last_publish_;
  Clock::time_point last_save_;
  Clock::time_point last_speed_sample_;
  Clock::time_point next_snapshot_;
  std::uint64_t bytes_copied_at_sample_ = 0;
};

}  // namespace

std::string phase_text(ImagingPhase phase, std::uint32_t pass) {
  switch (phase) {
    case ImagingPhase::CopyReadable: return "Copying the readable areas";
    case ImagingPhase::RevisitSkipped: return "Going back to areas that were skipped";
    case ImagingPhase::ReReadSectors: return "Re-reading damaged areas, one sector at a time";
    case ImagingPhase::RetryUnreadable: return fmt::format("Trying unreadable sectors again (pass {})", pass);
    case ImagingPhase::Checksum: return "Calculating the image checksum";
    case ImagingPhase::Finished: return "Image complete";
  }
  return {};
}

char phase_status_char(ImagingPhase phase) {
  // "??/-++", spelled out because "??/" is a trigraph.
  constexpr std::array<char, 6> chars{'?', '?', '/', '-', '+', '+'};
  const auto index = static_cast<std::size_t>(phase);
  return index < chars.size() ? chars[index] : '?';
}

std::optional<std::string> stall_text(const ImagingProgress& p) {
  if (p.outcome || p.read_waiting < kStallShownAfter) return std::nullopt;
  const auto seconds = [](std::chrono::milliseconds t) { return static_cast<std::uint64_t>(t.count() / 1000); };
  std::string text = fmt::format("The card has not answered for {} s", seconds(p.read_waiting));
  if (p.since_good_read)
    text += fmt::format(" (last good read {} s ago)", seconds(*p.since_good_read));
  else
    text += " (no good read yet)";
  if (p.read_timeout.count() > 0)
    text += fmt::format(". The read is given up after {} s and its area tried again later.",
                        seconds(p.read_timeout));
  else
    text += ". This reader cannot give up a read, so the rescue waits for the card; it goes on by itself "
            "if the card answers. Stop to pause the rescue.";
  return text;
}

ImagingProgress progress_from_map(const RescueMap& map) {
  ImagingProgress p;
  p.map_snapshot = std::make_shared<const std::vector<MapEntry>>(map.entries());
  p.card_size = map.total_size();
  set_byte_figures(p, map);
  return p;
}

ImagingOutcome run_imaging(CardSource& card, platform::File& image, RescueMap& map,
                           const std::filesystem::path& map_path, const ImagingOptions& options,
                           const std::atomic<bool>& stop_flag, SharedImagingProgress& progress) {
  if (card.size() != map.total_size())
    return ImagingOutcome::error("The card size does not match the rescue map. This is not the same card.");
  const std::uint64_t sector = std::max<std::uint64_t>(card.sector_size(), 1);
  if (options.block_size == 0 || options.block_size % sector != 0)
    return ImagingOutcome::error("Internal error: block size is not a multiple of the sector size.");
  const bool abandons = card.set_read_timeout(options.read_timeout);
  progress.update([&](ImagingProgress& p) {
    p.read_timeout = abandons ? options.read_timeout : std::chrono::milliseconds(0);
  });
  EngineRun engine(card, image, map, map_path, options, stop_flag, progress);
  return engine.run();
}

}  // namespace relvane

// The imaging engine: copies a card into the image file in the manner of GNU
// ddrescue. Phase 0 copies what reads easily in large blocks and hops over
// bad spots; phase 1 goes back to what was hopped over; phase 2 re-reads the
// damaged areas one sector at a time; phase 3 makes the chosen number of
// extra attempts at sectors that stayed unreadable.
//
// Every read is marked in the rescue map, rescued bytes go into the image at
// the card's offset, and the map file is saved at intervals (image flushed
// first) and at the end, so a stop or a pulled card loses nothing and a crash
// loses at most one save interval of bookkeeping. The engine runs on the
// imaging worker and publishes its figures into a shared progress record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/card_source.h"
#include "imager/rescue_map.h"
#include "platform/file.h"

namespace relvane {

enum class ImagingPhase : std::uint8_t {
  CopyReadable = 0,
  RevisitSkipped = 1,
  ReReadSectors = 2,
  RetryUnreadable = 3,
  Checksum = 4,
  Finished = 5,
};

// The sentence the window shows for a phase; pass is used in phase 3 only.
std::string phase_text(ImagingPhase phase, std::uint32_t pass);
// The map file's current_status character of a phase: one of "??/-++".
char phase_status_char(ImagingPhase phase);

// How a run of the engine (or of the whole imaging job) ended.
class ImagingOutcome {
 public:
  enum class Kind : std::uint8_t { Completed, Stopped, CardStoppedResponding, Error };

  static ImagingOutcome completed() { return ImagingOutcome(Kind::Completed, {}); }
  static ImagingOutcome stopped() { return ImagingOutcome(Kind::Stopped, {}); }
  static ImagingOutcome card_stopped_responding() {
    return ImagingOutcome(Kind::CardStoppedResponding, {});
  }
  static ImagingOutcome error(std::string text) { return ImagingOutcome(Kind::Error, std::move(text)); }

  Kind kind() const { return kind_; }
  bool is_error() const { return kind_ == Kind::Error; }
  // The sentence of an error outcome; empty otherwise.
  const std::string& error_text() const { return error_; }

  friend bool operator==(const ImagingOutcome&, const ImagingOutcome&) = default;

 private:
  ImagingOutcome(Kind kind, std::string error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::string error_;
};

// A copy of the map's entries that is never changed once published, so the
// window can take it every frame without copying the list.
using MapSnapshot = std::shared_ptr<const std::vector<MapEntry>>;

// What the window shows of a running rescue. Copying it is cheap: the map is
// shared, not copied.
struct ImagingProgress {
  MapSnapshot map_snapshot;
  std::optional<std::string> checksum;
  std::optional<ImagingOutcome> outcome;
  std::uint64_t card_size = 0;
  std::uint64_t rescued_bytes = 0;
  std::uint64_t unreadable_bytes = 0;
  std::uint64_t still_to_read_bytes = 0;
  std::uint64_t position = 0;
  double speed = 0.0;
  std::uint64_t read_errors = 0;
  std::uint64_t checksum_done_bytes = 0;
  // Reads abandoned at the read time limit, and areas skipped in the first
  // pass because they read far slower than the rest of the card.
  std::uint64_t timed_out_reads = 0;
  std::uint64_t slow_areas = 0;
  // How long the read in flight has waited (zero when none is waiting), and
  // the time since the last read that gave data; filled in by copy().
  std::chrono::milliseconds read_waiting{0};
  std::optional<std::chrono::milliseconds> since_good_read;
  // The limit at which the card source abandons a read; zero when it waits
  // as long as the card takes.
  std::chrono::milliseconds read_timeout{0};
  std::uint32_t pass = 1;
  ImagingPhase phase = ImagingPhase::CopyReadable;
};

// A read that has waited this long is a stall worth telling the user about.
inline constexpr std::chrono::milliseconds kStallShownAfter{1500};

// The sentence about a stalled read, or nothing when no read is stalled:
// how long the card has not answered, the time since the last good read,
// and whether the read will be abandoned or the rescue waits.
std::optional<std::string> stall_text(const ImagingProgress& progress);

// The progress record as shared between the imaging worker and the window:
// one mutex, taken briefly for each update and once per frame for a copy.
class SharedImagingProgress {
 public:
  explicit SharedImagingProgress(ImagingProgress initial) : value_(std::move(initial)) {}

  ImagingProgress copy() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    ImagingProgress p;
    {
      std::lock_guard lock(mutex_);
      p = value_;
    }
    const auto started = std::chrono::steady_clock::duration(read_started_.load());
    const auto good = std::chrono::steady_clock::duration(last_good_read_.load());
    if (started.count() != 0 && now > started)
      p.read_waiting = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
    if (good.count() != 0 && now > good)
      p.since_good_read = std::chrono::duration_cast<std::chrono::milliseconds>(now - good);
    return p;
  }
  template <typename F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(value_);
  }

  // Around every card read of the engine, without the lock: the window
  // works out a stall from these while the engine's thread waits on the card.
  void read_begins() { read_started_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  void read_ends(bool gave_data) {
    read_started_.store(0);
    if (gave_data) last_good_read_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }

 private:
  mutable std::mutex mutex_;
  ImagingProgress value_;
  std::atomic<std::chrono::steady_clock::rep> read_started_{0};
  std::atomic<std::chrono::steady_clock::rep> last_good_read_{0};
};

// A fresh record for a map: its byte sums and a snapshot of its entries.
ImagingProgress progress_from_map(const RescueMap& map);

struct ImagingOptions {
  std::chrono::milliseconds save_interval{15'000};
  std::uint64_t block_size = 1'048'576;
  std::uint64_t max_skip = 67'108'864;
  std::uint32_t extra_attempts = 1;
  // A read that takes longer is abandoned (where the card source can) and
  // its area left for the later passes; zero waits as long as the card takes.
  std::chrono::milliseconds read_timeout = kDefaultReadTimeout;
  // In the first pass, a read this many times slower than the card's usual
  // speed makes the engine hop over what follows, to read it last; zero
  // turns this off.
  double slow_read_factor = 10.0;
};

// Runs the four phases over the card, marking map in place and writing into
// image (an open, writable handle of the image at full card size). Returns
// when the run has ended; the image has then been flushed and the map file
// saved, unless the outcome is an error that says otherwise.
ImagingOutcome run_imaging(CardSource& card, platform::File& image, RescueMap& map,
                           const std::filesystem::path& map_path, const ImagingOptions& options,
                           const std::atomic<bool>& stop_flag, SharedImagingProgress& progress);

}  // namespace relvane

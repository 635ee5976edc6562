// The imaging job: the worker that images a card. It opens the card
// read-only through a card opener, makes sure a continued image belongs to
// this very card, runs the imaging engine and, when every pass has run,
// computes the image's SHA-256, marks the session complete and makes the
// image read-only. It shares with the window only the progress record, a
// stop flag and a cancel slot, and ends by writing its outcome into the
// progress record.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/card_source.h"
#include "imager/imaging_engine.h"
#include "imager/rescue_map.h"
#include "imager/session.h"
#include "util/result.h"
#include "util/worker.h"

namespace relvane {

inline constexpr const char* kAlreadyImagingMessage =
    "This rescue is already being imaged by another Relvane run. Let that run finish or pause it, then continue.";
inline constexpr const char* kImagingOutOfMemoryMessage =
    "There was not enough memory to go on imaging. What was saved before is kept; close other programs and "
    "continue the rescue.";

// Where a stop request finds the canceller of the card being read. Lock
// order: this slot's mutex, then the canceller's own lock.
struct CancelSlot {
  std::mutex mutex;
  std::shared_ptr<Canceller> canceller;
};

struct ImagingWorker {
  std::shared_ptr<SharedImagingProgress> progress;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<CancelSlot> cancel_slot;
  // The thread. A worker that goes away while it runs stops it (cancelling
  // the read in flight) and joins it; the window joins only once the
  // outcome is in the progress record, so that never blocks a frame.
  Worker<SharedImagingProgress, bool> job;

  ImagingWorker() = default;
  ImagingWorker(ImagingWorker&&) noexcept = default;
  ImagingWorker& operator=(ImagingWorker&& other) noexcept;
  ~ImagingWorker();
  // Waits for the thread to end.
  void join();
};

// The engine options the job uses: saves every 15 s, 1 MiB blocks, skips of
// at most 64 MiB, and the user's extra attempts (0 to 3).
ImagingOptions job_imaging_options(std::uint32_t extra_attempts);

// Spawns the worker on copies of its inputs and returns at once.
ImagingWorker start_imaging(CardOpener open_card, CardDescription card, Session session, RescueMap map,
                            std::uint32_t extra_attempts);
// The same with other engine options (tests and the command line shorten the
// save interval).
ImagingWorker start_imaging(CardOpener open_card, CardDescription card, Session session, RescueMap map,
                            ImagingOptions options);

// Sets the stop flag and cancels a card read that is waiting. Returns at once.
void stop_imaging(ImagingWorker& worker);

// The worker's body. Everything it has to say ends up in progress->outcome,
// written as its very last action.
void run_imaging_job(const CardOpener& open_card, const CardDescription& card, Session session,
                     RescueMap map, const ImagingOptions& options,
                     const std::shared_ptr<SharedImagingProgress>& progress,
                     const std::shared_ptr<std::atomic<bool>>& stop_flag,
                     const std::shared_ptr<CancelSlot>& cancel_slot);

// SHA-256 of the whole image as 64 lower-case hexadecimal digits; nothing
// when the stop flag skipped it; an error text when the file could not be read.
Result<std::optional<std::string>> image_checksum(const std::filesystem::path& image_path,
                                                  const std::atomic<bool>& stop_flag,
                                                  SharedImagingProgress& progress);

}  // namespace relvane

#include "imager/imaging_job.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "device/read_buffer.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "util/text.h"

namespace relvane {

namespace {

constexpr std::uint64_t kIdentitySampleBytes = 65'536;
constexpr std::uint64_t kSpreadSamples = 16;
// How many following windows a sample may move on past zeros in the image.
constexpr int kNonZeroSteps = 8;
constexpr std::size_t kChecksumChunk = 4'194'304;

// Reads exactly buffer.size() bytes at pos; false on an error or a short file.
bool read_image_fully(const platform::File& image, std::uint64_t pos, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto got = image.read_at(pos + done, buffer.subspan(done));
    if (!got || *got == 0) return false;
    done += *got;
  }
  return true;
}

// Where a sample of a continued rescue is compared: len bytes at pos.
struct Sample {
  std::uint64_t pos = 0;
  std::uint64_t len = 0;
};

std::uint64_t round_down(std::uint64_t value, std::uint64_t step) { return value / step * step; }

// Up to 64 KiB of whole sectors inside entry, as close to `at` as fits;
// nothing when the entry holds no whole sector.
std::optional<Sample> sample_near(const MapEntry& entry, std::uint64_t at, std::uint64_t sector) {
  const std::uint64_t end = entry.pos + entry.size;
  const std::uint64_t first = entry.pos % sector == 0 ? entry.pos : round_down(entry.pos, sector) + sector;
  const std::uint64_t last = round_down(end, sector);
  if (first >= end || last <= first) return std::nullopt;
  const std::uint64_t len = std::min(round_down(kIdentitySampleBytes, sector), last - first);
  if (len == 0) return std::nullopt;
  return Sample{std::clamp(round_down(at, sector), first, last - len), len};
}

bool all_zero(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// Compares card and image at the samples of a continued rescue. A sample
// that cannot be read on either side counts as a match: a bad sector is no
// proof of another card.
class IdentityCheck {
 public:
  IdentityCheck(CardSource& card, const platform::File& image)
      : card_(card), image_(image), sector_(std::max<std::uint64_t>(card.sector_size(), 1)) {}

  bool matches(const RescueMap& map) {
    const std::vector<MapEntry> rescued = map.entries_with(BlockStatus::Rescued);
    if (rescued.empty()) return true;
    const std::size_t n = rescued.size();
    const std::array<std::size_t, 3> chosen{0, n / 2, n - 1};
    // The start of the first, middle and last rescued areas.
    for (const std::size_t i : chosen) {
      const std::uint64_t len = round_down(std::min(rescued[i].size, kIdentitySampleBytes), sector_);
      if (len != 0 && !same_at(Sample{rescued[i].pos, len})) return false;
    }
    // After an interruption those starts are often one area at 0: a
    // partition table and zeros, the same on every card formatted alike.
    // So also the middle and end of those areas, and points spread evenly
    // over every rescued byte, each moved past zeros where it can be.
    for (const std::size_t i : chosen) {
      const MapEntry& e = rescued[i];
      for (const std::uint64_t at : {e.pos + e.size / 2, e.pos + e.size - std::min(e.size, kIdentitySampleBytes)})
        if (!same_near(e, at)) return false;
    }
    std::uint64_t total = 0;
    for (const MapEntry& e : rescued) total += e.size;
    std::size_t entry = 0;
    std::uint64_t entry_start = 0;  // rescued bytes before rescued[entry]
    for (std::uint64_t k = 0; k < kSpreadSamples; ++k) {
      // The middle of the k-th of kSpreadSamples equal slices.
      constexpr std::uint64_t slices = 2 * kSpreadSamples;
      const std::uint64_t target = total / slices * (2 * k + 1) + total % slices * (2 * k + 1) / slices;
      while (entry + 1 < n && entry_start + rescued[entry].size <= target) entry_start += rescued[entry++].size;
      if (!same_near(rescued[entry], rescued[entry].pos + (target - entry_start))) return false;
    }
    return true;
  }

 private:
  // The sample near `at`, or the first of the next few that holds anything
  // but zeros in the image.
  bool same_near(const MapEntry& entry, std::uint64_t at) {
    const auto first = sample_near(entry, at, sector_);
    if (!first) return true;
    Sample sample = *first;
    for (int step = 0; step < kNonZeroSteps; ++step) {
      const auto next = sample_near(entry, sample.pos + sample.len, sector_);
      if (!read_image(sample) || !all_zero(std::span(from_image_.data(), sample.len))) break;
      if (!next || next->pos <= sample.pos) {
        sample = *first;
        break;
      }
      sample = *next;
    }
    return same_at(sample);
  }

  bool read_image(const Sample& s) { return read_image_fully(image_, s.pos, std::span(from_image_.data(), s.len)); }

  bool same_at(const Sample& s) {
    if (std::find_if(checked_.begin(), checked_.end(), [&](const Sample& c) { return c.pos == s.pos; }) !=
        checked_.end())
      return true;
    checked_.push_back(s);
    if (!card_.read_at(s.pos, from_card_.data(), static_cast<std::size_t>(s.len)).ok()) return true;
    if (!read_image(s)) return true;
    return std::memcmp(from_card_.data(), from_image_.data(), s.len) == 0;
  }

  CardSource& card_;
  const platform::File& image_;
  const std::uint64_t sector_;
  ReadBuffer from_card_{kIdentitySampleBytes};
  std::vector<std::byte> from_image_ = std::vector<std::byte>(kIdentitySampleBytes);
  std::vector<Sample> checked_;
};

void put_canceller(CancelSlot& slot, std::shared_ptr<Canceller> canceller) {
  std::lock_guard lock(slot.mutex);
  slot.canceller = std::move(canceller);
}

void set_phase(SharedImagingProgress& progress, ImagingPhase phase) {
  progress.update([&](ImagingProgress& p) { p.phase = phase; });
}

}  // namespace

ImagingOptions job_imaging_options(std::uint32_t extra_attempts) {
  ImagingOptions options;
  options.save_interval = std::chrono::seconds(15);
  options.block_size = 1'048'576;
  options.max_skip = 67'108'864;
  options.extra_attempts = extra_attempts;
  return options;
}

ImagingWorker start_imaging(CardOpener open_card, CardDescription card, Session session, RescueMap map,
                            std::uint32_t extra_attempts) {
  return start_imaging(std::move(open_card), std::move(card), std::move(session), std::move(map),
                       job_imaging_options(extra_attempts));
}

ImagingWorker start_imaging(CardOpener open_card, CardDescription card, Session session, RescueMap map,
                            ImagingOptions options) {
  ImagingWorker worker;
  worker.progress = std::make_shared<SharedImagingProgress>(progress_from_map(map));
  worker.stop_flag = std::make_shared<std::atomic<bool>>(false);
  worker.cancel_slot = std::make_shared<CancelSlot>();
  worker.job = Worker<SharedImagingProgress, bool>::start(
      worker.progress, worker.stop_flag,
      [open_card = std::move(open_card), card = std::move(card), session = std::move(session),
       map = std::move(map), options, progress = worker.progress, stop_flag = worker.stop_flag,
       cancel_slot = worker.cancel_slot](const StopFlag&, SharedImagingProgress&) mutable {
        run_imaging_job(open_card, card, std::move(session), std::move(map), options, progress,
                        stop_flag, cancel_slot);
        return true;
      });
  return worker;
}

ImagingWorker& ImagingWorker::operator=(ImagingWorker&& other) noexcept {
  if (this != &other) {
    if (job.running()) stop_imaging(*this);
    job = std::move(other.job);
    progress = std::move(other.progress);
    stop_flag = std::move(other.stop_flag);
    cancel_slot = std::move(other.cancel_slot);
  }
  return *this;
}

ImagingWorker::~ImagingWorker() {
  if (job.running()) stop_imaging(*this);
}

void ImagingWorker::join() { (void)job.join(); }

void stop_imaging(ImagingWorker& worker) {
  if (!worker.stop_flag || !worker.cancel_slot) return;
  worker.stop_flag->store(true);
  std::lock_guard lock(worker.cancel_slot->mutex);
  if (worker.cancel_slot->canceller) worker.cancel_slot->canceller->cancel_pending_read();
}

namespace {

// The card as the job holds it: in the cancel slot while open, and out of it
// before it is closed, so a late stop never reaches a card that is gone (the
// reader's canceller guards the handle itself as well). Released on every
// way out of the job, an exception included.
class CardInUse {
 public:
  CardInUse(std::unique_ptr<CardSource> reader, CancelSlot& slot) : reader_(std::move(reader)), slot_(slot) {
    put_canceller(slot_, reader_->canceller());
  }
  CardInUse(const CardInUse&) = delete;
  CardInUse& operator=(const CardInUse&) = delete;
  ~CardInUse() { release(); }

  CardSource& source() { return *reader_; }
  void release() {
    if (!reader_) return;
    put_canceller(slot_, nullptr);
    reader_->close();
    reader_.reset();
  }

 private:
  std::unique_ptr<CardSource> reader_;
  CancelSlot& slot_;
};

// The job up to its outcome. The rescue folder stays locked until it returns,
// so a second run on the same rescue is refused at once instead of meeting
// this one's temporary files half-way.
ImagingOutcome imaging_job_outcome(const CardOpener& open_card, const CardDescription& card, Session& session,
                                   RescueMap& map, const ImagingOptions& options, SharedImagingProgress& progress,
                                   const std::atomic<bool>& stop_flag, CancelSlot& cancel_slot) {
  const std::filesystem::path image_file = image_path(session);
  auto lock = platform::FolderLock::try_lock(session.folder);
  if (!lock) return ImagingOutcome::error("Could not open the image file: " + lock.error().text());
  if (!*lock) return ImagingOutcome::error(kAlreadyImagingMessage);

  auto opened = open_card(card);
  if (!opened) return ImagingOutcome::error("Could not open the card for reading: " + opened.error());
  CardInUse reader(std::move(*opened), cancel_slot);
  // Before the identity check's reads: a card that stalls there too must not hold the job.
  (void)reader.source().set_read_timeout(options.read_timeout);

  auto image = platform::File::open_read_write(image_file);
  if (!image) return ImagingOutcome::error("Could not open the image file: " + image.error().text());

  if (!IdentityCheck(reader.source(), *image).matches(map))
    return ImagingOutcome::error(
        "This card's contents do not match the image being continued. It is a different card. Nothing was changed.");

  const ImagingOutcome outcome = run_imaging(reader.source(), *image, map, map_path(session), options, stop_flag,
                                             progress);
  reader.release();
  image->close();
  if (outcome != ImagingOutcome::completed()) return outcome;

  set_phase(progress, ImagingPhase::Checksum);
  // A skipped or failed checksum leaves the run complete without one.
  auto checksum = image_checksum(image_file, stop_flag, progress);
  if (checksum && *checksum) {
    session.sha256 = **checksum;
    progress.update([&](ImagingProgress& p) { p.checksum = **checksum; });
  }
  session.completed = true;
  session.unreadable_bytes = map.bytes_with(BlockStatus::Unreadable);
  // Only a saved completion may make the image read-only: otherwise the
  // session on disk still asks for a continue that could not write it.
  if (auto saved = save_session(session); !saved)
    return ImagingOutcome::error("Could not save rescue progress: " + saved.error().text());
  (void)platform::set_read_only(image_file);
  set_phase(progress, ImagingPhase::Finished);
  return outcome;
}

}  // namespace

void run_imaging_job(const CardOpener& open_card, const CardDescription& card, Session session,
                     RescueMap map, const ImagingOptions& options,
                     const std::shared_ptr<SharedImagingProgress>& progress,
                     const std::shared_ptr<std::atomic<bool>>& stop_flag,
                     const std::shared_ptr<CancelSlot>& cancel_slot) {
  std::optional<ImagingOutcome> outcome;
  try {
    outcome = imaging_job_outcome(open_card, card, session, map, options, *progress, *stop_flag, *cancel_slot);
  } catch (const std::bad_alloc&) {
    outcome = ImagingOutcome::error(kImagingOutOfMemoryMessage);
  }
  progress->update([&](ImagingProgress& p) { p.outcome = std::move(outcome); });
}

Result<std::optional<std::string>> image_checksum(const std::filesystem::path& image_path,
                                                  const std::atomic<bool>& stop_flag,
                                                  SharedImagingProgress& progress) {
  auto file = platform::File::open_read(image_path);
  if (!file) return Unexpected(file.error().text());
  std::vector<std::byte> buffer(kChecksumChunk);
  platform::Sha256 hasher;
  std::uint64_t total = 0;
  for (;;) {
    if (stop_flag.load()) return std::optional<std::string>();
    auto got = file->read_at(total, buffer);
    if (!got) return Unexpected(got.error().text());
    if (*got == 0) break;
    hasher.update(std::span<const std::byte>(buffer.data(), *got));
    total += *got;
    progress.update([&](ImagingProgress& p) { p.checksum_done_bytes = total; });
  }
  const std::array<std::byte, 32> digest = hasher.finish();
  return std::optional<std::string>(hex_lower(digest));
}

}  // namespace relvane

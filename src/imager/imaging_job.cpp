#include "imager/imaging_job.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "device/read_buffer.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "util/text.h"

namespace relvane {

namespace {

constexpr std::uint64_t kIdentitySampleBytes = 65'536;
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

// Samples the first, middle and last rescued entries of a continued rescue
// and compares the card with the image there. A sample that cannot be read
// on either side counts as a match: a bad sector is no proof of another card.
bool image_matches_card(CardSource& card, const platform::File& image, const RescueMap& map) {
  const std::vector<MapEntry> rescued = map.entries_with(BlockStatus::Rescued);
  if (rescued.empty()) return true;
  const std::uint64_t sector = std::max<std::uint64_t>(card.sector_size(), 1);
  const std::size_t n = rescued.size();
  ReadBuffer from_card(kIdentitySampleBytes);
  std::vector<std::byte> from_image(kIdentitySampleBytes);
  for (const std::size_t i : {std::size_t{0}, n / 2, n - 1}) {
    const MapEntry& entry = rescued[i];
    const std::uint64_t len = std::min(entry.size, kIdentitySampleBytes) / sector * sector;
    if (len == 0) continue;
    if (!card.read_at(entry.pos, from_card.data(), static_cast<std::size_t>(len)).ok()) continue;
    if (!read_image_fully(image, entry.pos, std::span(from_image.data(), len))) continue;
    if (std::memcmp(from_card.data(), from_image.data(), len) != 0) return false;
  }
  return true;
}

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
  worker.thread = std::jthread(
      [open_card = std::move(open_card), card = std::move(card), session = std::move(session),
       map = std::move(map), options, progress = worker.progress, stop_flag = worker.stop_flag,
       cancel_slot = worker.cancel_slot]() mutable {
        run_imaging_job(open_card, card, std::move(session), std::move(map), options, progress,
                        stop_flag, cancel_slot);
      });
  return worker;
}

void stop_imaging(ImagingWorker& worker) {
  worker.stop_flag->store(true);
  std::lock_guard lock(worker.cancel_slot->mutex);
  if (worker.cancel_slot->canceller) worker.cancel_slot->canceller->cancel_pending_read();
}

void run_imaging_job(const CardOpener& open_card, const CardDescription& card, Session session,
                     RescueMap map, const ImagingOptions& options,
                     const std::shared_ptr<SharedImagingProgress>& progress,
                     const std::shared_ptr<std::atomic<bool>>& stop_flag,
                     const std::shared_ptr<CancelSlot>& cancel_slot) {
  auto end_with = [&](ImagingOutcome outcome) {
    progress->update([&](ImagingProgress& p) { p.outcome = std::move(outcome); });
  };

  auto opened = open_card(card);
  if (!opened) return end_with(ImagingOutcome::error("Could not open the card for reading: " + opened.error()));
  std::unique_ptr<CardSource> reader = std::move(*opened);
  put_canceller(*cancel_slot, reader->canceller());

  // Empty the slot before closing, so a late stop never reaches a card that
  // is gone; the reader's canceller guards the handle itself as well.
  auto release_card = [&] {
    put_canceller(*cancel_slot, nullptr);
    reader->close();
  };

  const std::filesystem::path image_file = image_path(session);
  auto image = platform::File::open_read_write(image_file);
  if (!image) {
    release_card();
    return end_with(ImagingOutcome::error("Could not open the image file: " + image.error().text()));
  }

  if (!image_matches_card(*reader, *image, map)) {
    image->close();
    release_card();
    return end_with(ImagingOutcome::error(
        "This card's contents do not match the image being continued. It is a different card. Nothing was changed."));
  }

  const ImagingOutcome outcome =
      run_imaging(*reader, *image, map, map_path(session), options, *stop_flag, *progress);
  release_card();
  image->close();

  if (outcome == ImagingOutcome::completed()) {
    set_phase(*progress, ImagingPhase::Checksum);
    // A skipped or failed checksum leaves the run complete without one.
    auto checksum = image_checksum(image_file, *stop_flag, *progress);
    if (checksum && *checksum) {
      session.sha256 = **checksum;
      progress->update([&](ImagingProgress& p) { p.checksum = **checksum; });
    }
    session.completed = true;
    session.unreadable_bytes = map.bytes_with(BlockStatus::Unreadable);
    (void)save_session(session);
    (void)platform::set_read_only(image_file);
    set_phase(*progress, ImagingPhase::Finished);
  }
  end_with(outcome);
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

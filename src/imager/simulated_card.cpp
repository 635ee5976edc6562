#include "imager/simulated_card.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>

#include "imager/rescue_map.h"
#include "platform/file.h"
#include "util/ranges.h"

namespace relvane {

namespace {

constexpr std::uint32_t kSectorSize = 512;
// Error codes handed back with failed reads, as a real device would (EIO,
// ENOMEDIUM, ECANCELED on Linux); imaging does not look at them.
constexpr int kBadSectorCode = 5;
constexpr int kGoneCode = 123;
constexpr int kCancelledCode = 125;

// A cancel is remembered until the card is closed: a stop request that lands
// just before a read starts must still end that read, or it would wait for
// ever on a hang.
class SimulatedCanceller final : public Canceller {
 public:
  void cancel_pending_read() override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    cancelled_ = true;
    wake_.notify_all();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
  }

  // Waits until cancelled, or for at most timeout when one is given; true
  // when the wait ended by a cancel (or by closing).
  bool wait(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mutex_);
    auto done = [&] { return cancelled_ || closed_; };
    if (timeout) return wake_.wait_for(lock, *timeout, done);
    wake_.wait(lock, done);
    return true;
  }

  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_ || closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  bool closed_ = false;
};

class SimulatedCard final : public CardSource {
 public:
  SimulatedCard(platform::File file, std::uint64_t size, FaultPlan plan)
      : file_(std::move(file)), size_(size), plan_(std::move(plan)),
        canceller_(std::make_shared<SimulatedCanceller>()) {}

  ~SimulatedCard() override { close(); }

  std::uint64_t size() const override { return size_; }
  std::uint32_t sector_size() const override { return kSectorSize; }

  ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) override {
    const std::uint64_t end = pos + len;
    if (!file_.is_open()) return {ReadOutcome::Gone, kGoneCode};
    if (plan_.delay_per_read.count() > 0 && canceller_->wait(plan_.delay_per_read))
      return {ReadOutcome::Cancelled, kCancelledCode};
    if (pulled_ || (plan_.pull_at && end > *plan_.pull_at)) {
      pulled_ = true;
      return {ReadOutcome::Gone, kGoneCode};
    }
    if (plan_.hang_at && pos <= *plan_.hang_at && *plan_.hang_at < end) {
      canceller_->wait(std::nullopt);
      return {ReadOutcome::Cancelled, kCancelledCode};
    }
    if (canceller_->cancelled()) return {ReadOutcome::Cancelled, kCancelledCode};
    if (overlaps_any(plan_.bad_ranges, pos, end)) return {ReadOutcome::ReadError, kBadSectorCode};

    std::size_t done = 0;
    while (done < len) {
      auto got = file_.read_at(pos + done, std::span<std::byte>(buffer + done, len - done));
      if (!got) return {ReadOutcome::ReadError, got.error().code};
      if (*got == 0) return {ReadOutcome::ReadError, 0};
      done += *got;
    }
    return ReadResult::success();
  }

  bool still_present() override { return file_.is_open() && !pulled_; }

  std::shared_ptr<Canceller> canceller() override { return canceller_; }

  void close() override {
    canceller_->close();
    file_.close();
  }

 private:
  platform::File file_;
  std::uint64_t size_;
  FaultPlan plan_;
  std::shared_ptr<SimulatedCanceller> canceller_;
  bool pulled_ = false;
};

}  // namespace

Result<ByteRanges> read_fault_map(const std::filesystem::path& map_file) {
  auto map = read_map_file(map_file);
  if (!map) return Unexpected(map.error());
  return merged(map->unrescued_ranges());
}

Result<CardDescription> simulated_card_description(const std::filesystem::path& image) {
  auto size = platform::file_length(image);
  if (!size) return Unexpected(size.error().text());
  CardDescription card;
  card.vendor = "Simulated";
  card.model = platform::path_to_utf8(image.filename());
  card.serial = "";
  card.bus = "Virtual";
  card.size = *size;
  card.sector_size = kSectorSize;
  return card;
}

Result<std::unique_ptr<CardSource>> open_simulated_card(const std::filesystem::path& image,
                                                        const FaultPlan& plan,
                                                        const CardDescription& card) {
  auto file = platform::File::open_read(image);
  if (!file) return Unexpected(file.error().text());
  auto size = file->length();
  if (!size) return Unexpected(size.error().text());
  auto described = simulated_card_description(image);
  if (!described) return Unexpected(described.error());
  if (*size == 0) return Unexpected(std::string("No card detected in the reader."));
  if (CardIdentity{*size, described->model, described->serial} != identity_of(card))
    return Unexpected(std::string("The card in this slot has changed. Refresh the card list and pick it again."));
  return std::unique_ptr<CardSource>(std::make_unique<SimulatedCard>(std::move(*file), *size, plan));
}

CardOpener simulated_card_opener(std::filesystem::path image, FaultPlan plan) {
  return [image = std::move(image), plan = std::move(plan)](const CardDescription& card) {
    return open_simulated_card(image, plan, card);
  };
}

}  // namespace relvane

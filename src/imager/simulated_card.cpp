/*
 * Plays a card reader from an image file, with faults laid down in a FaultPlan: bad ranges, hangs,
 * delays, removal, a false capacity or answers of zeros. read_at tests the faults in a fixed order
 * before it touches the file, and waits inside SimulatedCanceller so that another thread can end a
 * hang. The opener checks that the image still matches the card that was picked, then gives the
 * open file to a new SimulatedCard. The remaining functions turn a map file or a short text into
 * parts of the plan.
 */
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

// Used both by the card and by its description, so the two agree.
constexpr std::uint32_t kSectorSize = 512;
// Error codes handed back with failed reads, as a real device would (EIO,
// ENOMEDIUM, ECANCELED on Linux); imaging does not look at them.
constexpr int kBadSectorCode = 5;
constexpr int kGoneCode = 123;
constexpr int kCancelledCode = 125;
constexpr int kTimedOutCode = 110;

// A cancel is remembered until the card is closed: a stop request that lands
// just before a read starts must still end that read, or it would wait for
// ever on a hang.
class SimulatedCanceller final : public Canceller {
 public:
  void cancel_pending_read() override {
    std::lock_guard lock(mutex_);
    // Closing already ends every wait, so a later cancel has nothing to do.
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
    // The condition is tested before sleeping, so a cancel that came earlier returns at once. With
    // a timeout, wait_for gives the condition's value at the end: false means that the time simply
    // ran out.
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

// Decimal digits with an optional K, M or G (binary multiples).
std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  // "1M" gives 1048576 and plain "512" gives 512.
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': unit = 1ULL << 10; break;
      case 'M': case 'm': unit = 1ULL << 20; break;
      case 'G': case 'g': unit = 1ULL << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  // A lone "K" is empty by now and is refused. Fifteen digits stay below 10^15, so the sum below
  // cannot overflow; only the multiplication by the unit can.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::uint64_t scaled;
  if (__builtin_mul_overflow(value, unit, &scaled)) return std::nullopt;
  return scaled;
}

class SimulatedCard final : public CardSource {
 public:
  SimulatedCard(platform::File file, std::uint64_t size, FaultPlan plan)
      : file_(std::move(file)), size_(size), plan_(std::move(plan)),
        canceller_(std::make_shared<SimulatedCanceller>()) {}

  ~SimulatedCard() override { close(); }

  std::uint64_t size() const override { return size_; }
  std::uint32_t sector_size() const override { return kSectorSize; }

  // A limit of zero or less is stored but not applied by read_at, and the result says so.
  bool set_read_timeout(std::chrono::milliseconds limit) override {
    timeout_ = limit;
    return limit.count() > 0;
  }

  // The order of the tests decides which fault wins: a card that is gone outranks a hang, and a
  // hang outranks a bad sector, so a bad area can be slow first and then fail.
  ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) override {
    const std::uint64_t end = pos + len;
    if (!file_.is_open()) return {ReadOutcome::Gone, kGoneCode};
    if (plan_.delay_per_read.count() > 0 && canceller_->wait(plan_.delay_per_read))
      return {ReadOutcome::Cancelled, kCancelledCode};
    // With pull_at 1024, a read of 512 to 1024 is not affected, but one that ends at 1025 finds
    // the card gone. pulled_ keeps it gone for later reads, wherever they lie.
    if (pulled_ || (plan_.pull_at && end > *plan_.pull_at)) {
      pulled_ = true;
      return {ReadOutcome::Gone, kGoneCode};
    }
    // This hang has no length and ignores the read timeout; a cancel or a close is the only way
    // out.
    if (plan_.hang_at && pos <= *plan_.hang_at && *plan_.hang_at < end) {
      canceller_->wait(std::nullopt);
      return {ReadOutcome::Cancelled, kCancelledCode};
    }
    for (const SimulatedHang& hang : plan_.hangs) {
      if (hang.pos < pos || hang.pos >= end) continue;
      // A hang of 8000 ms under a limit of 5000 ms waits 5000 and times out. With no limit, or one
      // of at least 8000, it waits the full 8000 and the read goes on.
      const bool cut_short = timeout_.count() > 0 && timeout_ < hang.length;
      if (canceller_->wait(cut_short ? timeout_ : hang.length)) return {ReadOutcome::Cancelled, kCancelledCode};
      if (cut_short) return {ReadOutcome::TimedOut, kTimedOutCode};
    }
    // Catches a cancel when no wait above was entered.
    if (canceller_->cancelled()) return {ReadOutcome::Cancelled, kCancelledCode};
    // One bad byte fails the whole read, and the buffer is left untouched.
    if (overlaps_any(plan_.bad_ranges, pos, end)) return {ReadOutcome::ReadError, kBadSectorCode};
    if (plan_.answers_zeros) {
      std::fill(buffer, buffer + len, std::byte{0});
      return ReadResult::success();
    }

    std::size_t done = 0;
    while (done < len) {
      // A counterfeit card's reads wrap around what it really stores.
      std::uint64_t at = pos + done;
      std::size_t want = len - done;
      if (plan_.real_capacity && *plan_.real_capacity > 0) {
        // With a real capacity of 1000, a read of 512 at 900 takes 100 bytes from 900 and then 412
        // from 0.
        at %= *plan_.real_capacity;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *plan_.real_capacity - at));
      }
      auto got = file_.read_at(at, std::span<std::byte>(buffer + done, want));
      if (!got) return {ReadOutcome::ReadError, got.error().code};
      // The file ended early. Without this the loop would never finish, as done would stop
      // growing.
      if (*got == 0) return {ReadOutcome::ReadError, 0};
      done += *got;
    }
    return ReadResult::success();
  }

  bool still_present() override { return file_.is_open() && !pulled_; }

  std::shared_ptr<Canceller> canceller() override { return canceller_; }

  // The canceller goes first, to wake a waiting read. The destructor calls this again, after which
  // read_at answers Gone.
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
  std::chrono::milliseconds timeout_{0};
};

}  // namespace

Result<ByteRanges> read_fault_map(const std::filesystem::path& map_file) {
  auto map = read_map_file(map_file);
  if (!map) return Unexpected(map.error());
  // Every range not marked Rescued counts as bad, including those never read or failed once.
  return merged(map->unrescued_ranges());
}

// Empty text gives no hangs, and one trailing comma is accepted, but an empty item before a comma
// is refused for lack of a colon.
Result<std::vector<SimulatedHang>> parse_hangs(std::string_view text) {
  std::vector<SimulatedHang> hangs;
  const std::string bad = "A hang is POS:MS, for example 1M:8000 (a read at 1 MiB takes 8 seconds).";
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return Unexpected(bad);
    auto pos = parse_byte_count(item.substr(0, colon));
    // The same parser serves for the time, so a suffix works here too: 8K is 8192 ms. The limit
    // below is one hour.
    auto ms = parse_byte_count(item.substr(colon + 1));
    if (!pos || !ms || *ms > 3'600'000) return Unexpected(bad);
    hangs.push_back({*pos, std::chrono::milliseconds(*ms)});
  }
  return hangs;
}

Result<CardDescription> simulated_card_description(const std::filesystem::path& image,
                                                   const std::string& device_name) {
  auto size = platform::file_length(image);
  if (!size) return Unexpected(size.error().text());
  CardDescription card;
  card.vendor = "Simulated";
  // The file name serves as the model, so together with the size it is what tells one simulated
  // card from another.
  card.model = platform::path_to_utf8(image.filename());
  card.serial = "";
  card.bus = "Virtual";
  card.device_path = device_name;
  card.size = *size;
  card.sector_size = kSectorSize;
  return card;
}

Result<std::unique_ptr<CardSource>> open_simulated_card(const std::filesystem::path& image,
                                                        const FaultPlan& plan,
                                                        const CardDescription& card) {
  auto file = platform::File::open_read(image);
  if (!file) return Unexpected(file.error().text());
  // Measured on the opened file, so the size checked is that of the file that will be read.
  auto size = file->length();
  if (!size) return Unexpected(size.error().text());
  auto described = simulated_card_description(image);
  if (!described) return Unexpected(described.error());
  // An empty image file plays the part of an empty reader.
  if (*size == 0) return Unexpected(std::string("No card detected in the reader."));
  if (CardIdentity{*size, described->model, described->serial} != identity_of(card))
    return Unexpected(std::string("The card in this slot has changed. Refresh the card list and pick it again."));
  return std::unique_ptr<CardSource>(std::make_unique<SimulatedCard>(std::move(*file), *size, plan));
}

CardOpener simulated_card_opener(std::filesystem::path image, FaultPlan plan) {
  // Owns its image path and plan, so it can be called repeatedly; each call makes a new card that
  // starts out not pulled.
  return [image = std::move(image), plan = std::move(plan)](const CardDescription& card) {
    return open_simulated_card(image, plan, card);
  };
}

}  // namespace relvane

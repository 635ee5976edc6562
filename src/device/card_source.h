// The interface through which imaging reads a card. The card reader
// implements it for real cards; the simulated card implements it for tests,
// benchmarks and the demo.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "device/card_description.h"
#include "util/result.h"

namespace relvane {

// TimedOut: the read took longer than the source's read time limit and was
// abandoned; the card still answers, and the area may be tried again later.
enum class ReadOutcome : std::uint8_t { Ok, ReadError, Gone, Cancelled, TimedOut };

// The read time limit when the user chooses none, and the largest one.
inline constexpr std::chrono::seconds kDefaultReadTimeout{5};
inline constexpr std::chrono::seconds kMaxReadTimeout{60};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Ok;
  // The operating system's error code for a failed read; unused by imaging.
  int os_code = 0;

  bool ok() const { return outcome == ReadOutcome::Ok; }
  static ReadResult success() { return {}; }
  friend bool operator==(const ReadResult&, const ReadResult&) = default;
};

// Lets another thread cancel the read in flight on a card source. Callable
// from any thread at any time, also after the source was closed (then it does
// nothing).
class Canceller {
 public:
  virtual ~Canceller() = default;
  virtual void cancel_pending_read() = 0;
};

class CardSource {
 public:
  virtual ~CardSource() = default;
  // Size in bytes and bytes per sector, as measured when the card was opened.
  virtual std::uint64_t size() const = 0;
  virtual std::uint32_t sector_size() const = 0;
  // Reads len bytes at pos into buffer; pos and len are whole sectors.
  virtual ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) = 0;
  // The longest a read may take before it is abandoned as TimedOut; zero
  // waits as long as the card takes. True when the source will abandon
  // reads over the limit; a source that cannot (a slot whose stuck read
  // would hold every later one) keeps waiting, and the engine reports the
  // stall instead.
  virtual bool set_read_timeout(std::chrono::milliseconds limit) {
    (void)limit;
    return false;
  }
  // Whether the same card (same size) still answers.
  virtual bool still_present() = 0;
  // A new reference to the source's canceller.
  virtual std::shared_ptr<Canceller> canceller() = 0;
  // Releases the card. The canceller forgets the card first, so a late
  // cancel never reaches a closed handle. Reads are not allowed afterwards.
  virtual void close() = 0;
};

// Opens the card of a card description for reading; the error is the
// reader's sentence. The imaging job takes one of these, so that the real
// card reader and the simulated card plug in the same way.
using CardOpener = std::function<Result<std::unique_ptr<CardSource>>(const CardDescription& card)>;

}  // namespace relvane

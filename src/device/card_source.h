// The interface through which imaging reads a card. The card reader
// implements it for real cards; the simulated card implements it for tests,
// benchmarks and the demo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "device/card_description.h"
#include "util/result.h"

namespace relvane {

enum class ReadOutcome : std::uint8_t { Ok, ReadError, Gone, Cancelled };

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

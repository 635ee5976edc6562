// The interface through which imaging reads a card. The card reader
// implements it for real cards; the simulated card implements it for tests,
// benchmarks and the demo.
#pragma once

#include <cstddef>
#include <cstdint>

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
};

}  // namespace relvane

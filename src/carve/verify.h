// Whether a file's bytes hold the whole file, judged from those bytes alone:
// decoded to the end, or every internal structure consistent to the last
// byte. Each format's verifier sits beside its carver in the format table.
//
//   MemoryBytes bytes(data);
//   Verdict v = verify_file(format_of_name(name), bytes, stop);
//   if (v.outcome == VerifyOutcome::Damaged) say(v.reason);
//
// A verifier reads only through FileBytes, never beyond size(), holds bounded
// memory whatever the bytes claim, and returns NotChecked soon after the stop
// flag is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace relvane {

struct FileFormat;

enum class VerifyOutcome : std::uint8_t {
  NotChecked,  // no verifier for the format, stopped, or over the budget
  Verified,    // decoded whole, or every structure consistent to the last byte
  Damaged,     // the reason says what is wrong and where
};

struct Verdict {
  VerifyOutcome outcome = VerifyOutcome::NotChecked;
  // Damaged: what and where, as the user reads it ("the photo's data breaks
  // off at 63 %"). NotChecked: why, or empty when the format has no verifier.
  std::string reason;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The report's and the command line's text: "verified", "damaged: <reason>",
// "not checked".
std::string verdict_text(const Verdict& verdict);

// The bytes of one file, read at any offset.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Fills out from offset; fewer bytes only where the file ends.
  virtual std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const = 0;
};

// A file held in memory.
class MemoryBytes final : public FileBytes {
 public:
  explicit MemoryBytes(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const override;

 private:
  std::span<const std::byte> bytes_;
};

using Verifier = Verdict (*)(const FileBytes& bytes, const std::atomic<bool>& stop);

// The format's verifier's answer; NotChecked when format is nullptr or has
// no verifier.
Verdict verify_file(const FileFormat* format, const FileBytes& bytes, const std::atomic<bool>& stop);

}  // namespace relvane

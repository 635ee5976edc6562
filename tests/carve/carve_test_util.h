// Helpers for the carving tests: a file laid into an image between random
// bytes, and the engine asked at one offset of an image held in memory.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "carve/carve.h"
#include "carve/carve_sweep.h"
#include "carve/carve_window.h"
#include "image/image_reader.h"
#include "support/test_support.h"

namespace relvane::test {

inline const char* end_text(CarveEnd end) {
  return end == CarveEnd::Proven ? "proven" : end == CarveEnd::FromHeader ? "from header" : "estimated";
}

}  // namespace relvane::test

namespace relvane {

inline void PrintTo(const CarveHit& hit, std::ostream* os) {
  *os << hit.extension << " of " << hit.length << " bytes, " << test::end_text(hit.end);
}

inline void PrintTo(const CarvedFile& file, std::ostream* os) {
  *os << file.extension << " at " << file.offset << " of " << file.length << " bytes, " << test::end_text(file.end)
      << (file.ends_early ? ", ends early" : "");
}

}  // namespace relvane

namespace relvane::test {

// before random bytes, the file, after random bytes.
inline std::vector<std::byte> lay_into_image(std::span<const std::byte> file, std::size_t before, std::size_t after,
                                             unsigned seed = 1) {
  auto image = random_bytes(before, seed);
  image.insert(image.end(), file.begin(), file.end());
  const auto tail = random_bytes(after, seed + 1);
  image.insert(image.end(), tail.begin(), tail.end());
  return image;
}

// The engine at offset, with the sector there as its head, as the deep scan asks.
inline std::optional<CarveHit> carve_at(std::span<const std::byte> image, std::uint64_t offset) {
  const MemorySource source(image);
  const auto head = image.subspan(offset, std::min<std::size_t>(512, image.size() - offset));
  return identify_signature(source, offset, head);
}

// The file laid into an image at a sector boundary between random bytes,
// carved through the image reader, as the deep scan does.
inline std::optional<CarveHit> carve_in_image(std::span<const std::byte> file) {
  constexpr std::uint64_t kOffset = 64 * 512;
  const auto reader = ImageReader::from_bytes(lay_into_image(file, kOffset, 300 * 1024 + 77));
  std::vector<std::byte> sector(512);
  if (reader->read_at(kOffset, sector) != 512u) return std::nullopt;
  return identify_signature(*reader, kOffset, sector);
}

// Every file in the image as the deep scan finds them: each sector start is
// offered, also inside earlier hits.
inline std::vector<CarvedFile> sweep(std::span<const std::byte> image) {
  const MemorySource source(image);
  CarveSweep sweep(source);
  for (std::uint64_t offset = 0; offset + 512 <= image.size(); offset += 512)
    sweep.offer(offset, image.subspan(offset, 512));
  return sweep.take_files();
}

// LibreOffice starts slowly, so its documents are made once for all build
// trees, by whichever test asks first, and shared through a lock, in a
// folder named after the script that makes them: a command that copies the
// document `name` (see make_office_files.sh) into the current folder.
inline std::string office_command(const char* name) {
  const std::string script = read_text(source_dir() / "tests/carve/make_office_files.sh");
  const std::string dir = std::string(RELVANE_CARVE_GENERATED_DIR "/office-") +
                          std::to_string(std::hash<std::string>{}(script) % 1'000'000'000);
  return "mkdir -p " + shell_quote(dir) + " && flock " + shell_quote(dir + "/lock") + " bash " +
         shell_quote((source_dir() / "tests/carve/make_office_files.sh").string()) + " " + shell_quote(dir) +
         " && cp " + shell_quote(dir + "/" + name) + " .";
}

inline std::vector<std::byte> to_bytes(std::string_view text) {
  std::vector<std::byte> bytes(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = std::byte(static_cast<unsigned char>(text[i]));
  return bytes;
}

}  // namespace relvane::test

namespace relvane::test {

// Writes numbers in one byte order at chosen positions, growing as needed;
// for small hand-made files that show one rule of a carver.
class ByteWriter {
 public:
  explicit ByteWriter(bool little) : little_(little) {}
  ByteWriter& at(std::size_t pos) {
    pos_ = pos;
    return *this;
  }
  ByteWriter& u8(unsigned v) {
    if (bytes_.size() <= pos_) bytes_.resize(pos_ + 1);
    bytes_[pos_++] = std::byte(static_cast<unsigned char>(v));
    return *this;
  }
  ByteWriter& u16(unsigned v) { return little_ ? u8(v).u8(v >> 8) : u8(v >> 8).u8(v); }
  ByteWriter& u32(std::uint32_t v) { return little_ ? u16(v & 0xFFFF).u16(v >> 16) : u16(v >> 16).u16(v & 0xFFFF); }
  ByteWriter& text(std::string_view s) {
    for (char c : s) u8(static_cast<unsigned char>(c));
    return *this;
  }
  ByteWriter& fill(std::size_t n, unsigned v) {
    for (std::size_t i = 0; i < n; ++i) u8(v);
    return *this;
  }
  std::size_t pos() const { return pos_; }
  const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  bool little_;
  std::size_t pos_ = 0;
  std::vector<std::byte> bytes_;
};

}  // namespace relvane::test

// The carving engine: recognises a file that no filesystem lists any more by
// its leading bytes and works out from the file's own structure where it ends.
// The deep scan offers it every sector start in order (see carve_sweep.h,
// which also decides what to do with a hit that starts inside another);
// a single question can be asked too:
//
//   if (auto hit = identify_signature(source, offset, sector))
//     keep(offset, hit->extension, hit->length, hit->end);
//
// It reads the image only. One engine serves a whole scan: it shares read
// blocks and what searches for end markers found between candidates, so a
// flood of starts costs no more than reading the image once, and it stops
// reading as soon as the stop flag is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "carve/formats.h"

namespace relvane {

class ByteSource;
class CarveShared;
class ImageReader;

// How a hit's end is known.
enum class CarveEnd : std::uint8_t {
  Proven,      // the file's own structure marks it, and its parts agree with each other
  FromHeader,  // one size field in its header says so, and nothing else confirms it
  Estimated,   // a best estimate: the furthest byte its structure points to, or where its walk stopped
};

// Bytes [begin, end) relative to a hit's start.
struct CarvePlace {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct CarveHit {
  CarveHit() = default;
  CarveHit(std::string extension_, std::uint64_t length_, CarveEnd end_ = CarveEnd::Proven)
      : extension(std::move(extension_)), length(length_), end(end_) {}

  std::string extension;     // 2 to 4 lowercase ASCII characters
  std::uint64_t length = 0;  // bytes from the candidate offset to the file's end
  CarveEnd end = CarveEnd::Proven;
  // Where the file's structure points at data that may be a whole file of
  // another format (a raw's preview, a tag's cover picture); a file starting
  // at such a place belongs to this one, whether or not its end is proven.
  std::vector<CarvePlace> places;
  // A file made of packets of this many bytes: a start of its own kind on
  // a packet boundary inside it is one of its packets.
  std::uint32_t stride = 0;

  bool length_estimated() const { return end == CarveEnd::Estimated; }
  // Extension, length and end; the places are the carver's working.
  friend bool operator==(const CarveHit& a, const CarveHit& b) {
    return a.extension == b.extension && a.length == b.length && a.end == b.end;
  }
};

class CarveEngine {
 public:
  // stop may be null; once it is set, carves end at their next read and
  // give nothing.
  explicit CarveEngine(const ByteSource& source, const std::atomic<bool>* stop = nullptr);
  ~CarveEngine();
  CarveEngine(const CarveEngine&) = delete;
  CarveEngine& operator=(const CarveEngine&) = delete;

  // The first row of the format table, in signature order, whose signature
  // the sector's head matches; nullptr when none does or the head holds
  // fewer than 32 bytes. Reads nothing.
  static const FileFormat* match(std::span<const std::byte> head);

  // Runs the carver of `format` (a row match() gave) at offset and applies
  // the acceptance rule: a hit is at least 64 bytes long and never runs past
  // the end of the image. Nothing when the stop flag was set meanwhile.
  std::optional<CarveHit> carve(const FileFormat& format, std::uint64_t offset);

  // match, then carve.
  std::optional<CarveHit> identify(std::uint64_t offset, std::span<const std::byte> head);

  bool stopped() const;

 private:
  std::unique_ptr<CarveShared> shared_;
};

// One question, with an engine of its own.
std::optional<CarveHit> identify_signature(const ImageReader& reader, std::uint64_t offset,
                                           std::span<const std::byte> head);
std::optional<CarveHit> identify_signature(const ByteSource& source, std::uint64_t offset,
                                           std::span<const std::byte> head);

}  // namespace relvane

/*
 * Turns the first bytes of a sector into a carved file. match() picks a row of the format table
 * from those bytes alone, and carve() runs that row's carver on a window at the offset and filters
 * its answer. Every carve of one engine goes through the same CarveShared, which also reports the
 * stop flag.
 */
#include <array>

#include "carve/carve.h"
#include "carve/carve_window.h"
#include "carve/formats.h"
#include "image/image_reader.h"

namespace relvane {

namespace {

// The first bytes (at 0, and at 4 for the signatures that stand there) that
// can start some format of the table. Nearly every sector of a card is
// rejected by these two looks.
struct LeadBytes {
  std::array<bool, 256> at0{};
  std::array<bool, 256> at4{};
};

LeadBytes lead_bytes() {
  LeadBytes lead;
  for (const FileFormat& f : file_formats()) {
    if (!f.signature) continue;
    // Any offset other than 0 is filed under byte 4, so a signature standing elsewhere would need
    // its own table here and its own look in match().
    auto& table = f.signature->at == 0 ? lead.at0 : lead.at4;
    for (std::string_view bytes : f.signature->any_of)
      if (!bytes.empty()) table[static_cast<unsigned char>(bytes[0])] = true;
  }
  return lead;
}

const LeadBytes kLeadBytes = lead_bytes();

}  // namespace

CarveEngine::CarveEngine(const ByteSource& source, const std::atomic<bool>* stop)
    : shared_(std::make_unique<CarveShared>(source, stop)) {}

CarveEngine::~CarveEngine() = default;

bool CarveEngine::stopped() const { return shared_->stopped(); }

const FileFormat* CarveEngine::match(std::span<const std::byte> head) {
  if (head.size() < 32) return nullptr;
  if (!kLeadBytes.at0[std::to_integer<unsigned char>(head[0])] &&
      !kLeadBytes.at4[std::to_integer<unsigned char>(head[4])])
    return nullptr;
  Family tried = Family::None;
  for (const FileFormat& f : file_formats()) {
    // Once a row fails, the rows right after it with the same family are skipped untested, so such
    // rows must share one signature.
    if (!f.signature || f.family == tried) continue;
    tried = f.family;
    if (f.signature->matches(head)) return &f;
  }
  return nullptr;
}

std::optional<CarveHit> CarveEngine::carve(const FileFormat& format, std::uint64_t offset) {
  if (!format.carver) return std::nullopt;
  shared_->advance(offset);
  CarveWindow window(*shared_, offset);
  auto hit = format.carver(window);
  // The flag is checked after the carver ran: a stop makes reads fail, which a carver that walks
  // frames or packets takes for the file's end.
  if (!hit || hit->length < 64 || hit->length > window.available() || shared_->stopped()) return std::nullopt;
  return hit;
}

std::optional<CarveHit> CarveEngine::identify(std::uint64_t offset, std::span<const std::byte> head) {
  const FileFormat* format = match(head);
  if (!format) return std::nullopt;
  return carve(*format, offset);
}

std::optional<CarveHit> identify_signature(const ByteSource& source, std::uint64_t offset,
                                           std::span<const std::byte> head) {
  return CarveEngine(source).identify(offset, head);
}

std::optional<CarveHit> identify_signature(const ImageReader& reader, std::uint64_t offset,
                                           std::span<const std::byte> head) {
  return identify_signature(ImageSource(reader), offset, head);
}

}  // namespace relvane

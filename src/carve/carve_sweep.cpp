/*
 * Keeps one open file at most and tests each recognised start against it before carving. A start
 * that belongs to it is skipped, and one that fails to carve leaves it untouched. A successful
 * carve cuts it short and takes its place.
 */
#include "carve/carve_sweep.h"

#include <algorithm>

namespace relvane {

CarveSweep::CarveSweep(const ByteSource& source, const std::atomic<bool>* stop) : engine_(source, stop) {}

bool CarveSweep::belongs_to_open(const FileFormat& inner, std::uint64_t offset) const {
  const Open& open = *open_;
  const std::uint64_t at = offset - files_[open.index].offset;
  if (open.hit.end == CarveEnd::Proven && open.format && (open.format->may_contain & family_bit(inner.family)) != 0)
    return true;
  if (std::any_of(open.hit.places.begin(), open.hit.places.end(),
                  [&](const CarvePlace& p) { return p.begin <= at && at < p.end; }))
    return true;
  // With a stride of 1024, a same-family start at 4096 belongs, but one at 4608 leaves 512 over
  // and does not.
  return open.hit.stride != 0 && open.format && inner.family == open.format->family && at % open.hit.stride == 0;
}

void CarveSweep::offer(std::uint64_t offset, std::span<const std::byte> sector) {
  if (open_ && offset >= open_->end) open_.reset();
  const FileFormat* format = CarveEngine::match(sector);
  if (!format || (open_ && belongs_to_open(*format, offset))) return;
  auto hit = engine_.carve(*format, offset);
  if (!hit) {
    if (format->family == Family::Jpeg && !engine_.stopped() && broken_jpegs_.size() < kMostBrokenStarts)
      broken_jpegs_.push_back(offset);
    return;
  }
  if (open_) {
    CarvedFile& outer = files_[open_->index];
    outer.length = offset - outer.offset;
    outer.ends_early = true;
  }
  files_.push_back(CarvedFile{offset, hit->extension, hit->length, hit->end, false});
  // Braced initialisers run left to right, so the length and extension are read before the hit is
  // moved.
  open_ = Open{files_.size() - 1, offset + hit->length, format_of_extension(hit->extension), std::move(*hit)};
}

}  // namespace relvane

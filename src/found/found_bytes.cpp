/*
 * Maps a read at a position in the file onto the image, going through the extents in file order
 * until the buffer is full, the extents run out or the image returns less than asked.
 */
#include "found/found_bytes.h"

#include <algorithm>

namespace relvane {

std::size_t FoundFileBytes::read_at(std::uint64_t offset, std::span<std::byte> out) const {
  if (offset >= file_.size) return 0;
  out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), file_.size - offset)));
  std::size_t done = 0;
  std::uint64_t extent_start = 0;  // the extent's first byte within the file
  for (const Extent& extent : file_.extents) {
    if (done == out.size()) break;
    const std::uint64_t at = offset + done;
    if (at < extent_start + extent.length) {
      // With extents of 4096 and 8192 bytes, reading 1000 bytes at 4000 takes 96 from the first,
      // then 904 from the second.
      const std::uint64_t within = at - extent_start;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, extent.length - within));
      const std::size_t got = image_.read_at(extent.offset + within, out.subspan(done, want));
      done += got;
      if (got < want) break;  // the image ends early
    }
    extent_start += extent.length;
  }
  return done;
}

}  // namespace relvane

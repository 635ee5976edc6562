/*
 * Serves positioned reads from an image held in a file or in memory, and tells which parts of a
 * range cannot be vouched for. Bytes come through read_at, which read_range builds on; neither
 * looks at the unreadable ranges, so a caller that cares must ask the range queries as well. Those
 * work on a list the constructor sorts once. Nothing changes after construction, which lets cut
 * views share one source.
 */
#include "image/image_reader.h"

#include <algorithm>
#include <cstring>

namespace relvane {

ImageReader::ImageReader(Source source, std::uint64_t length, ByteRanges unreadable)
    : ImageReader(std::make_shared<const Source>(std::move(source)), length, std::move(unreadable)) {}

ImageReader::ImageReader(std::shared_ptr<const Source> source, std::uint64_t length, ByteRanges unreadable)
    : source_(std::move(source)), length_(length), unreadable_(std::move(unreadable)) {
  // lacking_parts stops at the first range that starts at or past its end, so the starts must
  // ascend whatever order the caller gave.
  std::stable_sort(unreadable_.begin(), unreadable_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

platform::OsResult<std::shared_ptr<const ImageReader>> ImageReader::open(
    const std::filesystem::path& path, ByteRanges unreadable) {
  auto file = platform::File::open_read(path);
  if (!file) return Unexpected(file.error());
  auto length = file->length();
  if (!length) return Unexpected(length.error());  // the file closes with its handle

  // The constructors are private, which rules out std::make_shared here.
  return std::shared_ptr<const ImageReader>(
      new ImageReader(std::move(*file), *length, std::move(unreadable)));
}

std::shared_ptr<const ImageReader> ImageReader::from_bytes(std::vector<std::byte> bytes, ByteRanges unreadable) {
  // Taken before the vector is moved from in the next statement.
  const std::uint64_t length = bytes.size();
  return std::shared_ptr<const ImageReader>(new ImageReader(std::move(bytes), length, std::move(unreadable)));
}

std::shared_ptr<const ImageReader> ImageReader::limited(std::uint64_t length) const {
  // A view can only shrink: a length beyond this one's is capped.
  const std::uint64_t kept_length = std::min(length, length_);
  ByteRanges kept;
  // With a cut at 100, [90, 120) becomes [90, 100) and [100, 130) is dropped.
  for (auto [start, end] : unreadable_)
    if (start < kept_length) kept.emplace_back(start, std::min(end, kept_length));
  return std::shared_ptr<const ImageReader>(new ImageReader(source_, kept_length, std::move(kept)));
}

std::size_t ImageReader::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  std::size_t got = 0;
  // This test also keeps length_ - offset from wrapping. With 1000 bytes of image, offset 900 and
  // a buffer of 200, wanted is 100; the other 100 bytes are zeroed below and 100 is returned.
  if (offset < length_) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length_ - offset, buffer.size()));
    if (const auto* bytes = std::get_if<std::vector<std::byte>>(source_.get()); bytes && wanted > 0) {
      std::memcpy(buffer.data(), bytes->data() + offset, wanted);
      got = wanted;
    }
    const auto* file = std::get_if<platform::File>(source_.get());
    // One file read may deliver less than asked, so the loop goes on from where it stopped. For an
    // image in memory, file is null and the loop is skipped.
    while (file && got < wanted) {
      auto n = file->read_at(offset + got, buffer.subspan(got, wanted - got));
      // A failing read is not an error here: what it could not deliver reads as zeros.
      if (!n || *n == 0) break;
      got += *n;
    }
  }
  if (got < buffer.size()) std::memset(buffer.data() + got, 0, buffer.size() - got);
  return got;
}

std::optional<std::vector<std::byte>> ImageReader::read_range(std::uint64_t offset,
                                                               std::uint64_t count) const {
  // Compared by subtraction, since offset + count could wrap. It also bounds the allocation below
  // by the image's length. A count of 0 at the very end passes and gives an empty vector.
  if (offset > length_ || count > length_ - offset) return std::nullopt;
  std::vector<std::byte> bytes(static_cast<std::size_t>(count));
  if (read_at(offset, bytes) != bytes.size()) return std::nullopt;
  return bytes;
}

bool ImageReader::overlaps_unreadable(std::uint64_t offset, std::uint64_t count) const {
  // An end past the 64-bit range is held at UINT64_MAX instead of wrapping to a small number.
  return overlaps_any(unreadable_, offset, count > UINT64_MAX - offset ? UINT64_MAX : offset + count);
}

bool ImageReader::lacks_bytes(std::uint64_t offset, std::uint64_t count) const {
  if (count == 0) return false;
  // The order matters: once offset is known to be below length_, the subtraction cannot wrap.
  return offset >= length_ || count > length_ - offset || overlaps_unreadable(offset, count);
}

ByteRanges ImageReader::lacking_parts(std::uint64_t offset, std::uint64_t count) const {
  ByteRanges parts;
  const std::uint64_t end = count > UINT64_MAX - offset ? UINT64_MAX : offset + count;
  // For offset 100 and count 50, unreadable [90, 110) and [140, 160) give the parts [0, 10) and
  // [40, 50).
  for (auto it = first_ending_after(unreadable_, offset); it != unreadable_.end() && it->first < end; ++it) {
    const std::uint64_t from = std::max(it->first, offset);
    const std::uint64_t to = std::min(it->second, end);
    if (from < to) parts.emplace_back(from - offset, to - offset);
  }
  if (end > length_) {
    const std::uint64_t from = std::max(length_, offset) - offset;
    if (!parts.empty() && parts.back().second >= from)
      parts.back().second = end - offset;
    else
      parts.emplace_back(from, end - offset);
  }
  return parts;
}

std::uint64_t ImageReader::unreadable_total() const {
  std::uint64_t total = 0;
  // An empty or reversed range adds 0; the bare subtraction would wrap to a huge total for a
  // reversed one.
  for (const auto& [start, end] : unreadable_) total += end > start ? end - start : 0;
  return total;
}

}  // namespace relvane

// libFuzzer target for the quick scan as a whole: the input is the image
// (locate the filesystems, open them, walk every folder, merge and sort the
// listings). An input of odd length also has a stretch in its middle marked
// never rescued, so that the walkers meet gaps. Any input must be scanned
// without crashing, hanging or allocating without bound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "image/image_reader.h"
#include "scan/scan_job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  relvane::ByteRanges unreadable;
  if (size % 2 == 1 && size > 4096) {
    const std::uint64_t start = size / 2 / 512 * 512;
    unreadable.emplace_back(start, start + 2048);
  }
  const auto reader =
      relvane::ImageReader::from_bytes(std::vector<std::byte>(bytes.begin(), bytes.end()), std::move(unreadable));
  (void)relvane::run_scan(reader, false, std::make_shared<relvane::StopFlag>(false),
                          std::make_shared<relvane::ScanProgress>());
  return 0;
}

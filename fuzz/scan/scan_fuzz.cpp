// libFuzzer target for the quick scan as a whole: the input is the image
// (locate the filesystems, open them, walk every folder, merge and sort the
// listings). An input of odd length also has a stretch in its middle marked
// never rescued, so that the walkers meet gaps. Any input must be scanned
// without crashing, hanging or allocating without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "image/image_reader.h"
#include "scan/scan_job.h"

namespace {

std::filesystem::path scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("relvane_scan_fuzz_" + std::to_string(std::random_device{}()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  relvane::ByteRanges unreadable;
  if (size % 2 == 1 && size > 4096) {
    const std::uint64_t start = size / 2 / 512 * 512;
    unreadable.emplace_back(start, start + 2048);
  }
  auto reader = relvane::ImageReader::open(path, unreadable);
  if (!reader) return 0;
  (void)relvane::run_scan(*reader, false, std::make_shared<relvane::StopFlag>(false),
                          std::make_shared<relvane::ScanProgress>());
  std::filesystem::remove(path);
  return 0;
}

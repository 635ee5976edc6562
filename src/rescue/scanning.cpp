#include "rescue/scanning.h"

#include <fmt/format.h>

namespace relvane {

Result<std::shared_ptr<const ImageReader>> open_rescue_image(const std::filesystem::path& image, const RescueMap& map) {
  auto reader = ImageReader::open(image, map.unrescued_ranges());
  if (!reader) return Unexpected(fmt::format("Could not open the image file: {}", reader.error().text()));
  return std::shared_ptr<const ImageReader>(std::move(*reader));
}

Result<ScanResult> scan_outcome(Result<ScanResult> joined, const std::optional<std::string>& map_problem) {
  if (!joined) return Unexpected(std::string(kScanFaultMessage));
  if (map_problem) joined->messages.insert(joined->messages.begin(), *map_problem);
  return joined;
}

}  // namespace relvane

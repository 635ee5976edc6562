#include "rescue/scanning.h"

#include <fmt/format.h>

#include "scan/card_content.h"

namespace relvane {

Result<std::shared_ptr<const ImageReader>> open_rescue_image(const std::filesystem::path& image, const RescueMap& map) {
  auto reader = ImageReader::open(image, map.unrescued_ranges());
  if (!reader) return Unexpected(fmt::format("Could not open the image file: {}", reader.error().text()));
  return std::shared_ptr<const ImageReader>(std::move(*reader));
}

std::vector<std::string> image_content_messages(const std::filesystem::path& image, const RescueMap& map) {
  auto reader = ImageReader::open(image, map.unrescued_ranges());
  if (!reader) return {};
  return card_content_messages(inspect_card_content(**reader));
}

Result<ScanResult> scan_outcome(Result<ScanResult> joined, const std::optional<std::string>& map_problem) {
  if (!joined) return Unexpected(std::string(kScanFaultMessage));
  if (map_problem) joined->messages.insert(joined->messages.begin(), *map_problem);
  return joined;
}

}  // namespace relvane

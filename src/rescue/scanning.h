// Opening a rescue's image for a scan and taking the scan's end over, as
// the Scan page and `relvane-cli scan` and `recover` do it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "imager/rescue_map.h"
#include "scan/scan_job.h"
#include "util/result.h"

namespace relvane {

inline constexpr const char* kScanFaultMessage =
    "The scan stopped unexpectedly. The image was not changed. Please try again.";

// The image with the areas the map never rescued; the error is the
// sentence to show ("Could not open the image file: {error}").
Result<std::shared_ptr<const ImageReader>> open_rescue_image(const std::filesystem::path& image, const RescueMap& map);

// What a finished image's bytes say of the card (blank, or counterfeit), as
// the scan will say it too; nothing for an ordinary card or an image that
// cannot be opened. Bounded in time whatever the card's size.
std::vector<std::string> image_content_messages(const std::filesystem::path& image, const RescueMap& map);

// The end of a scan as it is shown: a fault becomes kScanFaultMessage; a
// result gets the problem with the map beside the image (if any) first.
Result<ScanResult> scan_outcome(Result<ScanResult> joined, const std::optional<std::string>& map_problem);

}  // namespace relvane

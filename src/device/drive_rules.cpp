/*
 * Pure text rules that tell network volume roots from local ones and derive device names.
 */
#include "device/drives.h"

namespace relvane {

namespace {
constexpr std::string_view kLongPathPrefix = "\\\\?\\";
}

bool is_network_volume_root(std::string_view root) {
  return root.size() >= 2 && root.substr(0, 2) == "\\\\" && root.substr(0, kLongPathPrefix.size()) != kLongPathPrefix;
}

std::string volume_device_name(std::string_view root) {
  while (!root.empty() && root.back() == '\\') root.remove_suffix(1);
  // Example: "\\?\Volume{x}\" has already lost its last backslash and now loses the prefix,
  // leaving "Volume{x}".
  if (root.size() > kLongPathPrefix.size() && root.substr(0, kLongPathPrefix.size()) == kLongPathPrefix)
    root.remove_prefix(kLongPathPrefix.size());
  return std::string(root);
}

}  // namespace relvane

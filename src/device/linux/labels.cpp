// Volume labels through libblkid, probing the device read-only.
#include <blkid/blkid.h>

#include "device/device_descriptor.h"
#include "device/linux/linux_system.h"

namespace relvane::linux_backend {

std::string blkid_volume_label(const std::filesystem::path& device) {
  // blkid_new_probe_from_filename opens the device for reading only.
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (!probe) return {};
  std::string label;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
  if (blkid_do_safeprobe(probe) == 0) {
    const char* value = nullptr;
    std::size_t len = 0;
    if (blkid_probe_lookup_value(probe, "LABEL", &value, &len) == 0 && value)
      label = descriptor_text(std::as_bytes(std::span(value, len)));
  }
  blkid_free_probe(probe);
  return label;
}

}  // namespace relvane::linux_backend

// libFuzzer target for the FAT parsers that see card bytes first: the boot
// sector test, loading the allocation table of a volume whose boot sector
// passed (the input being the image, whatever its boot sector claims),
// FAT decoding and folder entries. Any input must be parsed without
// crashing, hanging or allocating without bound.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fat/fat_reader.h"
#include "image/image_reader.h"
#include "partition/partitions.h"

namespace {

void open_as_image(std::span<const std::byte> bytes, const relvane::FatBootParams& params) {
  (void)relvane::open_fat(relvane::ImageReader::from_bytes(std::vector<std::byte>(bytes.begin(), bytes.end())), 0,
                          params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (bytes.size() >= 512) {
    if (auto params = relvane::parse_fat_boot(bytes.first(512))) open_as_image(bytes, *params);
  }
  for (auto kind : {relvane::FilesystemKind::FAT12, relvane::FilesystemKind::FAT16, relvane::FilesystemKind::FAT32})
    (void)relvane::decode_fat(bytes, kind, bytes.size() / 2);
  (void)relvane::parse_fat_entries(bytes, true, false);
  (void)relvane::parse_fat_entries(bytes, false, true);
  return 0;
}

// libFuzzer target for the FAT parsers that see card bytes first: the boot
// sector test, FAT decoding and folder entries. Any input must be parsed
// without crashing, hanging or allocating without bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fat/fat_reader.h"
#include "partition/partitions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (bytes.size() >= 512) {
    if (auto params = relvane::parse_fat_boot(bytes.first(512))) {
      // The real table is bounded by the 1 GiB FAT limit; keep fuzzing quick.
      if (params->cluster_count <= (1u << 20))
        (void)relvane::decode_fat(bytes.subspan(512), params->kind, params->cluster_count);
    }
  }
  for (auto kind : {relvane::FilesystemKind::FAT12, relvane::FilesystemKind::FAT16, relvane::FilesystemKind::FAT32})
    (void)relvane::decode_fat(bytes, kind, bytes.size() / 2);
  (void)relvane::parse_fat_entries(bytes, true, false);
  (void)relvane::parse_fat_entries(bytes, false, true);
  return 0;
}

// libFuzzer target for the parsers that read a card's first structures: the
// exFAT and FAT boot-sector tests, the MBR entries and the GPT header. Any
// sector must be parsed without crashing or reading outside it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "partition/partitions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  (void)relvane::parse_exfat_boot(bytes);
  (void)relvane::parse_fat_boot(bytes);
  (void)relvane::parse_mbr(bytes);
  (void)relvane::parse_gpt_header(bytes);
  return 0;
}

// libFuzzer target for the map-file reader: the checks read_map_file makes
// on the bytes of a file, then the parse. A map that parses must keep the
// map's invariants and survive being written and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imager/rescue_map.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!relvane::is_valid_utf8(text)) return 0;
  auto map = relvane::parse_map_text(text);
  if (!map) return 0;
  std::uint64_t sum = 0;
  for (const relvane::MapEntry& e : map->entries()) {
    if (e.pos != sum || e.size == 0) std::abort();
    sum += e.size;
  }
  if (sum != map->total_size()) std::abort();
  auto again = relvane::parse_map_text(relvane::map_file_text(*map, 0, '?', 1));
  if (!again || !(*again == *map)) std::abort();
  return 0;
}

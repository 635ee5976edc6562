#include "platform/local_time.h"

#include <array>

namespace relvane::platform {

std::optional<FileTime> dos_time_to_utc(std::uint16_t date, std::uint16_t time) {
  if (date == 0) return std::nullopt;
  LocalDateTime local;
  local.year = 1980 + (date >> 9);
  local.month = (date >> 5) & 15;
  local.day = date & 31;
  local.hour = time >> 11;
  local.minute = (time >> 5) & 63;
  local.second = (time & 31) >= 30 ? 59 : 2 * (time & 31);
  if (local.month < 1 || local.month > 12 || local.day < 1 || local.hour >= 24 || local.minute >= 60)
    return std::nullopt;
  // The zone rules are looked up on every conversion; the entries of one
  // folder mostly share their stamps, so the last few answers are kept.
  struct Remembered {
    std::uint32_t key = 0;  // date and time; 0 is never asked
    std::optional<FileTime> utc;
  };
  thread_local std::array<Remembered, 64> remembered{};
  const std::uint32_t key = (std::uint32_t{date} << 16) | time;
  Remembered& slot = remembered[(key ^ (key >> 11)) % remembered.size()];
  if (slot.key != key) slot = {key, local_time_to_utc(local)};
  return slot.utc;
}

}  // namespace relvane::platform

#include "platform/local_time.h"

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
  return local_time_to_utc(local);
}

}  // namespace relvane::platform

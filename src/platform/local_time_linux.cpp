#include "platform/local_time.h"

#include <ctime>

namespace relvane::platform {

std::optional<FileTime> local_time_to_utc(const LocalDateTime& local) {
  std::tm fields{};
  fields.tm_year = local.year - 1900;
  fields.tm_mon = local.month - 1;
  fields.tm_mday = local.day;
  fields.tm_hour = local.hour;
  fields.tm_min = local.minute;
  fields.tm_sec = local.second;
  fields.tm_isdst = -1;  // let the zone rules decide, as Windows does
  // mktime honours TZ and normalises out-of-range fields; a date that moved
  // (30 February became 2 March) did not exist.
  const std::time_t seconds = std::mktime(&fields);
  if (seconds == static_cast<std::time_t>(-1) || seconds < 0) return std::nullopt;
  if (fields.tm_year != local.year - 1900 || fields.tm_mon != local.month - 1 ||
      fields.tm_mday != local.day)
    return std::nullopt;
  return kUnixEpochAsFileTime + static_cast<FileTime>(seconds) * 10'000'000ULL;
}

}  // namespace relvane::platform

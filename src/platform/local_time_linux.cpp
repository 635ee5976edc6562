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

std::optional<LocalDateTime> utc_to_local_time(FileTime instant) {
  if (instant < kUnixEpochAsFileTime) return std::nullopt;
  const auto seconds = static_cast<std::time_t>((instant - kUnixEpochAsFileTime) / 10'000'000ULL);
  std::tm fields{};
  if (localtime_r(&seconds, &fields) == nullptr) return std::nullopt;
  return LocalDateTime{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                       fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

}  // namespace relvane::platform

#include <windows.h>

#include "platform/local_time.h"

namespace relvane::platform {

std::optional<FileTime> local_time_to_utc(const LocalDateTime& local) {
  SYSTEMTIME wall{};
  wall.wYear = static_cast<WORD>(local.year);
  wall.wMonth = static_cast<WORD>(local.month);
  wall.wDay = static_cast<WORD>(local.day);
  wall.wHour = static_cast<WORD>(local.hour);
  wall.wMinute = static_cast<WORD>(local.minute);
  wall.wSecond = static_cast<WORD>(local.second);
  SYSTEMTIME utc{};
  // No explicit zone: the computer's current time-zone rules. Windows rejects
  // dates that do not exist, such as 30 February.
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &wall, &utc)) return std::nullopt;
  FILETIME instant{};
  if (!SystemTimeToFileTime(&utc, &instant)) return std::nullopt;
  FileTime ticks = (static_cast<FileTime>(instant.dwHighDateTime) << 32) | instant.dwLowDateTime;
  ticks -= ticks % 10'000'000ULL;
  if (ticks < kUnixEpochAsFileTime) return std::nullopt;
  return ticks;
}

std::optional<LocalDateTime> utc_to_local_time(FileTime instant) {
  // As on Linux: instants before 1970 are not shown as times.
  if (instant < kUnixEpochAsFileTime) return std::nullopt;
  FILETIME ticks{};
  ticks.dwLowDateTime = static_cast<DWORD>(instant & 0xFFFFFFFFULL);
  ticks.dwHighDateTime = static_cast<DWORD>(instant >> 32);
  SYSTEMTIME utc{};
  SYSTEMTIME wall{};
  if (!FileTimeToSystemTime(&ticks, &utc)) return std::nullopt;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &wall)) return std::nullopt;
  return LocalDateTime{wall.wYear, wall.wMonth, wall.wDay, wall.wHour, wall.wMinute, wall.wSecond};
}

}  // namespace relvane::platform

// Wall-clock times as FAT and exFAT store them: local times of the computer
// that runs the scan, turned into UTC with that computer's time-zone rules.
#pragma once

#include <cstdint>
#include <optional>

#include "util/text.h"

namespace relvane::platform {

struct LocalDateTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The UTC instant, in whole seconds, of a local date and time; nothing when
// the date does not exist (30 February) or the instant lies before 1970.
std::optional<FileTime> local_time_to_utc(const LocalDateTime& local);

// The local date and time of a UTC instant on this computer, as the window
// shows a found file's time; nothing when the system cannot say.
std::optional<LocalDateTime> utc_to_local_time(FileTime instant);

// A FAT or exFAT date and time word (day, month, year since 1980; two-second
// units, minute, hour), taken as local time. Nothing when the date word is 0
// or a field is out of range; two-second values of 30 or more read as 59.
std::optional<FileTime> dos_time_to_utc(std::uint16_t date, std::uint16_t time);

}  // namespace relvane::platform

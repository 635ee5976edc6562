// Small pure text helpers shared by every subsystem: sizes for people, safe
// single file or folder names, and UTC time stamps. No state, any thread.
#pragma once

#include <cstdint>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace relvane {

// A Windows file time: 100-ns ticks since 1601-01-01 UTC.
using FileTime = std::uint64_t;

// Ticks between 1601-01-01 and 1970-01-01.
inline constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

// "1023 B", "1.50 KB", "10.0 MB", "150 MB"; TB is the largest unit.
std::string size_text(std::uint64_t bytes);

// A name that is safe as one file or folder name on Windows (UTF-8 in and out).
std::string sanitise_name(std::string_view name);

// "2024-03-05T07:08:09Z"; instants before 1970 read as 1970-01-01T00:00:00Z.
std::string utc_timestamp_text(FileTime instant);

// The same moment as "20240305-070809".
std::string compact_timestamp_text(FileTime instant);

// The current UTC time from the precise system clock, as "YYYYMMDD-HHMMSS".
std::string compact_timestamp_now();

// Bytes as lower-case hexadecimal digits, two per byte.
std::string hex_lower(std::span<const std::byte> bytes);

}  // namespace relvane

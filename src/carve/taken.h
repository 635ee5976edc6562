// When a photo or video was taken, as its own bytes say: a JPEG's Exif
// block, a TIFF or camera raw's Exif directory (either byte order), a Fuji
// raw's embedded JPEG, a HEIC or HEIF image's Exif item, or the creation
// time of an MP4 or QuickTime movie header. The scan reads it for every photo and video it lists, so the
// window and the report show it.
//
//   MemoryBytes bytes(data);
//   if (auto t = date_taken(bytes)) show(taken_text(*t));
//
// Photos carry the camera's clock without a time zone; it is kept as read
// (a FileTime of that wall-clock time). A movie header's time is UTC. The
// reads are few and small wherever the fields point, so a hostile file costs
// a bounded amount.
#pragma once

#include <optional>
#include <string>

#include "carve/verify.h"
#include "util/text.h"

namespace relvane {

std::optional<FileTime> date_taken(const FileBytes& bytes);

// What an MP4 or QuickTime movie's header says of it: its length, and the
// frame size of its first track that has one (0 when none says).
struct MovieFacts {
  double seconds = 0;
  int width = 0;
  int height = 0;
};
std::optional<MovieFacts> movie_facts(const FileBytes& bytes);

// Parsing alone: "2024:03:05 07:08:09" (Exif's form); nothing for a date
// that is blank, zero or impossible.
std::optional<FileTime> exif_date(std::string_view text);

// "2024-03-05 07:08:09", as the window and the report show it.
std::string taken_text(FileTime taken);

// Days since 1970-01-01 of the date (the histogram's buckets).
inline std::int64_t taken_day(FileTime taken) {
  return taken < kUnixEpochAsFileTime ? 0 : static_cast<std::int64_t>((taken - kUnixEpochAsFileTime) / 864'000'000'000ULL);
}

}  // namespace relvane

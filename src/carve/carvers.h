// The format carvers, private to the carving engine (and its tests and
// fuzzers). Each is a pure function of the window: it reads only through it,
// relative to the candidate offset, and answers a hit whose end is proven by
// the file's structure, read from one header field, or estimated, or nothing.
// The engine then applies its acceptance rule (at least 64 bytes, not beyond
// the end of the image).
#pragma once

#include <cstdint>
#include <optional>

#include "carve/carve.h"
#include "carve/carve_window.h"

namespace relvane::carve {

using Outcome = std::optional<CarveHit>;

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

inline CarveHit proven(const char* extension, std::uint64_t length) {
  return {extension, length, CarveEnd::Proven};
}
inline CarveHit from_header(const char* extension, std::uint64_t length) {
  return {extension, length, CarveEnd::FromHeader};
}
inline CarveHit estimated(const char* extension, std::uint64_t length) {
  return {extension, length, CarveEnd::Estimated};
}

// Photos and raw images.
Outcome carve_jpeg(CarveWindow& window);
Outcome carve_png(CarveWindow& window);
Outcome carve_gif(CarveWindow& window);
Outcome carve_bmp(CarveWindow& window);
Outcome carve_tiff(CarveWindow& window);
Outcome carve_raf(CarveWindow& window);

// Video, audio and ISO media.
Outcome carve_isobmff(CarveWindow& window);
Outcome carve_riff(CarveWindow& window);
Outcome carve_mp3(CarveWindow& window);
Outcome carve_m2ts(CarveWindow& window);

// Documents, archives and databases.
Outcome carve_pdf(CarveWindow& window);
Outcome carve_7z(CarveWindow& window);
Outcome carve_zip(CarveWindow& window);
Outcome carve_sqlite(CarveWindow& window);
Outcome carve_ole(CarveWindow& window);

}  // namespace relvane::carve

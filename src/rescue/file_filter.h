// Which found files pass the file list's filters: a type group, a source,
// "Hide Poor" and a search in the name or the folder. The window's file
// list and `relvane-cli recover` both choose files by these rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "found/found_file.h"

namespace relvane {

inline constexpr std::uint8_t kAnyType = 0;      // else 1 photos, 2 video, 3 other
inline constexpr std::uint8_t kAnySource = 255;  // else a FileSource value

class FileFilters {
 public:
  FileFilters() = default;
  // The search is trimmed and compared without regard to ASCII case.
  FileFilters(std::uint8_t type, std::uint8_t source, bool hide_poor, std::string_view search);

  bool passes(const FoundFile& file) const;

 private:
  std::uint8_t type_ = kAnyType;
  std::uint8_t source_ = kAnySource;
  bool hide_poor_ = false;
  std::string term_;
};

// The found file's folder components joined with "\".
std::string folder_text(const FoundFile& file);

}  // namespace relvane

// A short piece of text from a file, for an error message: a line or value
// read from a damaged or hostile file may be megabytes long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relvane {

inline constexpr std::size_t kExcerptBytes = 40;

// text itself when it is short; otherwise its first kExcerptBytes bytes, cut
// back to the start of a UTF-8 character, followed by "...".
inline std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  std::size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace relvane

#include "rescue/texts.h"

#include <fmt/format.h>

#include "util/text.h"

namespace relvane {

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_utf8(text, pos);
    if (!c) {
      const std::size_t bad = invalid_utf8_length(text, pos);
      for (std::size_t i = 0; i < bad; ++i) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
      pos += bad;
      continue;
    }
    switch (c->value) {
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (c->value < 0x20 || c->value == 0x7F)
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c->value));
        else if (c->value >= 0x80 && c->value <= 0x9F)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c->value));
        else
          out.append(text.substr(pos, c->length));
    }
    pos += c->length;
  }
  return out;
}

}  // namespace relvane

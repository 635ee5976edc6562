// Sentences and figures that the window and the command line both show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"  // count_text

namespace relvane {

// Text from a card as it may be shown or printed: control characters (C0,
// DEL, C1) and bytes that are not UTF-8 are written as escapes (\n, \t,
// \r, \x1b, \u0085), and a backslash as two, so that a name can neither
// drive a terminal nor spill into the next line of a listing or a table.
std::string printable_text(std::string_view text);

}  // namespace relvane

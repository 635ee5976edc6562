// Sentences and figures that the window and the command line both show.
#pragma once

#include <cstdint>
#include <string>

namespace relvane {

// A count with its digits grouped by three: "131,072".
std::string count_text(std::uint64_t count);

}  // namespace relvane

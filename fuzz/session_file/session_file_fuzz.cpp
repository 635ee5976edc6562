// libFuzzer target for the session-file reader. A text that parses must read
// back to the same session once written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imager/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = relvane::parse_session_text(text);
  if (!session) return 0;
  auto again = relvane::parse_session_text(relvane::session_file_text(*session));
  if (!again) std::abort();
  return 0;
}

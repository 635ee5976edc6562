// The parts of the file layer that need nothing but File itself.
#include "platform/file.h"

namespace relvane::platform {

namespace fs = std::filesystem;

OsResult<std::string> read_file(const fs::path& path) {
  auto file = File::open_read(path);
  if (!file) return Unexpected(file.error());
  std::string contents;
  std::uint64_t pos = 0;
  std::byte buffer[65536];
  for (;;) {
    auto n = file->read_at(pos, buffer);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    contents.append(reinterpret_cast<const char*>(buffer), *n);
    pos += *n;
  }
  return contents;
}

}  // namespace relvane::platform

// The parts of the file layer that need nothing but File itself.
#include "platform/file.h"

namespace relvane::platform {

namespace fs = std::filesystem;

// Advances by the count each read returns, so short reads are fine, and takes a count of 0 as the
// end. An error part-way discards what was read so far.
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

// Checks the limit twice: the length refuses a large file before memory is reserved for it, and
// the loop counts the bytes that really arrive. A file of exactly max_bytes is accepted.
Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto file = File::open_regular(path);
  if (!file) return Unexpected(file.error().text());
  // Opening can succeed and still hold no file, which is reported apart from a system error.
  if (!*file) return Unexpected(std::string("it is not a regular file"));
  auto too_large = [&] { return Unexpected("it is larger than " + size_text(max_bytes)); };
  auto length = (*file)->length();
  if (!length) return Unexpected(length.error().text());
  if (*length > max_bytes) return too_large();
  std::string contents;
  contents.reserve(static_cast<std::size_t>(*length));
  std::uint64_t pos = 0;
  std::byte buffer[65536];
  for (;;) {
    auto n = (*file)->read_at(pos, buffer);
    if (!n) return Unexpected(n.error().text());
    if (*n == 0) break;
    // The file may grow while it is read.
    if (pos + *n > max_bytes) return too_large();
    contents.append(reinterpret_cast<const char*>(buffer), *n);
    pos += *n;
  }
  return contents;
}

}  // namespace relvane::platform

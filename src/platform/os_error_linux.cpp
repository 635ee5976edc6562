#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace relvane::platform {

OsError last_os_error() { return os_error(errno); }

OsError os_error(int code) {
  char buffer[256] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return OsError{code, message ? std::string(message) : std::string("Unknown error")};
}

}  // namespace relvane::platform

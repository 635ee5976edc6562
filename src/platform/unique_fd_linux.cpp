#include "platform/unique_fd.h"

#include <unistd.h>

namespace relvane::platform {

// close is not retried on EINTR: on Linux the descriptor is released even
// then, and a retry could close one that another thread just opened.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

OsStatus UniqueFd::close() {
  if (fd_ < 0) return {};
  const int result = ::close(std::exchange(fd_, -1));
  if (result != 0) return Unexpected(last_os_error());
  return {};
}

}  // namespace relvane::platform

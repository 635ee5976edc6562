// The descriptor owner: exactly one close per descriptor, whatever moves,
// resets and early closes happen on the way.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace relvane::platform {
namespace {

bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesOnceThroughMovesAndResets) {
  const int a = open_null();
  const int b = open_null();
  {
    UniqueFd first(a);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.is_open());
    EXPECT_EQ(second.get(), a);
    UniqueFd third(b);
    third = std::move(second);  // b is closed, a changes owner
    EXPECT_FALSE(is_open_fd(b));
    EXPECT_TRUE(is_open_fd(a));
    third.reset(third.get());  // taking over the same descriptor keeps it
    EXPECT_TRUE(is_open_fd(a));
  }
  EXPECT_FALSE(is_open_fd(a));
}

TEST(UniqueFd, CloseReportsTheSystemsAnswer) {
  UniqueFd fd(open_null());
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd.is_open());
  EXPECT_TRUE(fd.close());  // nothing left to close

  // A descriptor closed behind the owner's back: the error comes back.
  const int raw = open_null();
  UniqueFd stale(raw);
  ::close(raw);
  auto closed = stale.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, EBADF);
}

}  // namespace
}  // namespace relvane::platform

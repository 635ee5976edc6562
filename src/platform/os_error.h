// The one way operating-system failures travel through the program: the
// system's own message and its error code, shown as "{message} (os error {code})".
#pragma once

#include <string>

#include "util/result.h"

namespace relvane::platform {

struct OsError {
  int code = 0;
  std::string message;

  // "{message} (os error {code})"
  std::string text() const;
};

// The error of the last failed system call on this thread (errno or GetLastError).
OsError last_os_error();
// The error for a given system error code.
OsError os_error(int code);

template <typename T>
using OsResult = Result<T, OsError>;
using OsStatus = Result<void, OsError>;

}  // namespace relvane::platform

#include "platform/os_error.h"

namespace relvane::platform {

std::string OsError::text() const { return message + " (os error " + std::to_string(code) + ")"; }

}  // namespace relvane::platform

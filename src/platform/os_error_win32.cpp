/*
 * Asks the system for a code's message in UTF-16, converts it to UTF-8 and trims its end; a code
 * without a message still yields a usable text.
 */
#include <windows.h>

#include "platform/os_error.h"

namespace relvane::platform {

OsError last_os_error() { return os_error(static_cast<int>(GetLastError())); }

OsError os_error(int code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own allocation in buffer, hence the
  // cast and the LocalFree below.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    // This call only measures; length excludes the terminating NUL, so the string gets none.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      message.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), message.data(), bytes, nullptr, nullptr);
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end with a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  if (message.empty()) message = "Unknown error";
  return OsError{code, std::move(message)};
}

}  // namespace relvane::platform

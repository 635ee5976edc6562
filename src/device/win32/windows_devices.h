// Shared pieces of the Windows backend: device handles opened for queries
// or for reading, the device queries with their buffers, and the Windows
// disk. The answers are parsed by the portable rules of device_descriptor.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device_descriptor.h"

namespace relvane::win32 {

// Closes the handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// "\\.\PhysicalDrive{n}" and "\\.\{name}" (for "E:" or "Volume{...}").
std::wstring physical_drive_path(std::uint32_t n);
std::wstring device_path(const std::wstring& name);

// Opens a device with no read or write access, only for queries.
Handle open_for_queries(const std::wstring& path);

// A device query with an output buffer of `size` zeroed bytes; the bytes the
// call returned, or nothing when it failed (GetLastError tells why).
std::optional<std::vector<std::byte>> query(HANDLE device, DWORD code, const void* input, DWORD input_size,
                                            std::size_t size);

// The storage descriptor of an open device, or the OS error code.
struct DescriptorOrError {
  std::optional<DeviceDescriptor> descriptor;
  DWORD error = 0;
};
DescriptorOrError read_device_descriptor(HANDLE device);

std::optional<DiskGeometry> drive_geometry(HANDLE device);
std::optional<std::uint32_t> device_number(HANDLE device);

std::optional<std::uint32_t> disk_number_of_letter(wchar_t letter);
std::optional<std::uint32_t> windows_disk_number();
std::string volume_label(wchar_t letter);

// UTF-16 from the system to UTF-8, invalid units replaced.
std::string to_utf8(const std::wstring& text);
std::wstring to_wide(const std::string& text);

}  // namespace relvane::win32

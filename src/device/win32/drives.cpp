// Folders, drives, rights and the shell on Windows.
#include "device/drives.h"

// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winioctl.h>
// clang-format on

#include "device/win32/windows_devices.h"
#include "platform/os_error.h"

namespace relvane {

std::optional<std::string> volume_root(const std::filesystem::path& path) {
  std::wstring p = path.native();
  // The nearest part of the path that exists.
  while (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::filesystem::path parent = std::filesystem::path(p).parent_path();
    if (parent.native() == p || parent.empty()) break;
    p = parent.native();
  }
  wchar_t root[512] = {};
  if (!GetVolumePathNameW(p.c_str(), root, 512)) return std::nullopt;
  root[511] = L'\0';
  return win32::to_utf8(std::wstring(root));
}

DiskOfPath disk_of_path(const std::filesystem::path& path) {
  auto root = volume_root(path);
  if (!root) return DiskOfPath::unknown();
  if (is_network_volume_root(*root)) return DiskOfPath::network_path();
  win32::Handle volume = win32::open_for_queries(win32::device_path(win32::to_wide(volume_device_name(*root))));
  if (!volume.valid()) return DiskOfPath::unknown();
  auto n = win32::device_number(volume.get());
  return n ? DiskOfPath::on_disk(*n) : DiskOfPath::unknown();
}

std::optional<DriveSpace> drive_space(const std::filesystem::path& path) {
  auto root = volume_root(path);
  if (!root) return std::nullopt;
  const std::wstring wide = win32::to_wide(*root);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  DriveSpace space;
  space.free_bytes = available.QuadPart;
  wchar_t name[64] = {};
  if (GetVolumeInformationW(wide.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, 64)) {
    name[63] = L'\0';
    space.file_system = win32::to_utf8(std::wstring(name));
  }
  return space;
}

bool is_admin() { return IsUserAnAdmin() != FALSE; }

void open_with_shell(const std::string& target) {
  const std::wstring wide = win32::to_wide(target);
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

Result<void> restart_as_administrator(const std::optional<std::filesystem::path>& reopen_path) {
  std::wstring self(32768, L'\0');
  DWORD len = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (len == 0 || len >= self.size()) return Unexpected(platform::last_os_error().text());
  self.resize(len);
  std::wstring parameters;
  if (reopen_path) parameters = L"\"" + reopen_path->native() + L"\"";
  HINSTANCE result = ShellExecuteW(nullptr, L"runas", self.c_str(), parameters.empty() ? nullptr : parameters.c_str(),
                                   nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(result) <= 32) return Unexpected(std::string(kApprovalNotGivenMessage));
  return {};
}

}  // namespace relvane

// Card discovery on Windows: the physical disks 0 to 63, each opened only
// for queries, with the drive letters that lie on them.
#include "device/discovery.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>

#include "device/win32/windows_devices.h"
#include "platform/file.h"

namespace relvane {

namespace win32 {

std::wstring physical_drive_path(std::uint32_t n) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(n); }

std::wstring device_path(const std::wstring& name) { return L"\\\\.\\" + name; }

std::string to_utf8(const std::wstring& text) { return platform::path_to_utf8(std::filesystem::path(text)); }

std::wstring to_wide(const std::string& text) { return platform::path_from_utf8(text).native(); }

Handle open_for_queries(const std::wstring& path) {
  return Handle(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
}

std::optional<std::vector<std::byte>> query(HANDLE device, DWORD code, const void* input, DWORD input_size,
                                            std::size_t size) {
  std::vector<std::byte> buffer(size);
  DWORD returned = 0;
  if (!DeviceIoControl(device, code, const_cast<void*>(input), input_size, buffer.data(), static_cast<DWORD>(size),
                       &returned, nullptr))
    return std::nullopt;
  buffer.resize(std::min<std::size_t>(returned, size));
  return buffer;
}

DescriptorOrError read_device_descriptor(HANDLE device) {
  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageDeviceProperty;
  q.QueryType = PropertyStandardQuery;
  auto answer = query(device, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof(q), kStorageDescriptorBufferSize);
  if (!answer) return {std::nullopt, GetLastError()};
  auto descriptor = parse_storage_descriptor(*answer);
  // A short answer counts as a failure of the query.
  if (!descriptor) return {std::nullopt, ERROR_INVALID_DATA};
  return {descriptor, 0};
}

std::optional<DiskGeometry> drive_geometry(HANDLE device) {
  auto answer = query(device, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, kDriveGeometryBufferSize);
  if (!answer) return std::nullopt;
  return parse_drive_geometry(*answer);
}

std::optional<std::uint32_t> device_number(HANDLE device) {
  auto answer = query(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, kDeviceNumberBufferSize);
  if (!answer) return std::nullopt;
  return parse_device_number(*answer);
}

std::optional<std::uint32_t> disk_number_of_letter(wchar_t letter) {
  Handle volume = open_for_queries(device_path(std::wstring(1, letter) + L":"));
  if (!volume.valid()) return std::nullopt;
  return device_number(volume.get());
}

std::optional<std::uint32_t> windows_disk_number() {
  wchar_t buffer[MAX_PATH + 1] = {};
  UINT len = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  if (len == 0 || len > MAX_PATH) return std::nullopt;
  wchar_t first = buffer[0];
  // A surrogate is not a plain UTF-16 unit, so not a drive letter.
  if (first >= 0xD800 && first <= 0xDFFF) return std::nullopt;
  return disk_number_of_letter(first);
}

std::string volume_label(wchar_t letter) {
  const std::wstring root = std::wstring(1, letter) + L":\\";
  wchar_t name[261] = {};
  if (!GetVolumeInformationW(root.c_str(), name, 261, nullptr, nullptr, nullptr, nullptr, 0)) return {};
  name[260] = L'\0';
  return to_utf8(std::wstring(name));
}

}  // namespace win32

CardList list_cards() {
  const std::atomic<bool> never(false);
  return list_cards(never);
}

CardList list_cards(const std::atomic<bool>& stop) {
  using namespace win32;
  CardList list;
  const auto windows_disk = windows_disk_number();

  std::vector<std::pair<wchar_t, std::uint32_t>> letters;
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (stop.load()) return list;
    if (!(drives & (1u << i))) continue;
    const auto letter = static_cast<wchar_t>(L'A' + i);
    if (auto n = disk_number_of_letter(letter)) letters.emplace_back(letter, *n);
  }

  for (std::uint32_t n = 0; n < 64; ++n) {
    if (stop.load()) break;
    if (windows_disk && *windows_disk == n) continue;
    Handle disk = open_for_queries(physical_drive_path(n));
    if (!disk.valid()) continue;
    auto descriptor = read_device_descriptor(disk.get()).descriptor;
    if (!descriptor || !is_removable_card(*descriptor)) continue;
    auto geometry = drive_geometry(disk.get());
    if (!geometry) {
      ++list.readers_without_card;
      continue;
    }
    WriteProtect write_protect = WriteProtect::Unknown;
    DWORD returned = 0;
    if (DeviceIoControl(disk.get(), IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned, nullptr))
      write_protect = WriteProtect::Writable;
    else if (GetLastError() == ERROR_WRITE_PROTECT)
      write_protect = WriteProtect::WriteProtected;

    CardDescription card;
    card.vendor = descriptor->vendor;
    card.model = descriptor->model;
    card.serial = descriptor->serial;
    card.bus = bus_name(descriptor->bus_type);
    for (auto [letter, number] : letters)
      if (number == n) card.volumes.push_back({std::string(1, static_cast<char>(letter)), volume_label(letter)});
    card.size = geometry->size;
    card.disk_number = n;
    card.sector_size = geometry->sector_size;
    card.write_protect = write_protect;
    list.cards.push_back(std::move(card));
  }
  return list;
}

}  // namespace relvane

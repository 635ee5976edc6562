// What a storage device says about itself, and the pure rules built on it:
// reading the answers of the Windows device queries out of their byte
// buffers, naming the bus, deciding whether a device is a removable card,
// and comparing two card descriptions. No system calls here, so every rule
// is tested on any platform; the backends in linux/ and win32/ feed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "device/card_description.h"

namespace relvane {

// Raw STORAGE_BUS_TYPE numbers the rules below care about.
namespace bus_type {
inline constexpr std::uint32_t kUnknown = 0;
inline constexpr std::uint32_t kScsi = 1;
inline constexpr std::uint32_t kAta = 3;
inline constexpr std::uint32_t kUsb = 7;
inline constexpr std::uint32_t kSata = 11;
inline constexpr std::uint32_t kSd = 12;
inline constexpr std::uint32_t kMmc = 13;
inline constexpr std::uint32_t kVirtual = 14;
inline constexpr std::uint32_t kFileBackedVirtual = 15;
inline constexpr std::uint32_t kNvme = 17;
}  // namespace bus_type

struct DeviceDescriptor {
  std::string vendor;
  std::string model;
  std::string serial;
  std::uint32_t bus_type = bus_type::kUnknown;
  bool removable_media = false;
  friend bool operator==(const DeviceDescriptor&, const DeviceDescriptor&) = default;
};

// Size and bytes per sector of a disk with a usable medium.
struct DiskGeometry {
  std::uint64_t size = 0;
  std::uint32_t sector_size = 0;
  friend bool operator==(const DiskGeometry&, const DiskGeometry&) = default;
};

// "USB", "SD", "NVMe", ... or "Other".
std::string bus_name(std::uint32_t bus);

// Removable media, or a device on an SD or MMC bus (internal slots are often
// not flagged removable).
bool is_removable_card(const DeviceDescriptor& descriptor);

// Bytes of a descriptor text field up to the first NUL: invalid UTF-8 is
// replaced by U+FFFD and white space trimmed from both ends.
std::string descriptor_text(std::span<const std::byte> bytes);

// The STORAGE_DEVICE_DESCRIPTOR returned by IOCTL_STORAGE_QUERY_PROPERTY;
// `returned` is the part of the buffer the call filled. Nothing when fewer
// than 36 bytes came back.
std::optional<DeviceDescriptor> parse_storage_descriptor(std::span<const std::byte> returned);

// The DISK_GEOMETRY_EX of IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: nothing when
// fewer than 32 bytes came back, the size is not positive or the sector
// size is 0 (a reader without a card).
std::optional<DiskGeometry> parse_drive_geometry(std::span<const std::byte> returned);

// The STORAGE_DEVICE_NUMBER of IOCTL_STORAGE_GET_DEVICE_NUMBER: the device
// number of a disk, nothing for a short answer or another device type.
std::optional<std::uint32_t> parse_device_number(std::span<const std::byte> returned);

// Buffer sizes of those queries.
inline constexpr std::size_t kStorageDescriptorBufferSize = 1024;
inline constexpr std::size_t kDriveGeometryBufferSize = 64;
inline constexpr std::size_t kDeviceNumberBufferSize = 12;

}  // namespace relvane

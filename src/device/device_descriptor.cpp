/*
 * Turns the raw bytes that Windows returns about a storage device into a descriptor, a geometry
 * and a disk number. Each parser first checks that the reply is long enough for its fixed fields
 * and gives nothing when it is not. Text fields lie elsewhere in the reply and are reached through
 * offsets, which field_text checks before descriptor_text cleans the bytes.
 */
#include "device/device_descriptor.h"

#include <algorithm>

#include "util/bytes.h"
#include "util/text.h"

namespace relvane {

namespace {

constexpr std::uint32_t kFileDeviceDisk = 7;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string field_text(std::span<const std::byte> returned, std::uint32_t offset) {
  // Offset 0 means that the device gave no such text. An offset at or past the end also gives an
  // empty string, so subspan is not called out of range.
  if (offset == 0 || offset >= returned.size()) return {};
  return descriptor_text(returned.subspan(offset));
}

}  // namespace

std::string bus_name(std::uint32_t bus) {
  switch (bus) {
    case bus_type::kScsi:
      return "SCSI";
    case bus_type::kAta:
      return "ATA";
    case bus_type::kUsb:
      return "USB";
    case bus_type::kSata:
      return "SATA";
    case bus_type::kSd:
      return "SD";
    case bus_type::kMmc:
      return "MMC";
    case bus_type::kVirtual:
    case bus_type::kFileBackedVirtual:
      return "Virtual";
    case bus_type::kNvme:
      return "NVMe";
    default:
      return "Other";
  }
}

bool is_removable_card(const DeviceDescriptor& descriptor) {
  // SD and MMC cards count even when the device does not report its medium as removable.
  return descriptor.removable_media || descriptor.bus_type == bus_type::kSd || descriptor.bus_type == bus_type::kMmc;
}

std::string descriptor_text(std::span<const std::byte> bytes) {
  // Without a zero byte the text runs to the end of the span.
  auto nul = std::find(bytes.begin(), bytes.end(), std::byte{0});
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(nul - bytes.begin()));
  // One U+FFFD per bad byte, as always: card descriptions stored in session
  // files were made so and must still compare equal.
  const std::string out = to_valid_utf8(text, Replacement::PerByte);
  auto first = std::find_if_not(out.begin(), out.end(), is_space);
  auto last = std::find_if_not(out.rbegin(), out.rend(), is_space).base();
  // Text of blanks alone leaves first at the end and last at the beginning; without this test the
  // string would be built from a reversed range. " SD  " gives "SD".
  return first < last ? std::string(first, last) : std::string();
}

std::optional<DeviceDescriptor> parse_storage_descriptor(std::span<const std::byte> returned) {
  // STORAGE_DEVICE_DESCRIPTOR: RemovableMedia at 10, the four text offsets
  // at 12 (vendor), 16 (product), 20 (revision), 24 (serial), BusType at 28,
  // raw properties from 36.
  if (returned.size() < 36) return std::nullopt;
  DeviceDescriptor d;
  // The fixed fields read here end at byte 32, within the 36 bytes checked above. The text offsets
  // count from the start of the reply.
  d.removable_media = byte_at(returned, 10) != 0;
  d.bus_type = le32(returned, 28);
  d.vendor = field_text(returned, le32(returned, 12));
  d.model = field_text(returned, le32(returned, 16));
  d.serial = field_text(returned, le32(returned, 24));
  return d;
}

std::optional<DiskGeometry> parse_drive_geometry(std::span<const std::byte> returned) {
  // DISK_GEOMETRY_EX: BytesPerSector at 20 (inside DISK_GEOMETRY), the signed
  // 64-bit DiskSize at 24.
  if (returned.size() < 32) return std::nullopt;
  // Read as signed, a size with the top bit set becomes negative and is refused below together
  // with zero.
  auto size = static_cast<std::int64_t>(le64(returned, 24));
  std::uint32_t sector_size = le32(returned, 20);
  if (size <= 0 || sector_size == 0) return std::nullopt;
  return DiskGeometry{static_cast<std::uint64_t>(size), sector_size};
}

std::optional<std::uint32_t> parse_device_number(std::span<const std::byte> returned) {
  // STORAGE_DEVICE_NUMBER: DeviceType at 0, DeviceNumber at 4, PartitionNumber at 8.
  if (returned.size() < 8) return std::nullopt;
  // Numbers are unique only within a device type, so one of another type could be mistaken for a
  // disk's.
  if (le32(returned, 0) != kFileDeviceDisk) return std::nullopt;
  return le32(returned, 4);
}

}  // namespace relvane

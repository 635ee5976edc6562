// Where a chosen folder really lies before anything is written there: on
// which physical disk (never the card being rescued), how much space is
// free and which file system holds it. Also the two shell services: opening
// a folder, file or web address with its default program, and restarting
// the program with administrator rights, which reading a card sector by
// sector needs.
//
// None of the queries report errors: they answer Unknown or nothing, and the
// destination checks (destination_checks.h) turn that into sentences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace relvane {

struct DiskOfPath {
  enum class Kind : std::uint8_t { OnDisk, NetworkPath, Unknown };
  Kind kind = Kind::Unknown;
  std::uint32_t disk_number = 0;  // with OnDisk: the card description's disk_number scheme

  static DiskOfPath on_disk(std::uint32_t n) { return {Kind::OnDisk, n}; }
  static DiskOfPath network_path() { return {Kind::NetworkPath, 0}; }
  static DiskOfPath unknown() { return {}; }
  friend bool operator==(const DiskOfPath&, const DiskOfPath&) = default;
};

struct DriveSpace {
  std::string file_system;  // "NTFS", "exFAT", "FAT32", ...; empty when unknown
  std::uint64_t free_bytes = 0;
  friend bool operator==(const DriveSpace&, const DriveSpace&) = default;
};

inline constexpr const char* kApprovalNotGivenMessage = "Administrator approval was not given.";

// The mount point of the volume holding `path` or its nearest existing
// ancestor (Windows: "E:\", a mounted folder, or a volume GUID path).
std::optional<std::string> volume_root(const std::filesystem::path& path);
DiskOfPath disk_of_path(const std::filesystem::path& path);
std::optional<DriveSpace> drive_space(const std::filesystem::path& path);

// Whether this process may read cards sector by sector.
bool is_admin();
// Opens a folder, file or web address with its default program; failures are
// ignored.
void open_with_shell(const std::string& target);
// Starts an elevated copy of the program that reopens `reopen_path` (when
// given). On success the caller closes its window so the new copy takes over.
Result<void> restart_as_administrator(const std::optional<std::filesystem::path>& reopen_path);

// Windows rules on the text of a volume root, kept here so they are tested
// on every platform.
// A root that begins with two backslashes but not with the long-path prefix.
bool is_network_volume_root(std::string_view root);
// The name after "\\.\" of the device to ask about a volume root: trailing
// backslashes and the long-path prefix removed ("E:", "Volume{...}").
std::string volume_device_name(std::string_view root);

}  // namespace relvane

// Folders and drives on Linux: the mount table says which mount holds a
// folder, sysfs which disk lies under it, statvfs how much space is free.
#include "device/drives.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "device/linux/linux_system.h"
#include "platform/file.h"

namespace relvane {

namespace linux_backend {

namespace fs = std::filesystem;

namespace {

struct Holder {
  fs::path existing;  // the path itself or its nearest existing ancestor, resolved
  MountEntry mount;
};

// Finds the mount by climbing to an existing ancestor, resolving it, then matching its path and
// device number against the mount table. Any failed step gives nothing, which the callers turn
// into Unknown or nothing.
std::optional<Holder> mount_of(const fs::path& path, const LinuxSystem& system) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  p = p.lexically_normal();
  struct stat st {};
  // The folder may not have been created yet, so each failed stat moves one level up; at the root
  // there is nothing left to try. The successful stat leaves in st the device number used for the
  // match below.
  while (::stat(p.c_str(), &st) != 0) {
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
  // Links are resolved so that the text can be compared with mount points; stat already followed
  // them, so path and device number describe the same place.
  p = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  auto text = platform::read_file(system.mountinfo);
  if (!text) return std::nullopt;
  auto mount = mount_holding(parse_mountinfo(*text), p.string(), major(st.st_dev), minor(st.st_dev));
  if (!mount) return std::nullopt;
  return Holder{p, *mount};
}

}  // namespace

std::optional<std::string> volume_root(const fs::path& path, const LinuxSystem& system) {
  auto holder = mount_of(path, system);
  if (!holder) return std::nullopt;
  return holder->mount.mount_point;
}

DiskOfPath disk_of_path(const fs::path& path, const LinuxSystem& system) {
  auto holder = mount_of(path, system);
  if (!holder) return DiskOfPath::unknown();
  if (is_network_filesystem(holder->mount.fs_type)) return DiskOfPath::network_path();
  // A volume spread over several disks lies on no one disk.
  auto disks = disks_of_mount(system, holder->mount);
  // An empty set, from a mount with no disk found under it, also ends here.
  if (disks.size() != 1) return DiskOfPath::unknown();
  auto disk = describe_disk(system, *disks.begin());
  if (!disk) return DiskOfPath::unknown();
  // Packed the same way as a card's disk_number so the two can be compared: 8:16 becomes 8 *
  // 1048576 + 16 = 8388624.
  return DiskOfPath::on_disk(pack_disk_number(disk->major, disk->minor));
}

std::optional<DriveSpace> drive_space(const fs::path& path, const LinuxSystem& system) {
  auto holder = mount_of(path, system);
  if (!holder) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(holder->existing.c_str(), &vfs) != 0) return std::nullopt;
  DriveSpace space;
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize. Both
  // are widened first so that the product is computed in 64 bits.
  space.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
  space.file_system = file_system_display_name(holder->mount.fs_type);
  return space;
}

}  // namespace linux_backend

std::optional<std::string> volume_root(const std::filesystem::path& path) {
  return linux_backend::volume_root(path, linux_backend::system_from_environment());
}

DiskOfPath disk_of_path(const std::filesystem::path& path) {
  return linux_backend::disk_of_path(path, linux_backend::system_from_environment());
}

std::optional<DriveSpace> drive_space(const std::filesystem::path& path) {
  return linux_backend::drive_space(path, linux_backend::system_from_environment());
}

}  // namespace relvane

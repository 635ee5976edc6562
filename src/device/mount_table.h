// The Linux mount table (/proc/self/mountinfo) read as text, and the rules
// applied to it: which mount holds a path, which file systems are network
// shares, and how a file system type is named to the user. Pure text work,
// so the Linux backend's drive queries are tested on fixture tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relvane {

struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;         // the folder of the file system mounted here
  std::string mount_point;  // octal escapes decoded
  std::string fs_type;
  std::string source;
};

// One entry per well-formed line; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The entry whose mount point holds `path` (absolute, normalised), among
// those of device major:minor; the deepest one when mounts are stacked.
std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& mounts, std::string_view path,
                                        std::uint32_t major, std::uint32_t minor);

// nfs, cifs, smb3, sshfs and the like.
bool is_network_filesystem(std::string_view fs_type);

// The name the drive checks compare: "FAT32" for vfat (whose files stop at
// 4 GiB like FAT32's), "exFAT", "NTFS", otherwise the type as the system
// gives it.
std::string file_system_display_name(std::string_view fs_type);

}  // namespace relvane

// The Linux backend's view of the system: sysfs for the disks, the mount
// table for volumes and folders, /dev for device nodes. Every root can be
// pointed elsewhere, so tests run discovery, the identity checks of
// open_card and the folder queries against small fixture trees.
//
// A disk counts as a card when its removable flag is set or it sits on an
// MMC/SD bus; loop, ram, zram, device-mapper, md, optical and floppy devices
// never do, and the disks under the root filesystem are never listed. For
// tests only, RELVANE_TEST_LOOP_AS_CARD=1 lets an attached loop device count
// as a card.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/card_description.h"
#include "device/card_reader.h"
#include "device/device_descriptor.h"
#include "device/drives.h"
#include "device/mount_table.h"

namespace relvane::linux_backend {

struct LinuxSystem {
  std::filesystem::path sysfs_root = "/sys";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path dev_root = "/dev";
  bool loop_as_card = false;
  // The label of the file system on a device node; empty when unknown.
  std::function<std::string(const std::filesystem::path& device)> volume_label;
};

// The real system; loop devices count as cards only when the environment
// variable RELVANE_TEST_LOOP_AS_CARD is "1".
LinuxSystem system_from_environment();

// Linux device numbers as one 32-bit number: major in the top 12 bits,
// minor in the low 20 (the kernel's own packing).
std::uint32_t pack_disk_number(std::uint32_t major, std::uint32_t minor);

// A whole disk as sysfs describes it.
struct SysfsDisk {
  std::string name;  // "sdb", "mmcblk0"
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::filesystem::path device_path;  // "/dev/sdb"
  DeviceDescriptor descriptor;
  std::optional<DiskGeometry> geometry;  // nothing without a medium
  WriteProtect write_protect = WriteProtect::Unknown;
  bool may_be_card = false;  // removable, on an SD/MMC bus, or a test loop device
};

// The whole disk that holds device major:minor (itself or as a partition).
std::optional<SysfsDisk> disk_holding(const LinuxSystem& system, std::uint32_t major, std::uint32_t minor);
// Whether major:minor is a whole disk rather than a partition.
bool is_whole_disk(const LinuxSystem& system, std::uint32_t major, std::uint32_t minor);
std::optional<SysfsDisk> describe_disk(const LinuxSystem& system, const std::string& name);
// The whole disks below a mount: by its device number, or by the name of
// its source when the number is an anonymous one (btrfs); through
// device-mapper and md layers down to the disks themselves.
std::set<std::string> disks_of_mount(const LinuxSystem& system, const MountEntry& mount);
// The disks under the root filesystem (through device-mapper and md layers).
std::set<std::string> root_disk_names(const LinuxSystem& system);

// Stops between devices once `stop` (when given) is set.
CardList list_cards(const LinuxSystem& system, const std::atomic<bool>* stop = nullptr);

// The answers for a device opened as major:minor; `geometry` measures the
// open device (the tests give fixed figures).
std::unique_ptr<DeviceProbe> make_probe(const LinuxSystem& system, std::uint32_t major, std::uint32_t minor,
                                        std::function<std::optional<DiskGeometry>()> geometry);

Result<std::unique_ptr<CardSource>> open_card(const CardDescription& card, const LinuxSystem& system);

std::optional<std::string> volume_root(const std::filesystem::path& path, const LinuxSystem& system);
DiskOfPath disk_of_path(const std::filesystem::path& path, const LinuxSystem& system);
std::optional<DriveSpace> drive_space(const std::filesystem::path& path, const LinuxSystem& system);

// The label libblkid finds on a device, probing it read-only.
std::string blkid_volume_label(const std::filesystem::path& device);

}  // namespace relvane::linux_backend

// Discovery from sysfs and the mount table, without udev.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "device/linux/linux_system.h"
#include "platform/file.h"
#include "util/bytes.h"

namespace relvane::linux_backend {

namespace fs = std::filesystem;

namespace {

// Nothing means the file could not be opened or read; an empty file still gives an empty string,
// and callers such as describe rely on that difference. read_number and the comparisons with "1"
// need the text back without its trailing newline.
std::optional<std::string> read_attribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = text.str();
  return descriptor_text(std::as_bytes(std::span(s.data(), s.size())));
}

// For attributes where a missing file and an empty one mean the same to the caller.
std::string attribute_or_empty(const fs::path& path) { return read_attribute(path).value_or(std::string()); }

std::optional<std::uint64_t> read_number(const fs::path& path) {
  auto text = read_attribute(path);
  // strtoull would turn an empty text into 0 with end at the terminator, so emptiness has to be
  // caught before it.
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  // The whole text must be digits: "512" gives 512, while "512 kB" stops at the space and gives
  // nothing.
  if (*end != '\0') return std::nullopt;
  return value;
}

// "8:16" from a dev attribute.
bool read_dev(const fs::path& path, std::uint32_t& major, std::uint32_t& minor) {
  auto text = read_attribute(path);
  if (!text) return false;
  unsigned long maj = 0, min = 0;
  char colon = 0;
  std::istringstream in(*text);
  // The outputs are assigned only after the whole pattern matched, so a failed call leaves the
  // caller's values as they were.
  if (!(in >> maj >> colon >> min) || colon != ':') return false;
  major = static_cast<std::uint32_t>(maj);
  minor = static_cast<std::uint32_t>(min);
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Matching is by prefix, so "sr" covers sr0 and "dm-" covers dm-0. describe applies this before
// the descriptor's own rules, so a removable flag cannot bring such a device back.
bool never_a_card(std::string_view name) {
  for (std::string_view prefix : {"ram", "zram", "dm-", "md", "sr", "fd", "nbd"})
    if (starts_with(name, prefix)) return true;
  // The boot and RPMB areas of an eMMC are parts of that chip, not cards.
  if (starts_with(name, "mmcblk") &&
      (name.find("boot") != std::string_view::npos || name.find("rpmb") != std::string_view::npos))
    return true;
  return false;
}

// The bus, from where the disk sits in the device tree.
std::uint32_t bus_of(const fs::path& device_tree_path, const fs::path& device_dir) {
  // The flags are collected over the whole path first, because one disk can match several: a USB
  // stick sits below usb1 but also below host6 and target6:0:0. The order of the tests afterwards
  // decides, and SCSI comes late because USB and ATA disks pass through SCSI hosts too.
  bool usb = false, mmc = false, nvme = false, ata = false, virtio = false, virt = false, scsi = false;
  for (const auto& part : device_tree_path) {
    std::string c = part.string();
    if (starts_with(c, "usb")) usb = true;
    if (starts_with(c, "mmc")) mmc = true;
    if (starts_with(c, "nvme")) nvme = true;
    // A digit must follow, so "ata1" counts but a longer word that merely begins with "ata" does
    // not.
    if (starts_with(c, "ata") && c.size() > 3 && std::isdigit(static_cast<unsigned char>(c[3]))) ata = true;
    if (starts_with(c, "virtio")) virtio = true;
    if (c == "virtual") virt = true;
    if (starts_with(c, "target") || starts_with(c, "host")) scsi = true;
  }
  if (usb) return bus_type::kUsb;
  // Only the exact type "MMC" gives the MMC bus; a missing or different type counts as SD.
  if (mmc) return attribute_or_empty(device_dir / "type") == "MMC" ? bus_type::kMmc : bus_type::kSd;
  if (nvme) return bus_type::kNvme;
  if (ata) return bus_type::kAta;
  if (virtio) return bus_type::kVirtual;
  if (virt) return bus_type::kFileBackedVirtual;
  if (scsi) return bus_type::kScsi;
  return bus_type::kUnknown;
}

// The serial number of the USB device above a disk (the reader's, for a
// card in a USB reader).
std::string usb_serial(const fs::path& device_dir) {
  std::error_code ec;
  // The device entry is a symlink, so it is resolved first; its parents are then the real devices
  // above the disk.
  fs::path p = fs::canonical(device_dir, ec);
  if (ec) return {};
  // The nearest ancestor with an idVendor wins, which is the reader itself and not the hub above
  // it. The walk ends at the filesystem root, which has no relative part left.
  for (; p.has_relative_path(); p = p.parent_path()) {
    if (fs::exists(p / "idVendor", ec)) return attribute_or_empty(p / "serial");
  }
  return {};
}

// Collects what sysfs says about one whole disk. Only an unreadable dev attribute makes it fail;
// other missing attributes leave empty texts, no geometry or an unknown write protection, which
// callers must expect.
std::optional<SysfsDisk> describe(const LinuxSystem& system, const std::string& name) {
  const fs::path block = system.sysfs_root / "block" / name;
  SysfsDisk disk;
  disk.name = name;
  if (!read_dev(block / "dev", disk.major, disk.minor)) return std::nullopt;

  // Sysfs cannot hold a slash in a folder name and writes "!" instead, so "cciss!c0d0" becomes
  // "cciss/c0d0". A DEVNAME line in uevent, when present, replaces this derived name.
  std::string devname = name;
  for (char& c : devname)
    if (c == '!') c = '/';
  if (auto uevent = read_attribute(block / "uevent")) {
    std::istringstream lines(*uevent);
    for (std::string line; std::getline(lines, line);)
      if (starts_with(line, "DEVNAME=")) devname = line.substr(8);
  }
  disk.device_path = system.dev_root / devname;

  std::error_code ec;
  const fs::path device_dir = block / "device";
  // The resolved path shows the buses above the disk, which the short path under block does not.
  // If it cannot be resolved, the short path is used and the bus usually ends up unknown.
  fs::path tree = fs::canonical(block, ec);
  if (ec) tree = block;
  const bool loop = starts_with(name, "loop");
  DeviceDescriptor& d = disk.descriptor;
  d.bus_type = bus_of(tree.lexically_relative(system.sysfs_root), device_dir);
  d.removable_media = attribute_or_empty(block / "removable") == "1";
  if (d.bus_type == bus_type::kSd || d.bus_type == bus_type::kMmc) {
    d.model = attribute_or_empty(device_dir / "name");
    d.serial = attribute_or_empty(device_dir / "serial");
  } else if (loop) {
    d.model = "Loop device";
  } else {
    d.vendor = attribute_or_empty(device_dir / "vendor");
    d.model = attribute_or_empty(device_dir / "model");
    // For USB the serial of the USB device comes first; the disk's own attributes are tried in
    // turn only while the serial is still empty.
    if (d.bus_type == bus_type::kUsb) d.serial = usb_serial(device_dir);
    if (d.serial.empty()) d.serial = attribute_or_empty(device_dir / "serial");
    if (d.serial.empty()) d.serial = attribute_or_empty(block / "serial");
    // The virtio and PCI vendor attributes are numbers, not names.
    if (starts_with(d.vendor, "0x")) d.vendor.clear();
  }

  // The size attribute counts units of 512 bytes whatever the logical block size is: 2048 means 1
  // MiB even on a disk with 4096-byte sectors. Multiplying by sector_size instead would make that
  // 8 MiB.
  auto sectors = read_number(block / "size");
  auto sector_size = read_number(block / "queue" / "logical_block_size");
  // A size of zero, as an empty reader reports, leaves the geometry unset, and so does a product
  // that overflows. list_cards takes the missing geometry as "no card inserted".
  if (sectors && sector_size && *sectors > 0 && *sector_size > 0 && *sector_size <= UINT32_MAX) {
    if (auto bytes = checked_mul(*sectors, 512))
      disk.geometry = DiskGeometry{*bytes, static_cast<std::uint32_t>(*sector_size)};
  }

  // Only a clear "1" or "0" is believed; a missing file or any other text stays Unknown rather
  // than passing for writable.
  auto ro = read_attribute(block / "ro");
  disk.write_protect = !ro          ? WriteProtect::Unknown
                       : *ro == "1" ? WriteProtect::WriteProtected
                       : *ro == "0" ? WriteProtect::Writable
                                    : WriteProtect::Unknown;

  // Loop devices depend on the switch alone and skip the removable-card rules, so by default they
  // are not offered.
  if (loop)
    disk.may_be_card = system.loop_as_card;
  else
    disk.may_be_card = !never_a_card(name) && is_removable_card(d);
  return disk;
}

// Sorted because directory order is unspecified, which keeps the searches and counts below
// repeatable. A block folder that cannot be opened gives an empty list.
std::vector<std::string> disk_names(const LinuxSystem& system) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(system.sysfs_root / "block", ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The partitions of a disk: subfolders of its sysfs folder with a "partition" file.
std::vector<fs::path> partition_dirs(const LinuxSystem& system, const std::string& disk) {
  std::vector<fs::path> parts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(system.sysfs_root / "block" / disk, ec)) {
    std::error_code e2;
    if (entry.is_directory(e2) && fs::exists(entry.path() / "partition", e2)) parts.push_back(entry.path());
  }
  return parts;
}

// disk is the name of the whole disk even when the match was one of its partitions; partition
// tells the two apart.
struct Located {
  std::string disk;
  bool partition = false;
};

// Compares the number with each disk and then with that disk's partitions. With sdb at 8:16 and
// sdb1 at 8:17, asking for 8:17 gives "sdb" with partition set.
std::optional<Located> locate(const LinuxSystem& system, std::uint32_t major, std::uint32_t minor) {
  for (const auto& name : disk_names(system)) {
    std::uint32_t maj = 0, min = 0;
    if (read_dev(system.sysfs_root / "block" / name / "dev", maj, min) && maj == major && min == minor)
      return Located{name, false};
    for (const auto& part : partition_dirs(system, name))
      if (read_dev(part / "dev", maj, min) && maj == major && min == minor) return Located{name, true};
  }
  return std::nullopt;
}

// The same search by kernel name, for callers that have no device number: slaves entries and mount
// sources.
std::optional<Located> locate_by_name(const LinuxSystem& system, const std::string& wanted) {
  for (const auto& name : disk_names(system)) {
    if (name == wanted) return Located{name, false};
    for (const auto& part : partition_dirs(system, name))
      if (part.filename() == wanted) return Located{name, true};
  }
  return std::nullopt;
}

// The whole disks under a disk, following device-mapper and md "slaves".
void underlying_disks(const LinuxSystem& system, const std::string& disk, std::set<std::string>& out, int depth) {
  // A disk without slaves is a result itself. Otherwise each slave is mapped to its whole disk and
  // followed: dm-0 over sda2 leads to sda. The set merges repeats, so an array over sda1 and sda2
  // yields sda once.
  std::vector<std::string> slaves;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(system.sysfs_root / "block" / disk / "slaves", ec))
    slaves.push_back(entry.path().filename().string());
  // The depth limit ends the recursion even if the links form a loop; the disk reached at that
  // point is then reported as it is.
  if (slaves.empty() || depth > 8) {
    out.insert(disk);
    return;
  }
  for (const auto& s : slaves)
    if (auto where = locate_by_name(system, s)) underlying_disks(system, where->disk, out, depth + 1);
}

// A table that cannot be read looks the same to callers as an empty one.
std::vector<MountEntry> read_mounts(const LinuxSystem& system) {
  auto text = platform::read_file(system.mountinfo);
  if (!text) return {};
  return parse_mountinfo(*text);
}

std::set<std::string> mount_disks(const LinuxSystem& system, const MountEntry& mount) {
  std::set<std::string> disks;
  // The device number is tried first. File systems such as btrfs show an anonymous number that
  // belongs to no block device, so the source's last part is used next: "/dev/sda2" is looked up
  // as "sda2". Sources outside /dev, such as tmpfs, give an empty set.
  auto where = locate(system, mount.major, mount.minor);
  if (!where && starts_with(mount.source, "/dev/")) where = locate_by_name(system, fs::path(mount.source).filename());
  if (where) underlying_disks(system, where->disk, disks, 0);
  return disks;
}

}  // namespace

// The major number takes the upper 12 bits and the minor the lower 20, so 8:16 becomes 8 * 1048576
// + 16 = 8388624. Wider values lose their upper bits. list_cards and SysfsProbe::disk_number must
// both use this, so that their numbers can be compared.
std::uint32_t pack_disk_number(std::uint32_t major, std::uint32_t minor) {
  return ((major & 0xFFFu) << 20) | (minor & 0xFFFFFu);
}

LinuxSystem system_from_environment() {
  LinuxSystem system;
  const char* loop = std::getenv("RELVANE_TEST_LOOP_AS_CARD");
  system.loop_as_card = loop != nullptr && std::string_view(loop) == "1";
  system.volume_label = blkid_volume_label;
  return system;
}

std::set<std::string> disks_of_mount(const LinuxSystem& system, const MountEntry& mount) {
  return mount_disks(system, mount);
}

std::optional<SysfsDisk> describe_disk(const LinuxSystem& system, const std::string& name) {
  return describe(system, name);
}

// Given a partition's number, this describes the whole disk around it, not the partition.
std::optional<SysfsDisk> disk_holding(const LinuxSystem& system, std::uint32_t major, std::uint32_t minor) {
  auto where = locate(system, major, minor);
  if (!where) return std::nullopt;
  return describe(system, where->disk);
}

// False for a partition and also for a number that no disk has.
bool is_whole_disk(const LinuxSystem& system, std::uint32_t major, std::uint32_t minor) {
  auto where = locate(system, major, minor);
  return where && !where->partition;
}

std::set<std::string> root_disk_names(const LinuxSystem& system) {
  std::set<std::string> disks;
  const MountEntry* root = nullptr;
  auto mounts = read_mounts(system);
  // No break here: the last "/" line wins, since a later mount covers an earlier one at the same
  // place. root points into mounts, which therefore has to stay alive until mount_disks is done.
  for (const auto& m : mounts)
    if (m.mount_point == "/") root = &m;
  if (root) disks = mount_disks(system, *root);
  return disks;
}

CardList list_cards(const LinuxSystem& system, const std::atomic<bool>* stop) {
  CardList list;
  const auto root_disks = root_disk_names(system);
  const auto mounts = read_mounts(system);
  for (const auto& name : disk_names(system)) {
    // Checked once per disk; a stop returns the cards found so far, still sorted.
    if (stop != nullptr && stop->load()) break;
    if (root_disks.count(name)) continue;
    auto disk = describe(system, name);
    if (!disk || !disk->may_be_card) continue;
    if (!disk->geometry) {
      // An unattached loop device is no reader; a removable one without a
      // medium is.
      if (!starts_with(name, "loop")) ++list.readers_without_card;
      continue;
    }
    CardDescription card;
    card.vendor = disk->descriptor.vendor;
    card.model = disk->descriptor.model;
    card.serial = disk->descriptor.serial;
    card.bus = bus_name(disk->descriptor.bus_type);
    card.size = disk->geometry->size;
    card.sector_size = disk->geometry->sector_size;
    card.disk_number = pack_disk_number(disk->major, disk->minor);
    card.write_protect = disk->write_protect;
    card.device_path = disk->device_path.string();

    // Volumes: the disk itself or its partitions, mounted whole (bind mounts
    // of a folder inside them are not volumes), one entry per mount point.
    std::map<std::string, fs::path> mounted;  // mount point -> device node
    // Mount lines carry device numbers, so the nodes are keyed by number. The disk itself is
    // included because a card without a partition table is mounted directly.
    std::map<std::pair<std::uint32_t, std::uint32_t>, fs::path> nodes;
    nodes[{disk->major, disk->minor}] = disk->device_path;
    for (const auto& part : partition_dirs(system, name)) {
      std::uint32_t maj = 0, min = 0;
      if (read_dev(part / "dev", maj, min)) nodes[{maj, min}] = system.dev_root / part.filename();
    }
    for (const auto& m : mounts) {
      auto node = nodes.find({m.major, m.minor});
      // emplace keeps the first node for a mount point that appears twice, and the map hands the
      // volumes over in mount point order.
      if (node != nodes.end() && m.root == "/") mounted.emplace(m.mount_point, node->second);
    }
    for (const auto& [mount_point, node] : mounted)
      card.volumes.push_back({mount_point, system.volume_label ? system.volume_label(node) : std::string()});
    list.cards.push_back(std::move(card));
  }
  // Ordered by number, not name: sdb (8:16) comes before mmcblk0 (179:0), although the names sort
  // the other way.
  std::sort(list.cards.begin(), list.cards.end(),
            [](const CardDescription& a, const CardDescription& b) { return a.disk_number < b.disk_number; });
  return list;
}

namespace {

// Answers the device checks for one device number. descriptor() has to run first: it fills disk_,
// and without it holds_system() says false whatever the disk holds.
class SysfsProbe : public DeviceProbe {
 public:
  SysfsProbe(const LinuxSystem& system, std::uint32_t major, std::uint32_t minor,
             std::function<std::optional<DiskGeometry>()> geometry)
      : system_(system), major_(major), minor_(minor), geometry_(std::move(geometry)) {}

  std::optional<DeviceDescriptor> descriptor() override {
    disk_ = disk_holding(system_, major_, minor_);
    if (!disk_) return std::nullopt;
    // The flag is changed on a copy; disk_ keeps what sysfs reported.
    DeviceDescriptor d = disk_->descriptor;
    // The list's exclusions (ram, device-mapper, md, ...) and the test switch
    // for loop devices act through the removable flag, so the checks below
    // apply the list's rules.
    if (!disk_->may_be_card)
      d.removable_media = false;
    else if (starts_with(disk_->name, "loop"))
      d.removable_media = true;
    return d;
  }
  bool holds_system() override { return disk_ && root_disk_names(system_).count(disk_->name) > 0; }
  // A partition gets no number, so it cannot pass for the whole disk that contains it.
  std::optional<std::uint32_t> disk_number() override {
    if (!is_whole_disk(system_, major_, minor_)) return std::nullopt;
    return pack_disk_number(major_, minor_);
  }
  std::optional<DiskGeometry> geometry() override { return geometry_(); }

 private:
  // Held by reference, so the LinuxSystem given to make_probe must outlive the probe.
  const LinuxSystem& system_;
  std::uint32_t major_;
  std::uint32_t minor_;
  std::function<std::optional<DiskGeometry>()> geometry_;
  std::optional<SysfsDisk> disk_;
};

}  // namespace

std::unique_ptr<DeviceProbe> make_probe(const LinuxSystem& system, std::uint32_t major, std::uint32_t minor,
                                        std::function<std::optional<DiskGeometry>()> geometry) {
  return std::make_unique<SysfsProbe>(system, major, minor, std::move(geometry));
}

}  // namespace relvane::linux_backend

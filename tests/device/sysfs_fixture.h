// A small sysfs tree and mount table in a temporary folder, built disk by
// disk, for the Linux discovery and folder tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "device/linux/linux_system.h"
#include "support/test_support.h"

namespace relvane::test {

struct FakePartition {
  std::string name;  // "sdb1"
  std::string dev;   // "8:17"
};

struct FakeDisk {
  std::string name;           // "sdb"
  std::string device_dir;     // under devices/, the disk's device folder
  std::string dev;            // "8:16"
  std::uint64_t sectors = 0;  // 512-byte units, as sysfs counts
  std::string logical_block_size = "512";
  std::string removable = "0";
  std::string ro = "0";
  std::map<std::string, std::string> device;  // attributes of the device folder
  std::string usb_dir;                        // under devices/: the USB device, if any
  std::map<std::string, std::string> usb;     // its attributes (idVendor, serial)
  std::vector<FakePartition> partitions;
  std::map<std::string, std::string> block;  // extra attributes of the block folder
};

class SysfsFixture {
 public:
  SysfsFixture() { std::filesystem::create_directories(dir_.path() / "sys" / "block"); }

  void add(const FakeDisk& d) {
    namespace fs = std::filesystem;
    const fs::path sys = dir_.path() / "sys";
    const fs::path device = sys / "devices" / d.device_dir;
    const fs::path block = device / "block" / d.name;
    fs::create_directories(block / "queue");
    write_text(block / "dev", d.dev + "\n");
    write_text(block / "size", std::to_string(d.sectors) + "\n");
    write_text(block / "removable", d.removable + "\n");
    write_text(block / "ro", d.ro + "\n");
    write_text(block / "queue" / "logical_block_size", d.logical_block_size + "\n");
    write_text(block / "uevent", "MAJOR=0\nDEVNAME=" + d.name + "\nDEVTYPE=disk\n");
    for (const auto& [k, v] : d.block) write_text(block / k, v + "\n");
    for (const auto& [k, v] : d.device) write_text(device / k, v + "\n");
    if (!d.usb_dir.empty())
      for (const auto& [k, v] : d.usb) write_text(sys / "devices" / d.usb_dir / k, v + "\n");
    for (const auto& p : d.partitions) {
      fs::create_directories(block / p.name);
      write_text(block / p.name / "dev", p.dev + "\n");
      write_text(block / p.name / "partition", "1\n");
    }
    fs::create_directory_symlink(fs::relative(block, sys / "block"), sys / "block" / d.name);
    fs::create_directory_symlink("../..", block / "device");
  }

  void set_mounts(const std::string& mountinfo) { write_text(dir_.path() / "mountinfo", mountinfo); }

  linux_backend::LinuxSystem system(bool loop_as_card = false) const {
    linux_backend::LinuxSystem s;
    s.sysfs_root = dir_.path() / "sys";
    s.mountinfo = dir_.path() / "mountinfo";
    s.dev_root = "/dev";
    s.loop_as_card = loop_as_card;
    s.volume_label = [labels = labels](const std::filesystem::path& node) {
      auto it = labels.find(node.string());
      return it == labels.end() ? std::string() : it->second;
    };
    return s;
  }

  std::map<std::string, std::string> labels;  // device node -> label

 private:
  TempDir dir_;
};

}  // namespace relvane::test

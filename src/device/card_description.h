// What the program knows about one removable card: the identity that the
// Card page lists, the session file records and the reader checks again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relvane {

enum class WriteProtect : std::uint8_t { Writable, WriteProtected, Unknown };

struct CardVolume {
  // Windows: the drive letter ("E"). Linux: the mount point ("/media/u/CARD").
  std::string letter;
  std::string label;
  friend bool operator==(const CardVolume&, const CardVolume&) = default;
};

struct CardDescription {
  std::string vendor;
  std::string model;
  std::string serial;
  std::string bus;
  std::vector<CardVolume> volumes;
  std::uint64_t size = 0;
  std::uint32_t disk_number = 0;
  std::uint32_t sector_size = 0;
  WriteProtect write_protect = WriteProtect::Unknown;
  // Linux only: the block device path ("/dev/sdb"); empty on Windows, where
  // the device path is made from disk_number.
  std::string device_path;
  friend bool operator==(const CardDescription&, const CardDescription&) = default;
};

struct CardList {
  std::vector<CardDescription> cards;
  std::uint32_t readers_without_card = 0;
};

// What tells one card from another: size, model and serial. Vendor, bus,
// volumes and write protection may change without the card changing (a
// relabelled volume, a flipped lock switch). The session file keeps this of
// its card, and a card must show it again to be read for that rescue.
struct CardIdentity {
  std::uint64_t size = 0;
  std::string model;
  std::string serial;
  friend bool operator==(const CardIdentity&, const CardIdentity&) = default;
};

CardIdentity identity_of(const CardDescription& card);

// The card of this identity in a list: the one at preferred_device when it is
// there, else any other (a card that dropped off the bus often comes back
// under another device name); nothing when none is.
const CardDescription* find_card_by_identity(const std::vector<CardDescription>& cards, const CardIdentity& identity,
                                             std::string_view preferred_device = {});

// Vendor and model joined by one space and trimmed, or "Removable card".
std::string card_label(const CardDescription& card);

}  // namespace relvane

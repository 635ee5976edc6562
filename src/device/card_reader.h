// The card reader: the only code that reads a card's sectors. open_card
// opens the card of a card description read-only, checks again that it is
// still that removable card (and not the system disk), and hands back a
// CardSource for the imaging engine. Read errors are sorted into a bad
// sector (ReadError), a card that went away (Gone) and a stop request
// (Cancelled); a read that hangs is ended from another thread through the
// reader's canceller.
//
// The order of the identity checks and their sentences are the same on
// every platform; check_opened_card holds them, and each backend supplies
// the answers through a DeviceProbe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "device/card_description.h"
#include "device/card_source.h"
#include "device/device_descriptor.h"
#include "util/result.h"

namespace relvane {

inline constexpr const char* kDeviceNotIdentifiedMessage = "The device did not identify itself.";
inline constexpr const char* kNotRemovableMessage = "This is not a removable card. Relvane only reads removable media.";
inline constexpr const char* kRefuseDiskMessage = "Refusing to open this disk.";
inline constexpr const char* kNoCardMessage = "No card detected in the reader.";
inline constexpr const char* kCardChangedMessage =
    "The card in this slot has changed. Refresh the card list and pick it again.";

// The answers about a device that open_card has just opened. Each is asked
// at most once, in the order of check_opened_card, so a backend may query
// lazily.
class DeviceProbe {
 public:
  virtual ~DeviceProbe() = default;
  // The storage descriptor; nothing when the device does not answer.
  virtual std::optional<DeviceDescriptor> descriptor() = 0;
  // Whether the device is the disk that holds the operating system.
  virtual bool holds_system() = 0;
  // The disk number of the opened device; nothing when it is not a whole disk.
  virtual std::optional<std::uint32_t> disk_number() = 0;
  // Size and sector size; nothing without a usable medium.
  virtual std::optional<DiskGeometry> geometry() = 0;
};

// The identity checks after the device was opened, in order: it identifies
// itself, it is a removable card, it is not the system disk, it is disk
// card.disk_number, it holds a medium, and size, model and serial are those
// of the card description. Gives the measured geometry or the sentence.
Result<DiskGeometry> check_opened_card(const CardDescription& card, DeviceProbe& probe);

// Opens the card read-only and checks it (the backend of this platform).
// Errors are the sentences above or "{message} (os error {code})".
Result<std::unique_ptr<CardSource>> open_card(const CardDescription& card);

// open_card as a CardOpener for the imaging job.
CardOpener card_reader_opener();

// Error classification of failed reads. Windows: GetLastError codes.
ReadOutcome classify_win32_read_error(std::uint32_t code);
// Linux: errno values (the Linux backend's file; tested on Linux).
ReadOutcome classify_errno_read_error(int code);

}  // namespace relvane

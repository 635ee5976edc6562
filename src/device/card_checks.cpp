/*
 * Decides whether a device just opened is still the card that was described, and sorts Windows
 * read errors for the imaging engine. The check puts its questions to the probe one by one and
 * returns at the first bad answer, so later queries are not made.
 */
#include "device/card_reader.h"

namespace relvane {

Result<DiskGeometry> check_opened_card(const CardDescription& card, DeviceProbe& probe) {
  auto descriptor = probe.descriptor();
  if (!descriptor) return Unexpected(std::string(kDeviceNotIdentifiedMessage));
  if (!is_removable_card(*descriptor)) return Unexpected(std::string(kNotRemovableMessage));
  if (probe.holds_system()) return Unexpected(std::string(kRefuseDiskMessage));
  auto number = probe.disk_number();
  // A device without a disk number is refused just like one with the wrong number.
  if (!number || *number != card.disk_number) return Unexpected(std::string(kRefuseDiskMessage));
  auto geometry = probe.geometry();
  if (!geometry) return Unexpected(std::string(kNoCardMessage));
  // The size is the one just measured, so a swapped card of the same model and serial but another
  // size is still caught.
  if (CardIdentity{geometry->size, descriptor->model, descriptor->serial} != identity_of(card))
    return Unexpected(std::string(kCardChangedMessage));
  return *geometry;
}

CardOpener card_reader_opener() {
  return [](const CardDescription& card) { return open_card(card); };
}

ReadOutcome classify_win32_read_error(std::uint32_t code) {
  switch (code) {
    case 2:     // ERROR_FILE_NOT_FOUND
    case 6:     // ERROR_INVALID_HANDLE
    case 21:    // ERROR_NOT_READY
    case 55:    // ERROR_DEV_NOT_EXIST
    case 433:   // ERROR_NO_SUCH_DEVICE
    case 1110:  // ERROR_MEDIA_CHANGED
    case 1112:  // ERROR_NO_MEDIA_IN_DRIVE
    case 1167:  // ERROR_DEVICE_NOT_CONNECTED
      return ReadOutcome::Gone;
    case 995:  // ERROR_OPERATION_ABORTED
      return ReadOutcome::Cancelled;
    default:
      // Codes not listed count as a bad sector, not as a lost card.
      return ReadOutcome::ReadError;
  }
}

}  // namespace relvane

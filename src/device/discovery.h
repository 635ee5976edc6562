// Card discovery: the removable cards attached to the computer, as the Card
// page lists them. Every device is queried without read or write access;
// fixed disks and the disk that holds the operating system are never
// listed. Removable devices that answer without a usable medium (a reader
// with no card) are counted so the page can tell the two empty lists apart.
#pragma once

#include <atomic>

#include "device/card_description.h"

namespace relvane {

// Never fails: devices that cannot be queried are left out. Cards come by
// ascending disk_number.
CardList list_cards();
// The same, stopping between devices once `stop` is set (what was found by
// then is returned), so that a window closing does not wait for every
// device to answer.
CardList list_cards(const std::atomic<bool>& stop);

}  // namespace relvane

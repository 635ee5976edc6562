// A file in place of a card, so that the Windows card reader can be tested
// where no card can be attached (under Wine in CI): the reader's reads,
// their error sorting and its canceller, on a regular file or a named pipe
// opened read-only with FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED.
#pragma once

#include <memory>
#include <string>

#include "device/card_source.h"
#include "device/device_descriptor.h"
#include "util/result.h"

namespace relvane {

// Opens the file at path (a path on a drive, or "\\.\pipe\{name}") for
// reading only and reads it as a card of the given geometry. Any other path
// that starts with a slash or a backslash (device and NT paths) is refused,
// so this never opens a disk.
Result<std::unique_ptr<CardSource>> open_card_stand_in(const std::wstring& path, DiskGeometry geometry);

}  // namespace relvane

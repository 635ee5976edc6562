#include <windows.h>

#include <vector>

#include "platform/folder_access.h"

namespace relvane::platform {

FolderAccess folder_access(const std::filesystem::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FolderAccess::Missing;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FolderAccess::NotAFolder;
  // A read-only volume (a locked card, a CD); a folder's own read-only
  // attribute means nothing to Windows.
  std::vector<wchar_t> root(MAX_PATH + 1);
  if (GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    DWORD flags = 0;
    if (GetVolumeInformationW(root.data(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME) != 0)
      return FolderAccess::ReadOnly;
  }
  return FolderAccess::Writable;
}

}  // namespace relvane::platform

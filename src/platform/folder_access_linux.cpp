#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/folder_access.h"

namespace relvane::platform {

FolderAccess folder_access(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return FolderAccess::Missing;
  if (!S_ISDIR(info.st_mode)) return FolderAccess::NotAFolder;
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) return FolderAccess::ReadOnly;
  // Write and search rights on the folder, as this process holds them.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return FolderAccess::ReadOnly;
  return FolderAccess::Writable;
}

}  // namespace relvane::platform

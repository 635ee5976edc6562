// Whether a folder can receive new files, asked without writing anything:
// the destination checks run before a rescue or a recovery starts, on
// folders that may lie on removable media.
#pragma once

#include <cstdint>
#include <filesystem>

namespace relvane::platform {

enum class FolderAccess : std::uint8_t { Writable, ReadOnly, Missing, NotAFolder };

// ReadOnly: the file system is mounted read-only, or this process may not
// create files in the folder.
FolderAccess folder_access(const std::filesystem::path& folder);

}  // namespace relvane::platform

// The few file-system details the recovery job needs that differ by platform:
// the form of a path handed to the system (Windows needs the \\?\ prefix so
// that deep folders and long card names work past MAX_PATH), and which error
// says that a name is already taken.
#pragma once

#include <filesystem>

#include "platform/os_error.h"

namespace relvane::recover {

// path as the system should receive it for creating and opening files.
std::filesystem::path system_path(const std::filesystem::path& path);

// Creates one folder whose parent exists, through its system path; an
// existing folder is fine.
platform::OsStatus create_folder(const std::filesystem::path& path);

// True when a create-new failed because the name exists already.
bool is_name_taken(const platform::OsError& error);

}  // namespace relvane::recover

#include <cerrno>

#include "recover/names.h"
#include "recover/system_paths.h"

#include "platform/file.h"

namespace relvane::recover {

std::filesystem::path system_path(const std::filesystem::path& path) { return path; }

platform::OsStatus create_folder(const std::filesystem::path& path) { return platform::create_folders(path); }

bool is_name_taken(const platform::OsError& error) { return error.code == EEXIST; }

}  // namespace relvane::recover

namespace relvane {

PathLimits platform_path_limits() { return kLinuxPathLimits; }

}  // namespace relvane

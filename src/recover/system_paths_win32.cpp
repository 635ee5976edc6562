#include <system_error>

#include "recover/names.h"
#include "recover/system_paths.h"

namespace relvane::recover {

namespace {

// Win32 error codes for a name that exists (winerror.h); spelled out here so
// that this file needs no system header.
constexpr int kErrorFileExists = 80;
constexpr int kErrorAlreadyExists = 183;

}  // namespace

// The \\?\ form turns off the system's own path clean-up, so the path is made
// absolute and normal here first; a share becomes \\?\UNC\server\share\...
std::filesystem::path system_path(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.starts_with(L"\\\\?\\")) return path;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::wstring text = full.lexically_normal().make_preferred().native();
  if (text.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + text.substr(2));
  return std::filesystem::path(L"\\\\?\\" + text);
}

// The platform's create_folders walks from the drive root, which the \\?\ form
// does not allow, so deep folders are made one level at a time here.
platform::OsStatus create_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directory(system_path(path), ec);
  if (ec) return Unexpected(platform::OsError{ec.value(), ec.message()});
  return {};
}

bool is_name_taken(const platform::OsError& error) {
  return error.code == kErrorFileExists || error.code == kErrorAlreadyExists;
}

}  // namespace relvane::recover

namespace relvane {

PathLimits platform_path_limits() { return kWindowsPathLimits; }

}  // namespace relvane

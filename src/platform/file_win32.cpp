#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/file.h"

namespace relvane::platform {

namespace fs = std::filesystem;

namespace {

HANDLE as_handle(void* handle) { return static_cast<HANDLE>(handle); }

OsResult<HANDLE> create_file(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE handle = CreateFileW(path.wstring().c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Unexpected(last_os_error());
  return handle;
}

OVERLAPPED at_offset(std::uint64_t pos) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFULL);
  overlapped.OffsetHigh = static_cast<DWORD>(pos >> 32);
  return overlapped;
}

OsStatus write_all(HANDLE handle, std::uint64_t pos, std::span<const std::byte> data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    OVERLAPPED overlapped = at_offset(pos);
    DWORD written = 0;
    if (!WriteFile(handle, data.data(), chunk, &written, &overlapped)) return Unexpected(last_os_error());
    if (written == 0) return Unexpected(os_error(ERROR_WRITE_FAULT));
    data = data.subspan(written);
    pos += written;
  }
  return {};
}

OsStatus flush_handle(HANDLE handle) {
  if (!FlushFileBuffers(handle)) return Unexpected(last_os_error());
  return {};
}

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

File::~File() { close(); }

OsResult<File> File::open_read(const fs::path& path) {
  auto handle = create_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (!handle) return Unexpected(handle.error());
  File file;
  file.handle_ = *handle;
  return file;
}

OsResult<std::optional<File>> File::open_regular(const fs::path& path) {
  auto handle = create_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (!handle) {
    // A folder cannot be opened as a file at all: Windows says "access
    // denied", which would send the user looking for a rights problem.
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    if (handle.error().code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return std::optional<File>();
    return Unexpected(handle.error());
  }
  File file;
  file.handle_ = *handle;
  // Pipes and character devices are not disk files; disks and volumes are,
  // but they have no file information of their own.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(*handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(*handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return std::optional<File>();
  return std::optional<File>(std::move(file));
}

OsResult<File> File::open_read_write(const fs::path& path) {
  auto handle = create_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  if (!handle) return Unexpected(handle.error());
  File file;
  file.handle_ = *handle;
  return file;
}

OsResult<File> File::create_new(const fs::path& path) {
  auto handle = create_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
  if (!handle) return Unexpected(handle.error());
  File file;
  file.handle_ = *handle;
  return file;
}

bool File::is_open() const { return handle_ != nullptr; }

OsResult<std::size_t> File::read_at(std::uint64_t pos, std::span<std::byte> buffer) const {
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  OVERLAPPED overlapped = at_offset(pos);
  DWORD read = 0;
  if (!ReadFile(as_handle(handle_), buffer.data(), chunk, &read, &overlapped)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};
    return Unexpected(os_error(static_cast<int>(error)));
  }
  return static_cast<std::size_t>(read);
}

OsStatus File::write_at(std::uint64_t pos, std::span<const std::byte> data) {
  return write_all(as_handle(handle_), pos, data);
}

OsResult<std::uint64_t> File::length() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return Unexpected(last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

OsStatus File::set_length(std::uint64_t length) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(as_handle(handle_), FileEndOfFileInfo, &info, sizeof info))
    return Unexpected(last_os_error());
  return {};
}

OsStatus File::flush() { return flush_handle(as_handle(handle_)); }

OsStatus File::set_last_write_time(FileTime time) {
  FILETIME written{};
  written.dwLowDateTime = static_cast<DWORD>(time & 0xFFFFFFFFULL);
  written.dwHighDateTime = static_cast<DWORD>(time >> 32);
  if (!SetFileTime(as_handle(handle_), nullptr, nullptr, &written)) return Unexpected(last_os_error());
  return {};
}

void File::close() {
  if (handle_ != nullptr) {
    CloseHandle(as_handle(handle_));
    handle_ = nullptr;
  }
}

OsStatus replace_file(const fs::path& path, const fs::path& temp_path, std::string_view contents) {
  auto handle = create_file(temp_path, GENERIC_WRITE, 0, CREATE_ALWAYS);
  if (!handle) return Unexpected(handle.error());
  OsStatus written = write_all(*handle, 0, std::as_bytes(std::span(contents.data(), contents.size())));
  if (written) written = flush_handle(*handle);
  CloseHandle(*handle);
  if (!written) return written;
  if (!MoveFileExW(temp_path.wstring().c_str(), path.wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Unexpected(last_os_error());
  return {};
}

OsResult<std::uint64_t> file_length(const fs::path& path) {
  // No read or write access is needed to ask for the size; a folder cannot be
  // opened this way, so it fails as it should.
  auto handle = create_file(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING);
  if (!handle) return Unexpected(handle.error());
  LARGE_INTEGER size{};
  const BOOL ok = GetFileSizeEx(*handle, &size);
  const OsError error = ok ? OsError{} : last_os_error();
  CloseHandle(*handle);
  if (!ok) return Unexpected(error);
  return static_cast<std::uint64_t>(size.QuadPart);
}

OsStatus create_folders(const fs::path& path) {
  fs::path so_far;
  for (const auto& part : path) {
    so_far /= part;
    if (part == so_far.root_name() || part == so_far.root_directory() || so_far == path.root_path()) continue;
    if (CreateDirectoryW(so_far.wstring().c_str(), nullptr)) continue;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
      const DWORD attributes = GetFileAttributesW(so_far.wstring().c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    }
    return Unexpected(os_error(static_cast<int>(error)));
  }
  return {};
}

OsStatus set_read_only(const fs::path& path) {
  const std::wstring wide = path.wstring();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Unexpected(last_os_error());
  if (!SetFileAttributesW(wide.c_str(), (attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY))
    return Unexpected(last_os_error());
  return {};
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

OsResult<std::optional<FolderLock>> FolderLock::try_lock(const fs::path& folder) {
  // No sharing at all: a second open fails with a sharing violation for as
  // long as this handle lives, and the file goes when it is closed.
  const fs::path lock_path = folder / L"relvane.lock";
  HANDLE handle = CreateFileW(lock_path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return std::optional<FolderLock>();
    return Unexpected(os_error(static_cast<int>(error)));
  }
  FolderLock lock;
  lock.handle_ = handle;
  return std::optional<FolderLock>(std::move(lock));
}

bool FolderLock::held() const { return handle_ != nullptr; }

void FolderLock::release() {
  if (handle_ != nullptr) {
    CloseHandle(as_handle(handle_));
    handle_ = nullptr;
  }
}

FileTime precise_system_time() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return (static_cast<FileTime>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace relvane::platform

namespace relvane::platform {

std::string path_to_utf8(const std::filesystem::path& path) {
  // Without WC_ERR_INVALID_CHARS, lone surrogates become U+FFFD.
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), bytes, nullptr, nullptr);
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return std::filesystem::path(wide);
}

}  // namespace relvane::platform

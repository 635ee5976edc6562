// Files as the rest of the program needs them: positioned reads and writes,
// exclusive creation, length, flushing, read-only attribute, last-write time,
// and replacing a small file so that a reader never sees it half-written.
//
// This is the only place that talks to the operating system about ordinary
// files; file_linux.cpp and file_win32.cpp implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "util/text.h"

#ifndef _WIN32
#include "platform/unique_fd.h"
#endif

namespace relvane::platform {

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens an existing file for reading only; other handles may read, write
  // and delete it meanwhile.
  static OsResult<File> open_read(const std::filesystem::path& path);
  // Opens an existing file for reading and writing (never used for cards).
  static OsResult<File> open_read_write(const std::filesystem::path& path);
  // Opens an existing regular file for reading without waiting on a pipe or
  // a device; nothing when the path names anything but a regular file.
  static OsResult<std::optional<File>> open_regular(const std::filesystem::path& path);
  // Creates a new file for reading and writing; fails if the name exists.
  static OsResult<File> create_new(const std::filesystem::path& path);

  bool is_open() const;

  // Reads up to buffer.size() bytes at pos; returns how many were read
  // (0 at or past the end). One system call; callers loop.
  OsResult<std::size_t> read_at(std::uint64_t pos, std::span<std::byte> buffer) const;
  // Writes all of data at pos, looping over short writes.
  OsStatus write_at(std::uint64_t pos, std::span<const std::byte> data);

  OsResult<std::uint64_t> length() const;
  OsStatus set_length(std::uint64_t length);
  // Asks the system to put everything written so far on the disk.
  OsStatus flush();
  OsStatus set_last_write_time(FileTime time);
  void close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  UniqueFd fd_;
#endif
};

// Writes contents to temp_path (created or truncated), flushes it, and renames
// it over path. On Linux the folder is flushed afterwards so that the rename
// survives a power cut. If writing the temporary file fails, path is untouched.
OsStatus replace_file(const std::filesystem::path& path,
                      const std::filesystem::path& temp_path,
                      std::string_view contents);

// Reads a whole file as bytes in a string.
OsResult<std::string> read_file(const std::filesystem::path& path);

// Reads a whole file that a user named (a map or session file): refused
// without waiting when it is not a regular file (a device, a pipe, a folder)
// or when it holds more than max_bytes. The error is a short description:
// the system's message, "it is not a regular file" or "it is larger than
// {size}".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Length of the file at path (without opening it for writing).
OsResult<std::uint64_t> file_length(const std::filesystem::path& path);

// Creates the folder and any missing parents; an existing folder is fine.
OsStatus create_folders(const std::filesystem::path& path);

OsStatus set_read_only(const std::filesystem::path& path);

// An advisory lock on a folder, held while the object lives. Other holders
// of the same kind of lock are refused at once; nothing else is blocked.
// Linux: flock on the folder itself. Windows: "relvane.lock" inside the
// folder, opened with no sharing and deleted when closed.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // The lock, or nothing when another lock holds the folder; an error when
  // the folder cannot be opened at all.
  static OsResult<std::optional<FolderLock>> try_lock(const std::filesystem::path& folder);
  bool held() const;
  void release();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  UniqueFd fd_;
#endif
};

// The current UTC time from the precise system clock.
FileTime precise_system_time();

// A path as UTF-8 text. Windows: lone surrogates become U+FFFD. Linux: the
// path's bytes as they are, normally UTF-8; where valid text is needed, pass
// the result through to_valid_utf8.
std::string path_to_utf8(const std::filesystem::path& path);
// A path from UTF-8 text (on Windows not through the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace relvane::platform

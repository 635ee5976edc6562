#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file.h"

namespace relvane::platform {

namespace fs = std::filesystem;

namespace {

OsResult<UniqueFd> open_fd(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(last_os_error());
  return UniqueFd(fd);
}

OsStatus write_all(int fd, std::uint64_t pos, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(last_os_error());
    }
    if (n == 0) return Unexpected(os_error(EIO));
    data = data.subspan(static_cast<std::size_t>(n));
    pos += static_cast<std::uint64_t>(n);
  }
  return {};
}

OsStatus fsync_fd(int fd) {
  if (::fsync(fd) != 0) return Unexpected(last_os_error());
  return {};
}

// Makes a finished rename durable. Some file systems cannot flush a folder
// (EINVAL); the rename itself has then still happened.
OsStatus flush_folder(const fs::path& folder) {
  auto fd = open_fd(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return Unexpected(fd.error());
  if (::fsync(fd->get()) != 0 && errno != EINVAL) return Unexpected(last_os_error());
  return {};
}

}  // namespace

File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;
File::~File() = default;

OsResult<File> File::open_read(const fs::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return Unexpected(fd.error());
  File file;
  file.fd_ = std::move(*fd);
  return file;
}

OsResult<std::optional<File>> File::open_regular(const fs::path& path) {
  // O_NONBLOCK: opening a pipe with no writer must not wait for one.
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Unexpected(fd.error());
  File file;
  file.fd_ = std::move(*fd);
  const int raw = file.fd_.get();
  struct stat info {};
  if (::fstat(raw, &info) != 0) return Unexpected(last_os_error());
  if (!S_ISREG(info.st_mode)) return std::optional<File>();
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags >= 0) (void)::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<File>(std::move(file));
}

OsResult<File> File::open_read_write(const fs::path& path) {
  auto fd = open_fd(path, O_RDWR);
  if (!fd) return Unexpected(fd.error());
  File file;
  file.fd_ = std::move(*fd);
  return file;
}

OsResult<File> File::create_new(const fs::path& path) {
  auto fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!fd) return Unexpected(fd.error());
  File file;
  file.fd_ = std::move(*fd);
  return file;
}

bool File::is_open() const { return fd_.is_open(); }

OsResult<std::size_t> File::read_at(std::uint64_t pos, std::span<std::byte> buffer) const {
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(pos));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Unexpected(last_os_error());
  }
}

OsStatus File::write_at(std::uint64_t pos, std::span<const std::byte> data) { return write_all(fd_.get(), pos, data); }

OsResult<std::uint64_t> File::length() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return Unexpected(last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

OsStatus File::set_length(std::uint64_t length) {
  int result;
  do {
    result = ::ftruncate(fd_.get(), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Unexpected(last_os_error());
  return {};
}

OsStatus File::flush() { return fsync_fd(fd_.get()); }

OsStatus File::set_last_write_time(FileTime time) {
  // File times before 1970 are set as negative Unix times.
  const auto ticks = static_cast<std::int64_t>(time - kUnixEpochAsFileTime);
  std::int64_t seconds = ticks / 10'000'000;
  std::int64_t rest = ticks % 10'000'000;
  if (rest < 0) {
    rest += 10'000'000;
    seconds -= 1;
  }
  struct timespec times[2] {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(rest * 100);
  if (::futimens(fd_.get(), times) != 0) return Unexpected(last_os_error());
  return {};
}

void File::close() { fd_.reset(); }

OsStatus replace_file(const fs::path& path, const fs::path& temp_path, std::string_view contents) {
  auto fd = open_fd(temp_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Unexpected(fd.error());
  OsStatus written = write_all(fd->get(), 0, std::as_bytes(std::span(contents.data(), contents.size())));
  if (written) written = fsync_fd(fd->get());
  OsStatus closed = fd->close();
  if (!written) return written;
  if (!closed) return closed;
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return Unexpected(last_os_error());
  return flush_folder(path.parent_path());
}

OsResult<std::uint64_t> file_length(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Unexpected(last_os_error());
  // A folder is not a file; Windows refuses to open one as a file as well.
  if (S_ISDIR(info.st_mode)) return Unexpected(os_error(EISDIR));
  return static_cast<std::uint64_t>(info.st_size);
}

OsStatus create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Unexpected(os_error(ec.value()));
  return {};
}

OsStatus set_read_only(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Unexpected(last_os_error());
  if (::chmod(path.c_str(), info.st_mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) != 0)
    return Unexpected(last_os_error());
  return {};
}

FolderLock::FolderLock(FolderLock&& other) noexcept = default;

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept = default;
FolderLock::~FolderLock() = default;

OsResult<std::optional<FolderLock>> FolderLock::try_lock(const fs::path& folder) {
  auto fd = open_fd(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return Unexpected(fd.error());
  FolderLock lock;
  lock.fd_ = std::move(*fd);
  int result;
  do {
    result = ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return std::optional<FolderLock>(std::move(lock));
  if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
  return Unexpected(last_os_error());
}

bool FolderLock::held() const { return fd_.is_open(); }

// Closing the descriptor drops the lock.
void FolderLock::release() { fd_.reset(); }

FileTime precise_system_time() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpochAsFileTime + static_cast<FileTime>(now.tv_sec) * 10'000'000ULL +
         static_cast<FileTime>(now.tv_nsec) / 100ULL;
}

}  // namespace relvane::platform

namespace relvane::platform {

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace relvane::platform

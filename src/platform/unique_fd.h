// Ownership of one POSIX file descriptor: closed when its owner goes, moved
// but never copied. Linux only (unique_fd_linux.cpp); the Linux backends of
// files, folder locks and the card reader hold their descriptors in it.
#pragma once

#include <utility>

#include "platform/os_error.h"

namespace relvane::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes fd over; a negative fd is an empty owner.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes the descriptor held, if any, and takes fd over.
  void reset(int fd = -1);
  // Closes now and says whether the system reported an error in closing (a
  // write that failed late on some file systems); empty afterwards either way.
  OsStatus close();

 private:
  int fd_ = -1;
};

}  // namespace relvane::platform

// A real block device with real bad sectors for the card reader tests:
// faulty_fuse serves an image whose chosen sectors fail with EIO (or one
// sector that hangs until released), and a loop device is attached to it
// read-only with direct I/O. Needs root, /dev/fuse, fusermount3 and losetup;
// `skip_reason` says what is missing.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace relvane::test {

struct FaultyDeviceOptions {
  std::uint64_t sectors = 4096;                              // 512-byte sectors
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;  // first, last
  std::optional<std::uint64_t> hang_sector;
};

class FaultyDevice {
 public:
  // Empty when the machine can run these tests.
  static std::string skip_reason();

  explicit FaultyDevice(const FaultyDeviceOptions& options);
  ~FaultyDevice();
  FaultyDevice(const FaultyDevice&) = delete;
  FaultyDevice& operator=(const FaultyDevice&) = delete;

  // Empty when set-up failed (error() says why).
  const std::string& device() const { return device_; }
  const std::string& error() const { return error_; }
  const std::vector<std::byte>& source() const { return source_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Waits until a read has reached the hang sector.
  bool wait_until_hanging(double seconds) const;
  // Lets the hanging read finish.
  void release() const;

 private:
  TempDir dir_;
  std::vector<std::byte> source_;
  int fuse_pid_ = -1;
  std::string device_;
  std::string error_;
};

}  // namespace relvane::test

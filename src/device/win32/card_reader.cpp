// The Windows card reader: "\\.\PhysicalDrive{N}" opened for reading only,
// plain synchronous reads, and CancelIoEx from another thread for a read
// that hangs. The canceller's lock orders a cancel against close, so
// CancelIoEx only ever reaches a handle that is still open.
//
// Each read names its position in an OVERLAPPED record and waits for the
// result, so the same code reads a card's plain synchronous handle and a
// handle opened with FILE_FLAG_OVERLAPPED (the stand-in file of the tests).
//
// A stop can arrive after the engine looked at its stop flag but before
// ReadFile has started; CancelIoEx then finds nothing to cancel and the read
// could hang with nobody left to end it. So the canceller remembers the
// request until the card is closed and no read starts after it, and while a
// read is about to start it tries CancelIoEx again for a short while.
#include "device/card_reader.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "device/win32/card_stand_in.h"
#include "device/win32/windows_devices.h"
#include "platform/os_error.h"

namespace relvane {

namespace {

using win32::Handle;

// How long a cancel keeps trying while a read is between its start and the
// system call: that gap is a few instructions, so this is ample.
constexpr int kCancelAttempts = 50;

class Win32Canceller : public Canceller {
 public:
  explicit Win32Canceller(HANDLE h) : handle_(h) {}

  void cancel_pending_read() override {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (!handle_) return;
    // Makes a read waiting on the handle fail with ERROR_OPERATION_ABORTED.
    for (int attempt = 0; attempt < kCancelAttempts; ++attempt) {
      if (CancelIoEx(*handle_, nullptr) || GetLastError() != ERROR_NOT_FOUND) return;
      if (!reading_.load()) return;
      Sleep(1);
    }
  }

  // Called before each read: false once a stop was requested, otherwise the
  // read counts as started until finish_read.
  bool begin_read() {
    std::lock_guard lock(mutex_);
    if (requested_) return false;
    reading_.store(true);
    return true;
  }
  void finish_read() { reading_.store(false); }

  void forget() {
    std::lock_guard lock(mutex_);
    handle_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<HANDLE> handle_;
  bool requested_ = false;
  // Not under the mutex, so that a read that ends is never held up by a
  // cancel that is still trying.
  std::atomic<bool> reading_{false};
};

class Win32CardReader : public CardSource {
 public:
  Win32CardReader(Handle handle, DiskGeometry geometry)
      : handle_(std::move(handle)),
        done_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        geometry_(geometry),
        canceller_(std::make_shared<Win32Canceller>(handle_.get())) {}
  ~Win32CardReader() override { close(); }
  Win32CardReader(const Win32CardReader&) = delete;
  Win32CardReader& operator=(const Win32CardReader&) = delete;

  std::uint64_t size() const override { return geometry_.size; }
  std::uint32_t sector_size() const override { return geometry_.sector_size; }

  ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) override {
    if (!handle_.valid()) return {ReadOutcome::Gone, ERROR_INVALID_HANDLE};
    if (!done_event_.valid()) return failed(ERROR_NOT_ENOUGH_MEMORY);
    constexpr std::size_t kLargestRead = 1'073'741'824;
    std::size_t done = 0;
    while (done < len) {
      const auto ask = static_cast<DWORD>(std::min(len - done, kLargestRead));
      const std::uint64_t at = pos + done;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFULL);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      where.hEvent = done_event_.get();
      DWORD got = 0;
      if (!canceller_->begin_read()) return {ReadOutcome::Cancelled, ERROR_OPERATION_ABORTED};
      BOOL read = ReadFile(handle_.get(), buffer + done, ask, &got, &where);
      bool timed_out = false;
      // An overlapped handle starts the read and returns; wait for it here,
      // at most the read time limit. A read over the limit is cancelled like
      // a stop request, and waited for until the cancel has landed, since
      // the system still owns the buffer until then.
      if (!read && GetLastError() == ERROR_IO_PENDING) {
        const DWORD limit = timeout_ms_ == 0 ? INFINITE : timeout_ms_;
        if (WaitForSingleObject(done_event_.get(), limit) == WAIT_TIMEOUT) {
          timed_out = CancelIoEx(handle_.get(), &where) != 0;
        }
        read = GetOverlappedResult(handle_.get(), &where, &got, TRUE);
      }
      const DWORD code = read ? ERROR_SUCCESS : GetLastError();
      canceller_->finish_read();
      if (!read && timed_out && code == ERROR_OPERATION_ABORTED) return {ReadOutcome::TimedOut, static_cast<int>(code)};
      if (!read) return failed(code);
      if (got == 0) return {ReadOutcome::ReadError, 0};
      done += got;
    }
    return ReadResult::success();
  }

  bool set_read_timeout(std::chrono::milliseconds limit) override {
    timeout_ms_ = static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, 3'600'000));
    return timeout_ms_ != 0;
  }

  bool still_present() override {
    if (!handle_.valid()) return false;
    auto geometry = win32::drive_geometry(handle_.get());
    return geometry && geometry->size == geometry_.size;
  }

  std::shared_ptr<Canceller> canceller() override { return canceller_; }

  void close() override {
    canceller_->forget();
    handle_.reset();
  }

 private:
  static ReadResult failed(DWORD code) { return {classify_win32_read_error(code), static_cast<int>(code)}; }

  Handle handle_;
  // Signalled when a read ends; one read at a time, so one event serves all.
  Handle done_event_;
  DiskGeometry geometry_;
  std::shared_ptr<Win32Canceller> canceller_;
  DWORD timeout_ms_ = 0;
};

class Win32Probe : public DeviceProbe {
 public:
  Win32Probe(HANDLE handle, std::uint32_t n) : handle_(handle), n_(n) {}
  std::optional<DeviceDescriptor> descriptor() override { return win32::read_device_descriptor(handle_).descriptor; }
  bool holds_system() override {
    auto windows = win32::windows_disk_number();
    return windows && *windows == n_;
  }
  std::optional<std::uint32_t> disk_number() override { return win32::device_number(handle_); }
  std::optional<DiskGeometry> geometry() override { return win32::drive_geometry(handle_); }

 private:
  HANDLE handle_;
  std::uint32_t n_;
};

}  // namespace

Result<std::unique_ptr<CardSource>> open_card_stand_in(const std::wstring& path, DiskGeometry geometry) {
  // A file on a drive or a named pipe only: a device or NT path (\\.\, \\?\,
  // \??\, //./) would reach a disk without the identity checks of open_card.
  const bool rooted = !path.empty() && (path[0] == L'\\' || path[0] == L'/');
  if (rooted && (!path.starts_with(L"\\\\.\\pipe\\") || path.find(L"..") != std::wstring::npos))
    return Unexpected(std::string("A stand-in for a card is a file or a named pipe, never a device."));
  // GENERIC_READ only, as for a card.
  Handle handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr));
  if (!handle.valid()) return Unexpected(platform::last_os_error().text());
  return std::unique_ptr<CardSource>(std::make_unique<Win32CardReader>(std::move(handle), geometry));
}

Result<std::unique_ptr<CardSource>> open_card(const CardDescription& card) {
  const std::wstring path = win32::physical_drive_path(card.disk_number);
  // GENERIC_READ only: nothing in the program opens a card for writing.
  Handle handle(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) return Unexpected(platform::last_os_error().text());
  Win32Probe probe(handle.get(), card.disk_number);
  auto geometry = check_opened_card(card, probe);
  if (!geometry) return Unexpected(geometry.error());
  return std::unique_ptr<CardSource>(std::make_unique<Win32CardReader>(std::move(handle), *geometry));
}

}  // namespace relvane

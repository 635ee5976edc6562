// The Windows card reader on a stand-in for a card: a regular file or a
// named pipe opened read-only with FILE_FLAG_NO_BUFFERING |
// FILE_FLAG_OVERLAPPED. Wine cannot stand in for a raw disk (no
// \\.\PhysicalDrive, no device queries), so opening a card and its identity
// checks are not tested here; the reads, their error sorting and the
// canceller are.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "device/read_buffer.h"
#include "device/win32/card_stand_in.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSector = 4096;  // every offset suits any sector size up to 4 KiB

TEST(CardStandIn, RefusesDeviceAndNtPaths) {
  for (const wchar_t* path : {L"\\\\.\\PhysicalDrive0", L"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\DR0",
                              L"//./PhysicalDrive0", L"\\??\\PhysicalDrive0", L"\\\\.\\pipe\\..\\PhysicalDrive0",
                              L"\\\\.\\C:"}) {
    auto source = open_card_stand_in(path, DiskGeometry{kSector, kSector});
    ASSERT_FALSE(source) << std::filesystem::path(path).string();
    EXPECT_EQ(source.error(), "A stand-in for a card is a file or a named pipe, never a device.");
  }
}

TEST(CardReaderOnFile, AlignedUnbufferedReadsGiveTheFileBytes) {
  test::TempDir dir;
  const std::size_t size = 300 * kSector;
  const auto bytes = test::random_bytes(size, 11);
  test::write_bytes(dir / "card.bin", bytes);
  auto source = open_card_stand_in((dir / "card.bin").wstring(), DiskGeometry{size, kSector});
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ((*source)->size(), size);
  EXPECT_EQ((*source)->sector_size(), kSector);

  ReadBuffer buffer(256 * kSector);
  struct Read {
    std::size_t pos;
    std::size_t len;
  };
  for (const Read r : {Read{0, 256 * kSector}, Read{kSector, kSector}, Read{299 * kSector, kSector},
                       Read{7 * kSector, 33 * kSector}, Read{0, kSector}}) {
    SCOPED_TRACE(r.pos);
    std::memset(buffer.data(), 0xAA, buffer.size());
    ASSERT_EQ((*source)->read_at(r.pos, buffer.data(), r.len), ReadResult::success());
    EXPECT_EQ(std::memcmp(buffer.data(), bytes.data() + r.pos, r.len), 0);
  }
  // Past the end nothing arrives: a read error (Windows says so by error
  // code or by a read of no bytes), never a pulled card.
  EXPECT_EQ((*source)->read_at(size, buffer.data(), kSector).outcome, ReadOutcome::ReadError);
  EXPECT_EQ((*source)->read_at(size - kSector, buffer.data(), 2 * kSector).outcome, ReadOutcome::ReadError);
  EXPECT_FALSE(open_card_stand_in((dir / "none.bin").wstring(), DiskGeometry{size, kSector}));
}

TEST(CardReaderOnFile, StopBeforeAReadBeginsEndsEveryLaterRead) {
  test::TempDir dir;
  test::write_bytes(dir / "card.bin", test::random_bytes(8 * kSector, 3));
  auto source = open_card_stand_in((dir / "card.bin").wstring(), DiskGeometry{8 * kSector, kSector});
  ASSERT_TRUE(source) << source.error();
  ReadBuffer buffer(kSector);
  ASSERT_TRUE((*source)->read_at(0, buffer.data(), kSector).ok());
  // Nothing is in flight: the request is kept, and no read starts after it.
  (*source)->canceller()->cancel_pending_read();
  const ReadResult cancelled{ReadOutcome::Cancelled, ERROR_OPERATION_ABORTED};
  EXPECT_EQ((*source)->read_at(0, buffer.data(), kSector), cancelled);
  EXPECT_EQ((*source)->read_at(kSector, buffer.data(), kSector), cancelled);
}

TEST(CardReaderOnFile, CloseLeavesTheCancellerHarmless) {
  test::TempDir dir;
  test::write_bytes(dir / "card.bin", test::random_bytes(kSector, 4));
  auto source = open_card_stand_in((dir / "card.bin").wstring(), DiskGeometry{kSector, kSector});
  ASSERT_TRUE(source) << source.error();
  auto canceller = (*source)->canceller();
  (*source)->close();
  canceller->cancel_pending_read();
  ReadBuffer buffer(kSector);
  EXPECT_EQ((*source)->read_at(0, buffer.data(), kSector).outcome, ReadOutcome::Gone);
  EXPECT_FALSE((*source)->still_present());
}

// A pipe with nothing written to it makes a read that waits, like a card
// that hangs on a failing sector; the canceller ends it from another thread.
class HangingCard : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = L"\\\\.\\pipe\\relvane-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64());
    pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0,
                             nullptr);
    ASSERT_NE(pipe_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  // Lets a read that was not cancelled finish, so that the test ends.
  void release_reader() {
    const std::string data(kSector, 'x');
    DWORD written = 0;
    WriteFile(pipe_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  }

  std::wstring name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

TEST_F(HangingCard, StopDuringAReadEndsItAsCancelled) {
  auto source = open_card_stand_in(name_, DiskGeometry{64 * kSector, kSector});
  ASSERT_TRUE(source) << source.error();
  ReadBuffer buffer(kSector);
  auto read = std::async(std::launch::async, [&] { return (*source)->read_at(0, buffer.data(), kSector); });
  ASSERT_EQ(read.wait_for(300ms), std::future_status::timeout) << "the read did not wait";
  (*source)->canceller()->cancel_pending_read();
  if (read.wait_for(5s) != std::future_status::ready) {
    release_reader();
    FAIL() << "the stop did not end the waiting read";
  }
  EXPECT_EQ(read.get(), (ReadResult{ReadOutcome::Cancelled, ERROR_OPERATION_ABORTED}));
}

TEST_F(HangingCard, DataThatArrivesEndsTheReadAsUsual) {
  auto source = open_card_stand_in(name_, DiskGeometry{64 * kSector, kSector});
  ASSERT_TRUE(source) << source.error();
  ReadBuffer buffer(kSector);
  auto read = std::async(std::launch::async, [&] { return (*source)->read_at(0, buffer.data(), kSector); });
  ASSERT_EQ(read.wait_for(100ms), std::future_status::timeout);
  release_reader();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(read.get().ok());
  EXPECT_EQ(buffer.data()[kSector - 1], std::byte{'x'});
}

}  // namespace
}  // namespace relvane

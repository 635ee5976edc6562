// Files on Windows: the system's error codes, file times to the tick, the
// read-only attribute, and the things that must never be read as a map or
// session file (a folder, the NUL device, a named pipe).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "support/test_support.h"

namespace relvane::platform {
namespace {

using relvane::test::TempDir;
using relvane::test::write_text;

TEST(OsErrorText, SystemMessageThenCode) {
  const std::string text = os_error(ERROR_FILE_NOT_FOUND).text();
  EXPECT_TRUE(text.ends_with(". (os error 2)")) << text;  // no line break before the code
  EXPECT_GT(text.size(), std::string(". (os error 2)").size());
  EXPECT_EQ(os_error(0x7FFF'0000).text(), "Unknown error (os error 2147418112)");
}

TEST(File, CreateNewRefusesAnExistingNameWithItsCode) {
  TempDir dir;
  ASSERT_TRUE(File::create_new(dir / "card.img"));
  auto second = File::create_new(dir / "card.img");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ERROR_FILE_EXISTS);
  EXPECT_EQ(read_file(dir / "none").error().code, ERROR_FILE_NOT_FOUND);
}

TEST(File, LastWriteTimeAndReadOnlyAttribute) {
  TempDir dir;
  auto file = File::create_new(dir / "photo.jpg");
  ASSERT_TRUE(file);
  // 2021-06-01T12:34:56.1234567Z
  const FileTime when = kUnixEpochAsFileTime + 1'622'550'896ULL * 10'000'000ULL + 1'234'567ULL;
  ASSERT_TRUE(file->set_last_write_time(when));
  file->close();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW((dir / "photo.jpg").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ((static_cast<FileTime>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime,
            when);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u);

  ASSERT_TRUE(set_read_only(dir / "photo.jpg"));
  ASSERT_TRUE(GetFileAttributesExW((dir / "photo.jpg").c_str(), GetFileExInfoStandard, &data));
  EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(File::open_read(dir / "photo.jpg"));
}

// A folder, a device and a pipe are refused without waiting; a folder is
// not reported as a rights problem.
TEST(ReadRegularFile, RefusesFoldersDevicesAndPipes) {
  TempDir dir;
  write_text(dir / "small", "0123456789");
  std::filesystem::create_directory(dir / "card.map");
  const std::wstring pipe_name = L"\\\\.\\pipe\\relvane-read-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                 nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const std::vector<std::pair<std::filesystem::path, std::string>> refused = {
      {dir / "card.map", "it is not a regular file"},
      {dir.path(), "it is not a regular file"},
      {L"\\\\.\\NUL", "it is not a regular file"},
      {pipe_name, "it is not a regular file"},
  };
  for (const auto& [path, why] : refused) {
    auto read = read_regular_file(path, 100);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), why) << path;
  }
  CloseHandle(pipe);
  EXPECT_EQ(*read_regular_file(dir / "small", 100), "0123456789");
}

}  // namespace
}  // namespace relvane::platform

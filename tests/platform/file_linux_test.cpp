// Files on Linux: errno texts, modification times to the nanosecond, and
// the special files (pipes, devices) that must never be read as a map.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/test_support.h"

namespace relvane::platform {
namespace {

using relvane::test::TempDir;
using relvane::test::write_text;

TEST(OsErrorText, MessageThenCode) {
  EXPECT_EQ(os_error(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ((OsError{5, "Access is denied."}).text(), "Access is denied. (os error 5)");
}

TEST(File, CreateNewRefusesAnExistingName) {
  TempDir dir;
  auto first = File::create_new(dir / "card.img");
  ASSERT_TRUE(first) << first.error().text();
  auto second = File::create_new(dir / "card.img");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EEXIST);
  EXPECT_EQ(second.error().text(), "File exists (os error 17)");
}

TEST(File, LastWriteTimeIsSetToTheTick) {
  TempDir dir;
  auto file = File::create_new(dir / "photo.jpg");
  ASSERT_TRUE(file);
  // 2021-06-01T12:34:56.1234567Z
  const FileTime when = kUnixEpochAsFileTime + 1'622'550'896ULL * 10'000'000ULL + 1'234'567ULL;
  ASSERT_TRUE(file->set_last_write_time(when));
  file->close();
  struct stat info {};
  ASSERT_EQ(::stat((dir / "photo.jpg").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'622'550'896);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123'456'700);
}

// Files a user may name as a map or session file. Nothing but a regular file
// of a bounded size is read, and nothing waits: a pipe with no writer would
// block a plain open for ever.
TEST(ReadRegularFile, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  write_text(dir / "small", "0123456789");
  write_text(dir / "large", std::string(100'001, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    const char* error;  // nullptr: read
  };
  const std::vector<Case> cases = {
      {dir / "small", nullptr},
      {dir / "large", "it is larger than 97.7 KB"},
      {"/dev/zero", "it is not a regular file"},
      {dir / "fifo", "it is not a regular file"},
      {dir.path(), "it is not a regular file"},
      {dir / "none", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto read = read_regular_file(c.path, 100'000);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.path << ": " << read.error();
      EXPECT_EQ(*read, "0123456789");
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), c.error) << c.path;
    }
  }
}

TEST(Files, SystemErrorCodes) {
  TempDir dir;
  write_text(dir / "card.map", "old");
  std::filesystem::create_directory(dir / "card.map.tmp");
  EXPECT_EQ(replace_file(dir / "card.map", dir / "card.map.tmp", "new").error().code, EISDIR);
  EXPECT_EQ(read_file(dir / "none").error().code, ENOENT);
}

}  // namespace
}  // namespace relvane::platform

// Files, folders, the folder lock, the clock and SHA-256 as every platform
// has them; the system's own error codes and special files are tested in
// file_linux_test.cpp and file_win32_test.cpp.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "support/test_support.h"
#include "util/text.h"

namespace relvane::platform {
namespace {

using relvane::test::read_text;
using relvane::test::TempDir;
using relvane::test::write_text;

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(File, PositionedReadsAndWritesWithLength) {
  TempDir dir;
  auto file = File::create_new(dir / "image");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->set_length(10'000));
  EXPECT_EQ(*file->length(), 10'000u);
  ASSERT_TRUE(file->write_at(4'096, bytes_of("rescued")));
  ASSERT_TRUE(file->write_at(9'998, bytes_of("xyz")));  // grows the file
  EXPECT_EQ(*file->length(), 10'001u);
  ASSERT_TRUE(file->flush());

  std::vector<std::byte> buffer(16);
  auto n = file->read_at(4'090, buffer);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 16u);
  EXPECT_EQ(std::memcmp(buffer.data(), "\0\0\0\0\0\0rescued\0\0\0", 16), 0);  // unwritten bytes read as zeros
  EXPECT_EQ(*file->read_at(10'001, buffer), 0u);                          // at the end
  EXPECT_EQ(*file->read_at(9'999, buffer), 2u);

  ASSERT_TRUE(file->set_length(5));
  EXPECT_EQ(*file_length(dir / "image"), 5u);
  file->close();
  EXPECT_FALSE(file->is_open());

  auto reader = File::open_read(dir / "image");
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->write_at(0, bytes_of("no")));  // opened for reading only
  EXPECT_FALSE(File::open_read(dir / "missing"));
}

TEST(ReplaceFile, ReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_text(dir / "card.map", "old");
  ASSERT_TRUE(replace_file(dir / "card.map", dir / "card.map.tmp", "new contents"));
  EXPECT_EQ(read_text(dir / "card.map"), "new contents");
  EXPECT_FALSE(std::filesystem::exists(dir / "card.map.tmp"));

  // A temporary file left over by an earlier failed rename is overwritten.
  write_text(dir / "card.map.tmp", "a much longer leftover from before");
  ASSERT_TRUE(replace_file(dir / "card.map", dir / "card.map.tmp", "short"));
  EXPECT_EQ(read_text(dir / "card.map"), "short");

  // A new file works too.
  ASSERT_TRUE(replace_file(dir / "fresh", dir / "fresh.tmp", ""));
  EXPECT_EQ(*file_length(dir / "fresh"), 0u);
}

TEST(ReplaceFile, OldFileStaysWhenTheTemporaryCannotBeWritten) {
  TempDir dir;
  write_text(dir / "card.map", "old");
  std::filesystem::create_directory(dir / "card.map.tmp");
  auto status = replace_file(dir / "card.map", dir / "card.map.tmp", "new");
  ASSERT_FALSE(status);
  EXPECT_EQ(read_text(dir / "card.map"), "old");

  auto missing_folder = replace_file(dir / "card.map", dir / "nowhere" / "card.map.tmp", "new");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(read_text(dir / "card.map"), "old");
}

TEST(Files, ReadLengthFoldersAndReadOnly) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_folders(deep));
  ASSERT_TRUE(create_folders(deep));  // an existing folder is fine
  write_text(deep / "f", std::string(70'000, 'z'));
  EXPECT_EQ(*read_file(deep / "f"), std::string(70'000, 'z'));
  EXPECT_EQ(*file_length(deep / "f"), 70'000u);
  EXPECT_FALSE(file_length(deep));  // a folder is not a file
  EXPECT_FALSE(create_folders(deep / "f" / "below"));
  EXPECT_FALSE(read_file(dir / "none"));

  ASSERT_TRUE(set_read_only(deep / "f"));
  using std::filesystem::perms;
  const perms mode = std::filesystem::status(deep / "f").permissions();
  EXPECT_EQ(mode & (perms::owner_write | perms::group_write | perms::others_write), perms::none);
  EXPECT_NE(mode & perms::owner_read, perms::none);
  EXPECT_EQ(*read_file(deep / "f"), std::string(70'000, 'z'));
}

TEST(FolderLock, SecondLockIsRefusedUntilTheFirstIsReleased) {
  TempDir dir;
  auto first = FolderLock::try_lock(dir.path());
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_TRUE((*first)->held());
  // Another open of the folder, as another process would make.
  auto second = FolderLock::try_lock(dir.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  FolderLock moved = std::move(**first);
  EXPECT_FALSE((*first)->held());
  EXPECT_FALSE(*FolderLock::try_lock(dir.path()));
  moved.release();
  auto third = FolderLock::try_lock(dir.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);

  EXPECT_FALSE(FolderLock::try_lock(dir / "none"));
}

TEST(Clock, PreciseSystemTimeIsNow) {
  const FileTime now = precise_system_time();
  const auto unix_now = static_cast<FileTime>(std::time(nullptr));
  const FileTime seconds = (now - kUnixEpochAsFileTime) / 10'000'000;
  EXPECT_LE(seconds > unix_now ? seconds - unix_now : unix_now - seconds, 2u);
}

TEST(Sha256, KnownDigests) {
  auto digest_of = [](const std::string& text, std::size_t piece) {
    Sha256 hasher;
    for (std::size_t at = 0; at < text.size(); at += piece)
      hasher.update(bytes_of(text.substr(at, piece)));
    return hex_lower(hasher.finish());
  };
  EXPECT_EQ(digest_of("", 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of("abc", 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1'000'000, 'a');
  EXPECT_EQ(digest_of(million, 65'536), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace relvane::platform

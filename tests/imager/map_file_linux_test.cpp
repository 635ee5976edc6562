// Map files that are not files: a pipe, a device, a huge sparse file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "imager/rescue_map.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::run_shell;
using test::shell_quote;
using test::TempDir;
using test::write_text;

// Files that cannot be read as a map name the file and say why, without
// waiting on a pipe or reading a device or a huge file.
TEST(MapFileReader, UnreadableFilesNameTheFile) {
  TempDir dir;
  write_text(dir / "latin1.map", "0x0 ? 1\n0 1 +\n\xff\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.map").c_str(), 0600), 0);
  // Sparse: larger than any map, without using the disk.
  ASSERT_EQ(run_shell("truncate -s 257M " + shell_quote((dir / "huge.map").string())).exit_status, 0);
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dir / "none.map", "No such file or directory (os error 2)"},
      {dir / "latin1.map", "the text is not valid UTF-8"},
      {"/dev/zero", "it is not a regular file"},
      {dir / "fifo.map", "it is not a regular file"},
      {dir.path(), "it is not a regular file"},
      {dir / "huge.map", "it is larger than 256 MB"},
  };
  for (const auto& [path, why] : cases) {
    auto map = read_map_file(path);
    ASSERT_FALSE(map) << path;
    EXPECT_EQ(map.error(), "cannot read map file " + path.string() + ": " + why);
  }
}

}  // namespace
}  // namespace relvane

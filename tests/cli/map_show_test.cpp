#include <gtest/gtest.h>

#include "imager/rescue_map.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::run_cli;
using test::TempDir;
using test::write_text;

TEST(MapShow, FiveLinesOfPlainNumbers) {
  TempDir dir;
  RescueMap map = RescueMap::new_blank(0x1'0000'0000ULL);
  map.mark(0, 0x100000, BlockStatus::Rescued);
  map.mark(0x200000, 0x100000, BlockStatus::Rescued);
  map.mark(0x100000, 0x200, BlockStatus::Unreadable);
  map.mark(0x100200, 0x400, BlockStatus::FailedOnce);
  ASSERT_TRUE(write_map_file(map, dir / "card.map", 0, '?', 1));
  const auto result = run_cli({"map", "show", (dir / "card.map").string()});
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.output,
            "Rescued: 2097152 bytes in 2 areas\n"
            "Not read yet: 4292868608 bytes in 2 areas\n"
            "Failed once, not yet re-read: 1024 bytes in 1 area\n"
            "Unreadable: 512 bytes in 1 area\n"
            "Total: 4294967296 bytes\n");
}

TEST(MapShow, TheSampleOfTheReadme) {
  const auto result = run_cli({"map", "show", (test::source_dir() / "docs" / "samples" / "interrupted.map").string()});
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.output,
            "Rescued: 9437184 bytes in 2 areas\n"
            "Not read yet: 6291456 bytes in 1 area\n"
            "Failed once, not yet re-read: 1044480 bytes in 1 area\n"
            "Unreadable: 4096 bytes in 1 area\n"
            "Total: 16777216 bytes\n");
}

TEST(MapShow, UnreadableMapFileExitsWithTwo) {
  TempDir dir;
  write_text(dir / "bad.map", "0 ? 1\n0x10 0x10 +\n");
  for (const auto& [path, message] :
       std::vector<std::pair<std::string, std::string>>{
           {(dir / "bad.map").string(), "map file regions are not contiguous\n"},
           {(dir / "none.map").string(),
            "cannot read map file " + (dir / "none.map").string() + ": No such file or directory (os error 2)\n"},
           {"/dev/zero", "cannot read map file /dev/zero: it is not a regular file\n"}}) {
    const auto result = run_cli({"map", "show", path});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, message);
  }
}

// A map of millions of areas read with little memory left: the command says
// so and exits with its error status instead of aborting.
TEST(MapShow, RunningOutOfMemoryIsAnErrorWithASentence) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  TempDir dir;
  const std::string map = (dir / "huge.map").string();
  ASSERT_EQ(test::run_shell("awk 'BEGIN { print \"0 ? 1\"; for (i = 0; i < 2000000; i++) "
                            "printf \"0x%X 0x200 %s\\n\", i * 512, (i % 2 ? \"+\" : \"-\") }' > " +
                            test::shell_quote(map))
                .exit_status,
            0);
  const auto result =
      test::run_shell("ulimit -v 120000; " + test::shell_quote(test::cli_path().string()) + " map show " +
                      test::shell_quote(map));
  EXPECT_EQ(result.exit_status, 2) << result.output << result.errors;
  EXPECT_EQ(result.errors, "Relvane ran out of memory and stopped. Nothing was written to the card.\n");
}

}  // namespace
}  // namespace relvane

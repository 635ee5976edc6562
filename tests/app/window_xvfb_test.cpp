// The real window: `relvane --demo` on a private Xvfb display, driven with
// mouse clicks from the Card step to a finished simulated imaging run, and
// closed as a window manager would close it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"

namespace relvane::app {
namespace {

TEST(Window, DemoRunsFromCardToImageOutcomeAndClosesCleanly) {
#if defined(RELVANE_APP) && defined(RELVANE_CLOSE_WINDOW)
  relvane::test::TempDir dir;
  const auto result = relvane::test::run_shell(
      relvane::test::shell_quote((relvane::test::source_dir() / "tests/app/window_under_xvfb.sh").string()) + " " +
      relvane::test::shell_quote(RELVANE_APP) + " " + relvane::test::shell_quote(RELVANE_CLOSE_WINDOW) + " " +
      relvane::test::shell_quote(dir.path().string()));
  if (result.exit_status == 77) GTEST_SKIP() << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("OK"), std::string::npos) << result.output;
#else
  GTEST_SKIP() << "built without X11";
#endif
}

// A read that stalls: the Image step says so while the window goes on
// drawing, then the run finishes by itself.
TEST(Window, AStallIsShownWhileTheWindowStaysResponsive) {
#if defined(RELVANE_APP)
  relvane::test::TempDir dir;
  const auto result = relvane::test::run_shell(
      relvane::test::shell_quote((relvane::test::source_dir() / "tests/app/window_stall_under_xvfb.sh").string()) +
      " " + relvane::test::shell_quote(RELVANE_APP) + " " + relvane::test::shell_quote(dir.path().string()));
  if (result.exit_status == 77) GTEST_SKIP() << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("OK"), std::string::npos) << result.output;
#else
  GTEST_SKIP() << "built without X11";
#endif
}

TEST(Window, TheDemoRescueByKeyboardAlone) {
#if defined(RELVANE_APP) && defined(RELVANE_CLOSE_WINDOW)
  relvane::test::TempDir dir;
  const auto result = relvane::test::run_shell(
      relvane::test::shell_quote((relvane::test::source_dir() / "tests/app/window_keyboard_under_xvfb.sh").string()) +
      " " + relvane::test::shell_quote(RELVANE_APP) + " " + relvane::test::shell_quote(RELVANE_CLOSE_WINDOW) + " " +
      relvane::test::shell_quote(dir.path().string()));
  if (result.exit_status == 77) GTEST_SKIP() << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("OK"), std::string::npos) << result.output;
#else
  GTEST_SKIP() << "built without X11";
#endif
}

// The Windows program under Wine: its window opens, draws, and closes with
// status 0 on WM_CLOSE. Runs where the Windows cross build has been made
// (RELVANE_WINDOWS_APP, or build/mingw of this tree); tools/test.sh mingw
// runs the same script in CI.
TEST(Window, WindowsProgramUnderWineOpensDrawsAndCloses) {
  const char* given = std::getenv("RELVANE_WINDOWS_APP");
  const std::filesystem::path exe = given != nullptr && *given != '\0'
                                        ? std::filesystem::path(given)
                                        : relvane::test::source_dir() / "build/mingw/src/app/relvane.exe";
  if (!std::filesystem::is_regular_file(exe)) GTEST_SKIP() << exe.string() << " is not built";
  relvane::test::TempDir dir;
  const auto result = relvane::test::run_shell(
      relvane::test::shell_quote((relvane::test::source_dir() / "tests/app/window_under_wine.sh").string()) + " " +
      relvane::test::shell_quote(exe.string()) + " " + relvane::test::shell_quote(dir.path().string()));
  if (result.exit_status == 77) GTEST_SKIP() << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("OK"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace relvane::app

// The real window: `relvane --demo` on a private Xvfb display, driven with
// mouse clicks from the Card step to a finished simulated imaging run, and
// closed as a window manager would close it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace relvane::app

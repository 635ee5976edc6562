// The shell services on Linux, with stand-ins for pkexec and xdg-open put
// first on PATH: what they receive and how their answers are read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "device/drives.h"
#include "support/test_support.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;

class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void tool(const std::string& name, const std::string& body) {
    test::write_text(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }

  test::TempDir bin;
  test::TempDir out;

 private:
  std::string old_path_;
};

TEST_F(FakeTools, OpenWithShellPassesTheTargetAsOneWordToXdgOpen) {
  const fs::path record = out / "args";
  tool("xdg-open", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + test::shell_quote(record.string()));
  const std::string target = "/tmp/My Photos/it's $(touch pwned); x";
  open_with_shell(target);
  for (int i = 0; i < 200 && test::read_text(record).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_text(record), "[" + target + "]\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(FakeTools, DeclinedElevationGivesTheSentence) {
  tool("pkexec", "exit 126");
  auto r = restart_as_administrator(fs::path("/tmp/rescue/card.relvane.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Administrator approval was not given.");
}

TEST_F(FakeTools, ApprovedElevationPassesTheReopenPathAndReturnsOnceTheProgramRuns) {
  const fs::path record = out / "args";
  // Records what pkexec was given, then turns into another program the way
  // pkexec does after approval.
  tool("pkexec", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + test::shell_quote(record.string()) +
                     "\nsleep 0.3\nexec sleep 2");
  auto started = std::chrono::steady_clock::now();
  auto r = restart_as_administrator(fs::path("/tmp/My rescue/card.relvane.json"));
  EXPECT_TRUE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  const std::string args = test::read_text(record);
  EXPECT_EQ(args.substr(0, 15), "[/usr/bin/env]\n");
  EXPECT_NE(args.find("[" + fs::read_symlink("/proc/self/exe").string() + "]\n[/tmp/My rescue/card.relvane.json]\n"),
            std::string::npos)
      << args;
}

}  // namespace
}  // namespace relvane

// The shell services on Linux, with stand-ins for pkexec and xdg-open put
// first on PATH: what they receive and how their answers are read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The parent of a process, from /proc.
pid_t parent_of(pid_t pid) {
  const std::string stat = test::read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent);
  return parent;
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 300 && test::read_text(file).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return static_cast<pid_t>(std::atoi(test::read_text(file).c_str()));
}

// The program opened runs on its own: no thread of ours waits for it, and
// it is not our child, so it can never be left unreaped.
TEST_F(FakeTools, OpenWithShellLeavesNoThreadAndNoChildBehind) {
  const fs::path pid_file = out / "pid";
  tool("xdg-open", "echo $$ > " + test::shell_quote(pid_file.string()) + "\nexec sleep 1");
  const std::size_t threads = thread_count();
  open_with_shell("/tmp/saved");
  const pid_t opened = read_pid(pid_file);
  ASSERT_GT(opened, 0);
  EXPECT_EQ(thread_count(), threads);
  EXPECT_NE(parent_of(opened), ::getpid());
}

TEST_F(FakeTools, ApprovedElevationLeavesNoThreadBehind) {
  const fs::path pid_file = out / "pid";
  tool("pkexec", "echo $$ > " + test::shell_quote(pid_file.string()) + "\nsleep 0.2\nexec sleep 2");
  const std::size_t threads = thread_count();
  ASSERT_TRUE(restart_as_administrator(std::nullopt).has_value());
  EXPECT_EQ(thread_count(), threads);
  const pid_t copy = read_pid(pid_file);
  ASSERT_GT(copy, 0);
  ::kill(copy, SIGTERM);
  ::waitpid(copy, nullptr, 0);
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

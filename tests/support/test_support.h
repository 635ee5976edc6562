// Helpers for tests: a temporary folder per test, running a shell command or
// the command-line front end and capturing its output, and the optional
// shared corpus beside the project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace relvane::test {

// A fresh folder, removed (with anything read-only in it) when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string output;    // standard output
  std::string errors;    // standard error
};

// Runs a command through /bin/sh, capturing standard output and error.
CommandResult run_shell(const std::string& command);
// Runs relvane-cli with the arguments (each passed as one word).
CommandResult run_cli(const std::vector<std::string>& args);
// Quotes one word for /bin/sh, a path as the shell names it.
std::string shell_quote(const std::string& word);
// A path as the shell names it: the path itself on Linux; under Wine, a
// Windows path (C:\..., Z:\...) becomes the Linux path it stands for.
std::string shell_path(const std::string& word);

// True when the program is on PATH.
bool have_program(const std::string& name);
// Why a test that needs the program cannot run here; empty when it can.
std::string missing_program(const std::string& name);
// True when the tests run with the rights to attach loop devices and mount.
bool running_as_root();
// True when FUSE mounts (mount.exfat-fuse) can be made.
bool have_fuse();
// The SHA-256 of a file in lower-case hex: sha256sum's on Linux, the
// program's own (checked against the FIPS 180 examples) on Windows.
std::string sha256_of_file(const std::filesystem::path& path);

// The system's error text ("{message} (os error {code})") for creating a
// file where a folder of that name is in the way.
std::string folder_in_the_way_error();

// True in a Windows program running under Wine, whose files live in Linux
// folders: names end at 255 UTF-8 bytes and paths at 4,095 bytes there.
bool under_wine();

// Makes a named pipe at path; false where the test build cannot.
bool make_fifo(const std::filesystem::path& path);

// The computer's time zone for one test, named by a POSIX TZ rule, and the
// old one back afterwards. Linux sets TZ. A Windows process cannot change
// its zone: there it is the zone Wine was started in, and skip_reason()
// says when that is another one (tools/wine_tests.py runs such tests again
// with TZ set to the rule, which Wine takes for the Windows zone).
class TimeZoneForTest {
 public:
  explicit TimeZoneForTest(const std::string& posix_rule);
  ~TimeZoneForTest();
  TimeZoneForTest(const TimeZoneForTest&) = delete;
  TimeZoneForTest& operator=(const TimeZoneForTest&) = delete;
  // Empty when the zone is in effect.
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  std::string old_;
  bool had_old_ = false;
  std::string skip_reason_;
};

std::filesystem::path source_dir();
// The shared corpus folder, or empty when it is absent.
std::filesystem::path corpus_dir();
std::filesystem::path cli_path();

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
std::vector<std::byte> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes);

// n pseudo-random bytes, the same for the same seed.
std::vector<std::byte> random_bytes(std::size_t n, unsigned seed);

}  // namespace relvane::test

// Skips the current test with a message when a program is missing.
#define RELVANE_REQUIRE_PROGRAM(name)                                         \
  do {                                                                        \
    if (const std::string why = ::relvane::test::missing_program(name); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Skips a test of what only Linux does (its error texts, pipes, devices) in
// the Windows test build, saying why.
#ifdef _WIN32
#define RELVANE_LINUX_ONLY(why) GTEST_SKIP() << "tests Linux behaviour: " << why
#else
#define RELVANE_LINUX_ONLY(why) static_cast<void>(why)
#endif

// Runs the rest of the test in the time zone of the POSIX TZ rule, or skips.
#define RELVANE_IN_TIME_ZONE(rule)                                          \
  const ::relvane::test::TimeZoneForTest relvane_time_zone_(rule);         \
  if (!relvane_time_zone_.skip_reason().empty()) GTEST_SKIP() << relvane_time_zone_.skip_reason()

// Running shell commands and programs for the tests on Linux.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/os_error.h"
#include "support/test_support.h"

namespace relvane::test {

std::string shell_path(const std::string& word) { return word; }

CommandResult run_shell(const std::string& command) {
  TempDir scratch;
  const std::string out = (scratch.path() / "out").string();
  const std::string err = (scratch.path() / "err").string();
  const std::string full = "(" + command + ") >" + shell_quote(out) + " 2>" + shell_quote(err) + " </dev/null";
  int status = std::system(full.c_str());
  CommandResult result;
  if (status != -1 && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.output = read_text(out);
  result.errors = read_text(err);
  return result;
}

CommandResult run_cli(const std::vector<std::string>& args) {
  std::string command = shell_quote(cli_path().string());
  for (const auto& a : args) command += " " + shell_quote(a);
  return run_shell(command);
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + shell_quote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string missing_program(const std::string& name) {
  return have_program(name) ? std::string() : name + " is not installed";
}

std::string sha256_of_file(const std::filesystem::path& path) {
  return run_shell("sha256sum " + shell_quote(path.string())).output.substr(0, 64);
}

std::string folder_in_the_way_error() { return platform::os_error(EISDIR).text(); }

bool under_wine() { return false; }

bool running_as_root() { return geteuid() == 0; }

bool have_fuse() { return std::filesystem::exists("/dev/fuse"); }

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

TimeZoneForTest::TimeZoneForTest(const std::string& posix_rule) {
  if (const char* old = std::getenv("TZ")) {
    old_ = old;
    had_old_ = true;
  }
  ::setenv("TZ", posix_rule.c_str(), 1);
  ::tzset();
}

TimeZoneForTest::~TimeZoneForTest() {
  if (had_old_)
    ::setenv("TZ", old_.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace relvane::test

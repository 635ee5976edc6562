// Rights and shell services on Linux: root (or read access to disks) stands
// for administrator rights, pkexec for the elevated restart, xdg-open for
// opening things with their default program. Programs are started directly,
// never through a shell, so no path is ever interpreted as a command.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/drives.h"
#include "device/linux/linux_system.h"
#include "platform/os_error.h"

extern char** environ;

namespace relvane {

namespace {

namespace fs = std::filesystem;

// Starts argv[0] from PATH with the current environment; the pid or -1.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The program `name` as found on PATH; nothing when it is not there.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Starts `program` with `args` so that it belongs to the system, not to
// this process: a child starts it and ends at once, and only that child is
// waited for (briefly). The system reaps the program when it ends, so no
// thread of ours waits for it and no finished child is left behind.
void start_on_its_own(const std::string& program, const std::vector<std::string>& args) {
  // Everything the child needs is made before it exists: after fork it
  // only starts the program and ends.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    if (::fork() == 0) {
      ::execve(program.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    ::_exit(0);
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The process's command name; readable even for a process that now runs as
// root, unlike its executable link.
std::string command_name_of(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

bool is_admin() {
  if (::geteuid() == 0) return true;
  // Members of the group that owns the disks may read them too.
  auto system = linux_backend::system_from_environment();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(system.sysfs_root / "block", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) continue;
    fs::path node = system.dev_root / name;
    if (::faccessat(AT_FDCWD, node.c_str(), R_OK, AT_EACCESS) == 0) return true;
  }
  return false;
}

void open_with_shell(const std::string& target) {
  const auto program = find_program("xdg-open");
  if (!program) return;
  start_on_its_own(*program, {*program, target});
}

Result<void> restart_as_administrator(const std::optional<fs::path>& reopen_path) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Unexpected(platform::os_error(ec.value()).text());

  // pkexec starts the program with a clean environment; pass on what a
  // window needs to appear on the user's display.
  std::vector<std::string> args = {"pkexec", "/usr/bin/env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "RELVANE_THEME"})
    if (const char* value = std::getenv(name)) args.push_back(std::string(name) + "=" + value);
  args.push_back(self.string());
  // One argument, as it is: no shell reads it, so it needs no quotes.
  if (reopen_path) args.push_back(reopen_path->string());

  pid_t pid = spawn(args);
  if (pid <= 0) return Unexpected(std::string(kApprovalNotGivenMessage));
  const std::string pkexec = command_name_of(pid);
  // pkexec asks for approval and then becomes the program itself. Until it
  // does, it either ends (declined, or the start failed) or is still asking.
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return Unexpected(std::string(kApprovalNotGivenMessage));
    }
    if (ended < 0) return Unexpected(std::string(kApprovalNotGivenMessage));
    std::string now = command_name_of(pid);
    if (!now.empty() && now != pkexec) {
      // The elevated copy runs on; this one closes at once, after which
      // the system reaps the copy. Nothing waits for it here.
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace relvane

// Rights and shell services on Linux: root (or read access to disks) stands
// for administrator rights, pkexec for the elevated restart, xdg-open for
// opening things with their default program. Programs are started directly,
// never through a shell, so no path is ever interpreted as a command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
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
  pid_t pid = spawn({"xdg-open", target});
  if (pid <= 0) return;
  // Reap it when it ends, without holding the caller.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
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
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace relvane

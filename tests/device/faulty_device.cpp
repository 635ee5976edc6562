#include "faulty_device.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace relvane::test {

namespace fs = std::filesystem;

namespace {

bool wait_for(const std::function<bool()>& condition, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string FaultyDevice::skip_reason() {
#ifndef RELVANE_FAULTY_FUSE
  return "faulty_fuse was not built (libfuse3-dev missing)";
#else
  if (::geteuid() != 0) return "loop devices need root";
  if (!fs::exists("/dev/fuse")) return "/dev/fuse is missing";
  if (!fs::exists("/dev/loop-control")) return "loop devices are missing";
  if (!have_program("fusermount3")) return "fusermount3 is not installed";
  if (!have_program("losetup")) return "losetup is not installed";
  return {};
#endif
}

FaultyDevice::FaultyDevice(const FaultyDeviceOptions& options) {
#ifdef RELVANE_FAULTY_FUSE
  std::mt19937_64 rng(options.sectors * 7919 + 17);
  source_.resize(options.sectors * 512);
  for (auto& b : source_) b = static_cast<std::byte>(rng() & 0xFF);
  write_bytes(dir_ / "source.img", source_);
  fs::create_directory(dir_ / "mnt");

  std::vector<std::string> args = {RELVANE_FAULTY_FUSE, "--image", (dir_ / "source.img").string(), "--mount",
                                   (dir_ / "mnt").string()};
  for (auto [first, last] : options.bad) {
    args.push_back("--bad");
    args.push_back(std::to_string(first) + "-" + std::to_string(last));
  }
  if (options.hang_sector) {
    args.insert(args.end(),
                {"--hang", std::to_string(*options.hang_sector), "--hang-flag", (dir_ / "hanging").string()});
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  fuse_pid_ = pid;
  const fs::path card = dir_ / "mnt" / "card";
  if (!wait_for(
          [&] {
            std::error_code ec;
            return fs::file_size(card, ec) == source_.size();
          },
          10)) {
    error_ = "faulty_fuse did not come up";
    return;
  }
  auto attach = run_shell("losetup -f --show -r --direct-io=on " + shell_quote(card.string()));
  if (attach.exit_status != 0) {
    error_ = "losetup failed: " + attach.errors;
    return;
  }
  device_ = trim(attach.output);
#endif
}

FaultyDevice::~FaultyDevice() {
  release();
  // The loop device goes first, then the file system under it.
  if (!device_.empty()) {
    for (int i = 0; i < 50 && run_shell("losetup -d " + shell_quote(device_)).exit_status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fuse_pid_ > 0) {
    for (int i = 0; i < 50 && run_shell("fusermount3 -u " + shell_quote((dir_ / "mnt").string())).exit_status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    ::waitpid(fuse_pid_, &status, 0);
  }
}

bool FaultyDevice::wait_until_hanging(double seconds) const {
  return wait_for([&] { return fs::exists(dir_ / "hanging"); }, seconds);
}

void FaultyDevice::release() const {
  if (fuse_pid_ > 0) ::kill(fuse_pid_, SIGUSR1);
}

}  // namespace relvane::test

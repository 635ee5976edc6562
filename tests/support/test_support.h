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
// Quotes one word for /bin/sh.
std::string shell_quote(const std::string& word);

// True when the program is on PATH.
bool have_program(const std::string& name);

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
    if (!::relvane::test::have_program(name)) GTEST_SKIP() << name " is not installed"; \
  } while (0)

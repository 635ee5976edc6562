// The Windows build of relvane-cli under Wine against the Linux build, on
// the same inputs: map totals, recovered files (with names Windows refuses)
// and the map file of a simulated rescue must come out the same.
//
// tools/wine_tests.py runs these with RELVANE_WINE (wine64),
// RELVANE_WINDOWS_CLI (relvane-cli.exe) and WINEPREFIX set; elsewhere they
// skip. Wine maps drive Z: to the Linux root, so a Linux path p is
// "Z:" + p with backslashes for the Windows program, and drive C: to the
// prefix's drive_c; what the program writes is read back here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "imager/rescue_map.h"
#include "support/test_support.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::shell_quote;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

#define RELVANE_REQUIRE_WINE()                                                                      \
  do {                                                                                              \
    if (env("RELVANE_WINE").empty() || env("WINEPREFIX").empty() ||                                 \
        !fs::is_regular_file(env("RELVANE_WINDOWS_CLI")))                                           \
      GTEST_SKIP() << "needs wine64 and relvane-cli.exe (tools/wine_tests.py sets RELVANE_WINE and " \
                      "RELVANE_WINDOWS_CLI)";                                                       \
  } while (0)

// A Linux path as the Windows program names it.
std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Windows console output ends its lines with CR LF.
std::string without_cr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

test::CommandResult run_windows_cli(const std::vector<std::string>& args) {
  std::string command = shell_quote(env("RELVANE_WINE")) + " " + shell_quote(env("RELVANE_WINDOWS_CLI"));
  for (const auto& a : args) command += " " + shell_quote(a);
  auto result = run_shell(command);
  result.output = without_cr(result.output);
  result.errors = without_cr(result.errors);
  return result;
}

std::string sha256_of(const fs::path& path) {
  return run_shell("sha256sum " + shell_quote(path.string())).output.substr(0, 64);
}

// Every file below folder: its path relative to folder, and its SHA-256.
std::map<std::string, std::string> files_below(const fs::path& folder, const std::string& except_prefix) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with(except_prefix))
      files[fs::relative(entry.path(), folder).string()] = sha256_of(entry.path());
  return files;
}

fs::path only_file_starting(const fs::path& folder, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) return entry.path();
  return {};
}

TEST(WindowsCli, MapShowGivesTheLinuxTotalsForDdrescueMaps) {
  RELVANE_REQUIRE_WINE();
  const auto corpus = test::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not present";
  int maps = 0;
  for (const auto& entry : fs::directory_iterator(corpus / "ddrescue-testsuite")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("mapfile") || name.find('.') != std::string::npos) continue;
    SCOPED_TRACE(name);
    ++maps;
    const auto linux_run = test::run_cli({"map", "show", entry.path().string()});
    const auto windows_run = run_windows_cli({"map", "show", windows_path(entry.path())});
    EXPECT_EQ(windows_run.exit_status, linux_run.exit_status) << windows_run.errors;
    EXPECT_EQ(windows_run.output, linux_run.output);
    if (linux_run.exit_status == 0) {
      EXPECT_NE(linux_run.output.find("Total: "), std::string::npos);
    }
  }
  EXPECT_GE(maps, 8);
}

// A FAT32 card made by mkfs.fat and mtools with names Windows refuses or
// cannot take as they are: a device name, trailing dots, a leading space,
// 200 characters inside a folder of 120 (past MAX_PATH once saved), and a
// deleted file.
TEST(WindowsCli, RecoverSavesTheLinuxFilesUnderSanitisedNames) {
  RELVANE_REQUIRE_WINE();
  for (const char* program : {"mkfs.fat", "mcopy", "mmd", "mdel", "sha256sum"}) RELVANE_REQUIRE_PROGRAM(program);
  test::TempDir dir;
  const std::string long_folder(120, 'F');
  const std::string long_name = std::string(195, 'L') + ".jpeg";
  struct Source {
    std::string local;
    std::string on_card;
  };
  const std::vector<Source> sources = {
      {"a.bin", "con.txt"},
      {"b.bin", "report final..."},
      {"c.bin", " leading space.txt"},
      {"d.bin", long_folder + "/" + long_name},
      {"e.bin", "DCIM/100TEST/IMG_0001.JPG"},
      {"f.bin", "gone.dat"},
  };
  std::string script = "cd " + shell_quote(dir.path().string()) +
                       " && export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 && set -e && "
                       "mkfs.fat -F 32 -s 1 -n WINE -C card.img 40000 >/dev/null && "
                       "mmd -i card.img ::/DCIM ::/DCIM/100TEST " + shell_quote("::/" + long_folder);
  unsigned seed = 1;
  for (const Source& s : sources) {
    test::write_bytes(dir / s.local, test::random_bytes(3000 + 7919 * seed, seed));
    ++seed;
    script += " && mcopy -i card.img " + s.local + " " + shell_quote("::/" + s.on_card);
  }
  script += " && mdel -i card.img ::/gone.dat";
  const auto made = run_shell(script);
  ASSERT_EQ(made.exit_status, 0) << made.errors;

  const auto linux_run = test::run_cli({"recover", (dir / "card.img").string(), "--to", (dir / "linux").string()});
  ASSERT_EQ(linux_run.exit_status, 0) << linux_run.output << linux_run.errors;
  // Saved on drive C: (the prefix's drive_c): Wine answers the destination
  // checks' drive queries there, not on Z:.
  const std::string folder = dir.path().filename().string();
  const fs::path windows_out = fs::path(env("WINEPREFIX")) / "drive_c" / folder;
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{windows_out};
  const auto windows_run =
      run_windows_cli({"recover", windows_path(dir / "card.img"), "--to", "C:\\" + folder + "\\windows"});
  ASSERT_EQ(windows_run.exit_status, 0) << windows_run.output << windows_run.errors;

  const auto linux_files = files_below(dir / "linux", "Relvane report ");
  const auto windows_files = files_below(windows_out / "windows", "Relvane report ");
  EXPECT_EQ(windows_files, linux_files);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Existing files/_con.txt", "a.bin"},
      {"Existing files/report final", "b.bin"},
      {"Existing files/leading space.txt", "c.bin"},
      {"Existing files/" + long_folder + "/" + std::string(175, 'L') + ".jpeg", "d.bin"},
      {"Existing files/DCIM/100TEST/IMG_0001.JPG", "e.bin"},
  };
  for (const auto& [saved, local] : expected) {
    SCOPED_TRACE(saved);
    ASSERT_TRUE(windows_files.contains(saved));
    EXPECT_EQ(windows_files.at(saved), sha256_of(dir / local));
  }
  EXPECT_TRUE(std::any_of(windows_files.begin(), windows_files.end(), [&](const auto& file) {
    return file.first.starts_with("Deleted files/") && file.second == sha256_of(dir / "f.bin");
  })) << "the deleted file did not come back byte for byte";

  // The reports agree line for line, names, times (UTC) and checksums alike.
  const fs::path linux_report = only_file_starting(dir / "linux", "Relvane report ");
  const fs::path windows_report = only_file_starting(windows_out / "windows", "Relvane report ");
  ASSERT_FALSE(windows_report.empty());
  EXPECT_EQ(test::read_text(windows_report), test::read_text(linux_report));
}

TEST(WindowsCli, SimulatedImagingWritesTheLinuxMapFile) {
  RELVANE_REQUIRE_WINE();
  test::TempDir dir;
  constexpr std::uint64_t kMiB = 1'048'576;
  const std::uint64_t size = 3 * kMiB + 1000;  // ends in a partial sector
  test::write_bytes(dir / "card.bin", test::random_bytes(size, 5));
  RescueMap faults = RescueMap::new_blank(size);
  faults.mark(0, size, BlockStatus::Rescued);
  faults.mark(kMiB + 4096, 4096, BlockStatus::Unreadable);
  faults.mark(2 * kMiB + 512, 512, BlockStatus::Unreadable);
  faults.mark(3 * kMiB + 512, size - 3 * kMiB - 512, BlockStatus::Unreadable);
  test::write_text(dir / "faults.map", map_file_text(faults, 0, '+', 1));

  const auto linux_run = test::run_cli({"image", "--simulate", (dir / "card.bin").string(), "--faults",
                                        (dir / "faults.map").string(), "--into", (dir / "linux").string()});
  ASSERT_EQ(linux_run.exit_status, 0) << linux_run.output << linux_run.errors;
  const auto windows_run =
      run_windows_cli({"image", "--simulate", windows_path(dir / "card.bin"), "--faults",
                       windows_path(dir / "faults.map"), "--into", windows_path(dir / "windows")});
  ASSERT_EQ(windows_run.exit_status, 0) << windows_run.output << windows_run.errors;

  const fs::path linux_folder = only_file_starting(dir / "linux", "Relvane ");
  const fs::path windows_folder = only_file_starting(dir / "windows", "Relvane ");
  ASSERT_FALSE(windows_folder.empty());
  const std::string map_text = test::read_text(windows_folder / "card.map");
  EXPECT_EQ(map_text, test::read_text(linux_folder / "card.map"));
  EXPECT_EQ(map_text.find('\r'), std::string::npos) << "the map file has CR LF line ends";
  EXPECT_EQ(sha256_of(windows_folder / "card.img"), sha256_of(linux_folder / "card.img"));
  EXPECT_EQ(test::read_text(windows_folder / "card.relvane.json").find('\r'), std::string::npos);
  // Everything after the first line (the folder) matches: the totals and the checksum.
  EXPECT_EQ(windows_run.output.substr(windows_run.output.find('\n')),
            linux_run.output.substr(linux_run.output.find('\n')));
}

}  // namespace
}  // namespace relvane

// relvane-cli image on a real block device with real bad sectors: a loop
// device over faulty_fuse, imaged through the Linux card reader and
// compared with GNU ddrescue on the same device.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "faulty_device.h"

namespace relvane {
namespace {

using test::FaultyDevice;
using test::FaultyDeviceOptions;
namespace fs = std::filesystem;

struct MapArea {
  std::uint64_t pos;
  std::uint64_t size;
  char status;
};

// The block lines of a GNU ddrescue map file (the line after the comments
// is the current position; the block lines follow).
std::vector<MapArea> read_map(const fs::path& path) {
  std::vector<MapArea> areas;
  std::istringstream in(test::read_text(path));
  bool seen_position = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (!seen_position) {
      seen_position = true;
      continue;
    }
    std::istringstream fields(line);
    std::string pos, size, status;
    fields >> pos >> size >> status;
    areas.push_back({std::stoull(pos, nullptr, 0), std::stoull(size, nullptr, 0), status.at(0)});
  }
  return areas;
}

// The status of every 512-byte sector, from a map.
std::string sector_statuses(const std::vector<MapArea>& areas, std::uint64_t sectors) {
  std::string s(sectors, '?');
  for (const auto& a : areas)
    for (std::uint64_t i = a.pos / 512; i < (a.pos + a.size) / 512 && i < sectors; ++i) s[i] = a.status;
  return s;
}

std::string cli_with_loop_cards() {
  return "RELVANE_TEST_LOOP_AS_CARD=1 " + test::shell_quote(test::cli_path().string());
}

#define RELVANE_REQUIRE_FAULTY_DEVICE()                                       \
  do {                                                                        \
    std::string why = FaultyDevice::skip_reason();                            \
    if (!why.empty()) GTEST_SKIP() << "needs FUSE and loop devices: " << why; \
  } while (0)

TEST(ImageCommandOnLoop, MarksExactlyTheBadSectorsAndRescuesAtLeastWhatDdrescueDoes) {
  RELVANE_REQUIRE_FAULTY_DEVICE();
  RELVANE_REQUIRE_PROGRAM("ddrescue");
  constexpr std::uint64_t kSectors = 8192;  // 4 MiB
  FaultyDeviceOptions options;
  options.sectors = kSectors;
  options.bad = {{1000, 1003}, {2048, 2048}, {5000, 5015}, {8191, 8191}};
  FaultyDevice dev(options);
  ASSERT_FALSE(dev.device().empty()) << dev.error();

  auto cards = test::run_shell(cli_with_loop_cards() + " cards");
  ASSERT_EQ(cards.exit_status, 0) << cards.errors;
  EXPECT_NE(cards.output.find(dev.device()), std::string::npos) << cards.output;

  fs::create_directory(dev.folder() / "out");
  auto run = test::run_shell(cli_with_loop_cards() + " image " + test::shell_quote(dev.device()) + " --into " +
                             test::shell_quote((dev.folder() / "out").string()) + " --extra-attempts 1");
  ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
  const fs::path rescue = run.output.substr(0, run.output.find('\n'));
  ASSERT_TRUE(fs::exists(rescue / "card.map")) << run.output;

  std::string expected(kSectors, '+');
  for (auto [first, last] : options.bad)
    for (auto s = first; s <= last; ++s) expected[s] = '-';
  const std::string ours = sector_statuses(read_map(rescue / "card.map"), kSectors);
  EXPECT_EQ(ours, expected);

  const auto image = test::read_bytes(rescue / "card.img");
  ASSERT_EQ(image.size(), dev.source().size());
  for (std::uint64_t s = 0; s < kSectors; ++s) {
    if (expected[s] != '+') continue;
    ASSERT_EQ(std::memcmp(image.data() + s * 512, dev.source().data() + s * 512, 512), 0) << "sector " << s;
  }

  // GNU ddrescue with direct access and one retry, on the same device.
  const fs::path ddr = dev.folder() / "ddrescue";
  fs::create_directory(ddr);
  auto peer =
      test::run_shell("ddrescue -d -r1 -b512 " + test::shell_quote(dev.device()) + " " +
                      test::shell_quote((ddr / "img").string()) + " " + test::shell_quote((ddr / "map").string()));
  ASSERT_EQ(peer.exit_status, 0) << peer.errors;
  const std::string theirs = sector_statuses(read_map(ddr / "map"), kSectors);
  auto rescued = [](const std::string& s) { return std::count(s.begin(), s.end(), '+'); };
  EXPECT_GE(rescued(ours), rescued(theirs));
  EXPECT_EQ(ours, theirs);
}

TEST(ImageCommandOnLoop, RefusesFolderProblemsBeforeCreatingAnything) {
  RELVANE_REQUIRE_FAULTY_DEVICE();
  FaultyDeviceOptions options;
  options.sectors = 2048;
  FaultyDevice dev(options);
  ASSERT_FALSE(dev.device().empty()) << dev.error();
  fs::create_directory(dev.folder() / "out");

  // Not in the list without the test switch.
  auto unlisted = test::run_cli({"image", dev.device(), "--into", (dev.folder() / "out").string()});
  EXPECT_EQ(unlisted.exit_status, 2);
  EXPECT_NE(unlisted.errors.find("relvane-cli cards"), std::string::npos) << unlisted.errors;

  // A folder on a file system with no disk under it (this machine's /dev/shm
  // is tmpfs) cannot be judged, so nothing is created there.
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm)) {
    const fs::path target = shm / ("relvane-h3-" + std::to_string(::getpid()));
    auto refused = test::run_shell(cli_with_loop_cards() + " image " + test::shell_quote(dev.device()) + " --into " +
                                   test::shell_quote(target.string()));
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.errors.find("Relvane cannot tell which drive that folder is on, so it will not use it. "
                                  "Choose a folder on a local drive."),
              std::string::npos)
        << refused.errors;
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST(ImageCommandOnLoop, StopEndsAHangingReadWithinASecondAndSavesTheMap) {
  RELVANE_REQUIRE_FAULTY_DEVICE();
  FaultyDeviceOptions options;
  options.sectors = 8192;
  options.hang_sector = 3000;
  FaultyDevice dev(options);
  ASSERT_FALSE(dev.device().empty()) << dev.error();
  fs::create_directory(dev.folder() / "out");
  const fs::path out = dev.folder() / "stdout";

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RELVANE_TEST_LOOP_AS_CARD", "1", 1);
    // In a sanitizer build the leak check at exit stops every thread first,
    // which waits for the stuck one, and output is flushed only after it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    (void)f;
    std::string cli = test::cli_path().string();
    std::string into = (dev.folder() / "out").string();
    std::string device = dev.device();
    ::execl(cli.c_str(), cli.c_str(), "image", device.c_str(), "--into", into.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(dev.wait_until_hanging(20)) << test::read_text(out);

  const auto asked = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  bool stopped = false;
  while (std::chrono::steady_clock::now() - asked < std::chrono::seconds(2)) {
    if (test::read_text(out).find("Imaging stopped") != std::string::npos) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(stopped) << test::read_text(out);
  EXPECT_LT(took, std::chrono::seconds(1));

  // The map is on disk already, with the first megabyte rescued and the hung
  // block not marked bad.
  const std::string text = test::read_text(out);
  const fs::path rescue = text.substr(0, text.find('\n'));
  const std::string statuses = sector_statuses(read_map(rescue / "card.map"), 8192);
  EXPECT_EQ(statuses.substr(0, 2048), std::string(2048, '+'));
  EXPECT_EQ(statuses.find('-'), std::string::npos);

  dev.release();
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(WIFEXITED(status)) << "relvane-cli did not end after the hang was released";
  EXPECT_EQ(WEXITSTATUS(status), 3);  // Stopped

  // The same card continues the rescue to the end.
  auto resumed = test::run_shell(cli_with_loop_cards() + " image " + test::shell_quote(dev.device()) + " --continue " +
                                 test::shell_quote((rescue / "card.relvane.json").string()));
  EXPECT_EQ(resumed.exit_status, 0) << resumed.output << resumed.errors;
  EXPECT_EQ(sector_statuses(read_map(rescue / "card.map"), 8192), std::string(8192, '+'));
  EXPECT_EQ(test::read_bytes(rescue / "card.img"), dev.source());
}

}  // namespace
}  // namespace relvane

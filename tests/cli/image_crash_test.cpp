// Crash safety: relvane-cli image killed with SIGKILL at random moments and
// continued each time still ends with an image that equals the card on every
// rescued byte and a map that accounts for every byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "imager/rescue_map.h"
#include "imager/session.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::TempDir;

constexpr std::uint64_t MiB = 1'048'576;

// Starts relvane-cli with its standard output going to out_file.
pid_t spawn_cli(const std::vector<std::string>& args, const std::filesystem::path& out_file) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int null = open("/dev/null", O_RDWR);
  dup2(out, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  dup2(null, STDIN_FILENO);
  std::vector<std::string> words{test::cli_path().string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Kills the child after delay unless it has ended; its exit status, or -1
// when it was killed.
int kill_after(pid_t pid, std::chrono::milliseconds delay) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ImageCommandCrash, KilledAtRandomMomentsAndContinued) {
  TempDir dir;
  const std::uint64_t size = 2 * MiB + MiB / 2;
  std::mt19937 rng(std::random_device{}());
  std::vector<std::byte> source(size);
  for (auto& b : source) b = static_cast<std::byte>(rng() & 0xFF);
  test::write_bytes(dir / "card.bin", source);
  // Single bad sectors spread over the last, short block: phase 2 then reads
  // its 1024 sectors one by one, slowly, which is where most kills land.
  RescueMap faults = RescueMap::new_blank(size);
  faults.mark(0, size, BlockStatus::Rescued);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
  for (std::uint64_t pos = 2 * MiB + 3 * 512; pos < size; pos += 40 * 512) {
    faults.mark(pos, 512, BlockStatus::Unreadable);
    bad.emplace_back(pos, pos + 512);
  }
  test::write_text(dir / "faults.map", map_file_text(faults, 0, '+', 1));
  const std::vector<std::string> card{"--simulate", (dir / "card.bin").string(), "--faults",
                                      (dir / "faults.map").string(), "--delay-ms", "1", "--save-interval-ms", "150"};

  // The first run must get as far as creating the rescue folder.
  std::vector<std::string> first{"image", "--into", (dir / "rescues").string()};
  first.insert(first.end(), card.begin(), card.end());
  const pid_t pid = spawn_cli(first, dir / "out.txt");
  std::string folder;
  for (int i = 0; i < 2000 && folder.empty(); ++i) {
    const std::string out = test::read_text(dir / "out.txt");
    if (out.find('\n') != std::string::npos) folder = out.substr(0, out.find('\n'));
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(folder.empty());
  const std::filesystem::path session_file = std::filesystem::path(folder) / "card.relvane.json";
  int status = kill_after(pid, std::chrono::milliseconds(100 + rng() % 300));

  std::vector<std::string> again{"image", "--continue", session_file.string()};
  again.insert(again.end(), card.begin(), card.end());
  for (int kills = 1; kills < 6 && status != 0; ++kills) {
    auto rescue = open_existing(session_file);
    ASSERT_TRUE(rescue) << "after kill " << kills << ": " << rescue.error();
    if (rescue->session.completed) break;  // killed after the session was completed
    status = kill_after(spawn_cli(again, dir / "out.txt"), std::chrono::milliseconds(100 + rng() % 300));
  }
  if (status != 0 && !open_existing(session_file)->session.completed)
    status = kill_after(spawn_cli(again, dir / "out.txt"), std::chrono::seconds(60));

  auto rescue = open_existing(session_file);
  ASSERT_TRUE(rescue) << rescue.error();
  ASSERT_TRUE(rescue->session.completed) << "last exit status " << status;
  const RescueMap& map = rescue->map;
  EXPECT_EQ(map.total_size(), size);
  std::uint64_t end = 0;
  for (const MapEntry& e : map.entries()) {
    EXPECT_EQ(e.pos, end);
    end = e.pos + e.size;
  }
  EXPECT_EQ(end, size);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unreadable;
  for (const MapEntry& e : map.entries_with(BlockStatus::Unreadable)) unreadable.emplace_back(e.pos, e.pos + e.size);
  EXPECT_EQ(unreadable, bad);
  EXPECT_EQ(map.bytes_with(BlockStatus::Rescued), size - 512 * bad.size());

  const auto image = test::read_bytes(std::filesystem::path(folder) / "card.img");
  ASSERT_EQ(image.size(), size);
  for (const MapEntry& e : map.entries_with(BlockStatus::Rescued))
    ASSERT_TRUE(std::equal(image.begin() + e.pos, image.begin() + e.pos + e.size, source.begin() + e.pos))
        << "rescued area at " << e.pos << " differs from the card";
}

}  // namespace
}  // namespace relvane

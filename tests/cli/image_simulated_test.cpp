// relvane-cli image on simulated failing cards, as a user runs it.
#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>

#include "imager/rescue_map.h"
#include "imager/session.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::random_bytes;
using test::TempDir;

// Runs relvane-cli image on small card files of random bytes while options add the trouble: bad
// ranges, a card pulled at an offset, a read that hangs. The tests read the rescue folder from the
// first line of output, then compare the map, image and session there with the source bytes and
// the printed words. Several first make a partial rescue with --pull-at and then continue it. The
// exit statuses seen are 0 for a finished image, 1 for a refusal or error, 3 for an interrupt and
// 4 for a card that stopped responding. Each test has its own temporary folder.
constexpr std::uint64_t MiB = 1'048'576;

// Text without a newline comes back whole, because find then returns npos.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A GNU ddrescue map of a card of size bytes in which the ranges are bad.
std::string fault_map_text(std::uint64_t size, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bad) {
  // The whole card is marked good first and the bad ranges are laid over it; the other order would
  // wipe them out. Ranges exclude their end: {2 MiB + 512, 2 MiB + 1024} marks 512 bytes.
  RescueMap map = RescueMap::new_blank(size);
  map.mark(0, size, BlockStatus::Rescued);
  for (auto [start, end] : bad) map.mark(start, end - start, BlockStatus::Unreadable);
  return map_file_text(map, 0, '+', 1);
}

TEST(ImageCommand, CompleteRunOfACardWithBadSectors) {
  TempDir dir;
  // The 1000 bytes past 3 MiB are one full sector and a tail of 488 bytes.
  const std::uint64_t size = 3 * MiB + 1000;  // ends in a partial sector
  // Three shapes of damage: eight sectors in a row, one sector alone, and the partial sector at
  // the very end of the card.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> bad{
      {MiB + 4096, MiB + 8192}, {2 * MiB + 512, 2 * MiB + 1024}, {3 * MiB + 512, size}};
  const auto source = random_bytes(size, 3);
  test::write_bytes(dir / "card.bin", source);
  test::write_text(dir / "faults.map", fault_map_text(size, bad));

  const auto run = test::run_cli({"image", "--simulate", (dir / "card.bin").string(), "--faults",
                                  (dir / "faults.map").string(), "--into", (dir / "rescues").string()});
  ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
  const std::filesystem::path folder = first_line(run.output);
  // Checks that the first line really is a folder made under --into before the files in it are
  // opened.
  ASSERT_EQ(folder.parent_path(), dir / "rescues");

  auto rescue = open_existing(folder / "card.relvane.json");
  ASSERT_TRUE(rescue) << rescue.error();
  const RescueMap& map = rescue->map;
  EXPECT_EQ(map.total_size(), size);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unreadable;
  for (const MapEntry& e : map.entries_with(BlockStatus::Unreadable)) unreadable.emplace_back(e.pos, e.pos + e.size);
  // Exact equality asks for two things: no good sector next to a bad one is given up, and
  // neighbouring bad sectors are merged, so the 4096-byte range is one entry and not eight.
  EXPECT_EQ(unreadable, bad);
  // Nothing may be left in another state, such as not yet tried, once the run has finished.
  EXPECT_EQ(map.bytes_with(BlockStatus::Rescued) + map.bytes_with(BlockStatus::Unreadable), size);

  const auto image = test::read_bytes(folder / "card.img");
  // The image keeps the card's full length even though its last 488 bytes could not be read.
  ASSERT_EQ(image.size(), size);
  // Unreadable areas are left out of the comparison, since the image cannot hold the card's bytes
  // there.
  for (const MapEntry& e : map.entries_with(BlockStatus::Rescued))
    ASSERT_TRUE(std::equal(image.begin() + e.pos, image.begin() + e.pos + e.size, source.begin() + e.pos))
        << "rescued area at " << e.pos << " differs from the card";

  // The checksum is worked out by a separate program, so the session's value and the printed one
  // are both held against an outside result.
  const auto sha = test::run_shell("sha256sum " + test::shell_quote((folder / "card.img").string()));
  const std::string hex = sha.output.substr(0, 64);
  EXPECT_TRUE(rescue->session.completed);
  EXPECT_EQ(rescue->session.sha256, hex);
  // The lengths of the three bad ranges, 5096 bytes in all; the last counts 488 and not a full
  // 512.
  EXPECT_EQ(rescue->session.unreadable_bytes, 4096u + 512u + 488u);
  EXPECT_NE(run.output.find("SHA-256  " + hex), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("could not be read after every attempt"), std::string::npos) << run.output;
  struct stat st {};
  ASSERT_EQ(stat((folder / "card.img").c_str(), &st), 0);
  // 0222 covers the write bits of owner, group and others. The mode is tested rather than an
  // attempt to write, which would succeed for root whatever the bits say.
  EXPECT_EQ(st.st_mode & 0222, 0u) << "the image is still writable";

  // Optional, so that the test still runs where ddrescuelog is not installed.
  if (test::have_program("ddrescuelog")) {
    // An independent reader agrees: same block types, byte for byte.
    const auto same = test::run_shell("ddrescuelog -p " + test::shell_quote((dir / "faults.map").string()) + " " +
                                      test::shell_quote((folder / "card.map").string()));
    EXPECT_EQ(same.exit_status, 0) << same.output << same.errors;
  }
}

// One run with its extra options, the expected exit status and a phrase that must appear in the
// output.
struct ExitCase {
  const char* name;
  std::vector<std::string> options;
  int exit_status;
  const char* says;
};

class ImageCommandExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ImageCommandExit, ExitStatusAndWords) {
  const ExitCase& c = GetParam();
  TempDir dir;
  test::write_bytes(dir / "card.bin", random_bytes(3 * MiB, 4));
  std::vector<std::string> args{"image", "--simulate", (dir / "card.bin").string(), "--into",
                                (dir / "rescues").string()};
  // The case's options go after the common ones, so each case lists only what sets it apart.
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto run = test::run_cli(args);
  EXPECT_EQ(run.exit_status, c.exit_status) << run.output << run.errors;
  // Both streams are searched together, so a case need not say whether its words are a result or
  // an error.
  EXPECT_NE((run.output + run.errors).find(c.says), std::string::npos) << run.output << run.errors;
}

// The pull at 1,500,000 falls inside the second MiB, so that card stops partway through. The names
// become part of the test names, where GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageCommandExit,
    ::testing::Values(
        ExitCase{"Completed", {"--extra-attempts", "0"}, 0, "Every sector of the card was read."},
        ExitCase{"CardPulled", {"--pull-at", "1500000"}, 4, "The card stopped responding. Nothing has been marked as lost."},
        ExitCase{"MissingFaultMap", {"--faults", "/nonexistent/faults.map"}, 1,
                 "cannot read map file /nonexistent/faults.map: No such file or directory"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ImageCommand, InterruptDuringAHangPausesTheRescue) {
  TempDir dir;
  test::write_bytes(dir / "card.bin", random_bytes(3 * MiB, 5));
  const std::string cli = test::shell_quote(test::cli_path().string());
  // Ctrl-C sends SIGINT. A shell starts background commands with SIGINT
  // ignored, so the interrupt waits until the rescue folder is printed (the
  // handler is in place right after) and the read has had time to hang.
  const std::string out = test::shell_quote((dir / "out.txt").string());
  // The wait loop also ends when the process has died, so an early failure cannot block the test.
  // The exit status is stored before cat runs, because cat would replace it, and is then handed on
  // as the shell's own.
  const auto run = test::run_shell(cli + " image --simulate " + test::shell_quote((dir / "card.bin").string()) +
                                   " --hang-at 2100000 --into " + test::shell_quote((dir / "rescues").string()) +
                                   " >" + out + " & pid=$!; until [ -s " + out +
                                   " ] || ! kill -0 $pid 2>/dev/null; do sleep 0.05; done; sleep 1; kill -INT $pid; "
                                   "wait $pid; status=$?; cat " + out + "; exit $status");
  EXPECT_EQ(run.exit_status, 3) << run.output << run.errors;
  EXPECT_NE(run.output.find("Imaging is paused. What has been read so far is safe in the image file."),
            std::string::npos)
      << run.output;
  auto rescue = open_existing(std::filesystem::path(first_line(run.output)) / "card.relvane.json");
  ASSERT_TRUE(rescue) << rescue.error();
  // The hang at 2,100,000 lies 2,848 bytes past 2 MiB (2,097,152). The two MiB before it are kept,
  // and the read that was interrupted adds nothing.
  EXPECT_EQ(rescue->map.bytes_with(BlockStatus::Rescued), 2 * MiB);
  EXPECT_FALSE(rescue->session.completed);
}

// The first line relvane-cli image prints is the rescue folder.
std::filesystem::path rescue_folder(const test::CommandResult& run) { return first_line(run.output); }

// Two cards of one model and size, formatted alike: the same first 4 MiB,
// other data after it. A rescue of the first, cut off at 6 MiB, is not
// continued with the second.
TEST(ImageCommand, ContinueWithATwinCardIsRefused) {
  TempDir dir;
  auto first = random_bytes(8 * MiB, 11);
  auto second = first;
  const auto other = random_bytes(4 * MiB, 12);
  // Only the second half is replaced, so a comparison of the first 4 MiB alone would take the two
  // cards for the same one.
  std::copy(other.begin(), other.end(), second.begin() + 4 * MiB);
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  test::write_bytes(dir / "a" / "card.bin", first);
  test::write_bytes(dir / "b" / "card.bin", second);

  // The cut lies 2 MiB beyond the point where the cards start to differ, so the image already
  // holds bytes that the twin contradicts.
  const auto pulled = test::run_cli({"image", "--simulate", (dir / "a" / "card.bin").string(), "--pull-at",
                                     std::to_string(6 * MiB + 1), "--into", (dir / "rescues").string()});
  ASSERT_EQ(pulled.exit_status, 4) << pulled.output << pulled.errors;
  const auto session = rescue_folder(pulled) / "card.relvane.json";
  // Kept so that "Nothing was changed" can be checked against the image file itself.
  const auto image_before = test::read_bytes(rescue_folder(pulled) / "card.img");

  const auto twin = test::run_cli({"image", "--simulate", (dir / "b" / "card.bin").string(), "--continue",
                                   session.string()});
  EXPECT_EQ(twin.exit_status, 1) << twin.output << twin.errors;
  EXPECT_NE(twin.errors.find("This card's contents do not match the image being continued. It is a different card. "
                             "Nothing was changed."),
            std::string::npos)
      << twin.errors;
  EXPECT_EQ(test::read_bytes(rescue_folder(pulled) / "card.img"), image_before);

  // The counterpart: the right card is still accepted after the refusal, and the finished image
  // equals it in full.
  const auto same = test::run_cli({"image", "--simulate", (dir / "a" / "card.bin").string(), "--continue",
                                   session.string()});
  EXPECT_EQ(same.exit_status, 0) << same.output << same.errors;
  EXPECT_EQ(test::read_bytes(rescue_folder(pulled) / "card.img"), first);
}

// The headline follows the outcome, and the figures what is on disk.
TEST(ImageCommand, PausedDuringTheExtraAttemptsIsNotComplete) {
  TempDir dir;
  // Small on purpose. Half the card, 64 sectors, is bad, so the first pass is soon over, while
  // three more attempts with delays leave time to interrupt them.
  const std::uint64_t size = 64 * 1024;
  test::write_bytes(dir / "card.bin", random_bytes(size, 13));
  test::write_text(dir / "faults.map", fault_map_text(size, {{0, 32 * 1024}}));
  const std::string cli = test::shell_quote(test::cli_path().string());
  const std::string rescues = test::shell_quote((dir / "rescues").string());
  // The map's status line says '-' once the extra attempts have begun.
  const auto run = test::run_shell(
      cli + " image --simulate " + test::shell_quote((dir / "card.bin").string()) + " --faults " +
      test::shell_quote((dir / "faults.map").string()) +
      " --extra-attempts 3 --delay-ms 10 --save-interval-ms 20 --into " + rescues +
      " & pid=$!; for i in $(seq 500); do grep -qs '^0x[0-9A-F]*     - ' " + rescues +
      "/*/card.map && break; sleep 0.02; done; kill -INT $pid; wait $pid");
  EXPECT_EQ(run.exit_status, 3) << run.output << run.errors;
  // The newlines around the headline require it to be a line of its own, directly followed by the
  // pause message.
  EXPECT_NE(run.output.find("\nImaging stopped\nImaging is paused."), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Image complete"), std::string::npos) << run.output;
  // Every sector has been tried by now, so nothing is left to read, although 32 KiB remain
  // unreadable. That is why the figures alone must not decide the headline.
  EXPECT_NE(run.output.find("Still to read: 0 B\n"), std::string::npos) << run.output;
}

TEST(ImageCommand, AfterAnErrorTheFiguresAreWhatWasSaved) {
  TempDir dir;
  test::write_bytes(dir / "card.bin", random_bytes(3 * MiB, 14));
  // Leaves 2 MiB of 3 rescued, which gives the 66.67% expected below.
  const auto pulled = test::run_cli({"image", "--simulate", (dir / "card.bin").string(), "--pull-at",
                                     std::to_string(2 * MiB + 1), "--into", (dir / "rescues").string()});
  ASSERT_EQ(pulled.exit_status, 4) << pulled.output << pulled.errors;
  // The map can no longer be saved, as on a full disk.
  std::filesystem::create_directory(rescue_folder(pulled) / "card.map.tmp");
  // The folder just made has the name of the map's temporary file, so writing that file fails with
  // error 21, "Is a directory". Permissions would not do for this, as root ignores them.
  const auto failed = test::run_cli({"image", "--simulate", (dir / "card.bin").string(), "--continue",
                                     (rescue_folder(pulled) / "card.relvane.json").string()});
  EXPECT_EQ(failed.exit_status, 1) << failed.output << failed.errors;
  EXPECT_NE(failed.output.find("Imaging ended with an error\n"), std::string::npos) << failed.output;
  EXPECT_EQ(failed.output.find("Image complete"), std::string::npos) << failed.output;
  EXPECT_NE(failed.errors.find("Could not save rescue progress: Is a directory (os error 21)"), std::string::npos)
      << failed.errors;
  // The same amount as before this run. The last MiB is readable, but it must not be counted while
  // the map cannot record it. MB here stands for 1,048,576 bytes.
  EXPECT_NE(failed.output.find("Rescued: 2.00 MB  (66.67%)\n"), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("Still to read: 1.00 MB\n"), std::string::npos) << failed.output;
  // A checksum would suggest a finished image.
  EXPECT_EQ(failed.output.find("SHA-256"), std::string::npos) << failed.output;
}

// Two runs on one rescue at once: the second is refused before it reads.
TEST(ImageCommand, SecondRunOnTheSameRescueIsRefused) {
  TempDir dir;
  test::write_bytes(dir / "card.bin", random_bytes(3 * MiB, 15));
  // Leaves 2 MiB unread, so a continued run still has work to do.
  const auto pulled = test::run_cli({"image", "--simulate", (dir / "card.bin").string(), "--pull-at",
                                     std::to_string(MiB + 1), "--into", (dir / "rescues").string()});
  ASSERT_EQ(pulled.exit_status, 4) << pulled.output << pulled.errors;
  const std::string session = test::shell_quote((rescue_folder(pulled) / "card.relvane.json").string());
  // Shared by both runs. Only the first gets a hang added, so if the second were let in, it could
  // read to the end and return 0 instead of 1.
  const std::string continue_with = test::shell_quote(test::cli_path().string()) + " image --simulate " +
                                    test::shell_quote((dir / "card.bin").string()) + " --continue " + session;
  // The first run takes the rescue right after printing its folder.
  const std::string out = test::shell_quote((dir / "out.txt").string());
  // The hang keeps the first run busy on the rescue while the second starts. The second run's
  // status is saved before the first is interrupted and waited for, so the shell ends with the
  // status under test.
  const auto run = test::run_shell(continue_with + " --hang-at 2100000 >" + out + " & pid=$!; until [ -s " + out +
                                   " ] || ! kill -0 $pid 2>/dev/null; do sleep 0.05; done; sleep 0.5; " +
                                   continue_with + "; status=$?; kill -INT $pid; wait $pid; exit $status");
  EXPECT_EQ(run.exit_status, 1) << run.output << run.errors;
  EXPECT_NE(run.errors.find("This rescue is already being imaged by another Relvane run."), std::string::npos)
      << run.errors;
}

}  // namespace
}  // namespace relvane

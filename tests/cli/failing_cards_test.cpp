// Cards that stall, lie or come back empty, end to end through relvane-cli
// image and scan on simulated cards: reads that hang for a while at given
// places (shorter and longer than the read time limit), a controller that
// answers every read with zeros, a counterfeit card whose reads wrap around
// its real capacity, and a card that drops off and comes back under another
// device name.
#include <gtest/gtest.h>

#include "imager/rescue_map.h"
#include "imager/session.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::random_bytes;
using test::TempDir;

constexpr std::uint64_t MiB = 1'048'576;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool says(const test::CommandResult& run, const std::string& words) {
  return (run.output + run.errors).find(words) != std::string::npos;
}

struct FailingCardCase {
  const char* name;
  std::vector<std::string> options;
  // What the card holds: random bytes repeated every `repeat` bytes (0: never).
  std::uint64_t repeat = 0;
  int exit_status = 0;
  std::uint64_t unreadable = 0;             // bytes left unreadable after the run
  bool image_is_card = true;                // every rescued byte is the card's own
  std::vector<std::string> image_says;      // in relvane-cli image's output
  std::vector<std::string> scan_says;       // in relvane-cli scan's output
  std::vector<std::string> scan_never_says;
};

class FailingCard : public ::testing::TestWithParam<FailingCardCase> {};

TEST_P(FailingCard, ImageAndScan) {
  const FailingCardCase& c = GetParam();
  TempDir dir;
  const std::uint64_t size = 8 * MiB;
  auto card = random_bytes(size, 26);
  if (c.repeat != 0)
    for (std::uint64_t i = c.repeat; i < size; ++i) card[i] = card[i % c.repeat];
  test::write_bytes(dir / "card.bin", card);
  std::vector<std::string> args{"image", "--simulate", (dir / "card.bin").string(), "--into",
                                (dir / "rescues").string(), "--extra-attempts", "0"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto run = test::run_cli(args);
  ASSERT_EQ(run.exit_status, c.exit_status) << run.output << run.errors;
  for (const std::string& words : c.image_says) EXPECT_TRUE(says(run, words)) << words << "\n" << run.output;

  auto rescue = open_existing(std::filesystem::path(first_line(run.output)) / "card.relvane.json");
  ASSERT_TRUE(rescue) << rescue.error();
  EXPECT_TRUE(rescue->session.completed);
  EXPECT_EQ(rescue->map.bytes_with(BlockStatus::Unreadable), c.unreadable);
  EXPECT_EQ(rescue->map.bytes_with(BlockStatus::Rescued), size - c.unreadable);
  if (c.image_is_card) {
    const auto image = test::read_bytes(rescue->session.folder / "card.img");
    for (const MapEntry& e : rescue->map.entries_with(BlockStatus::Rescued))
      ASSERT_TRUE(std::equal(image.begin() + e.pos, image.begin() + e.pos + e.size, card.begin() + e.pos))
          << "rescued area at " << e.pos << " differs from the card";
  }

  const auto scan = test::run_cli({"scan", (rescue->session.folder / "card.relvane.json").string()});
  ASSERT_EQ(scan.exit_status, 0) << scan.output << scan.errors;
  for (const std::string& words : c.scan_says) EXPECT_TRUE(says(scan, words)) << words << "\n" << scan.output;
  for (const std::string& words : c.scan_never_says) EXPECT_FALSE(says(scan, words)) << words << "\n" << scan.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingCard,
    ::testing::Values(
        // Slower than usual but within the limit: waited for, nothing lost.
        FailingCardCase{"HangWithinTheLimit",
                        {"--hang", "3M:400,5M:400", "--read-timeout", "5"},
                        0, 0, 0, true,
                        {"Every sector of the card was read."},
                        {"Nothing was found. The quick scan looked for FAT and exFAT", "Try a deep scan"},
                        {"blank data", "counterfeit"}},
        // Over the limit every time it is read: given up, the rest rescued,
        // and only the stalling sector stays unreadable.
        FailingCardCase{"HangOverTheLimit",
                        {"--hang", "3M:4000", "--read-timeout", "1"},
                        0, 0, 512, true,
                        {"Reads given up after the time limit: 2", "512 B could not be read after every attempt"},
                        {"512 B of the card could not be read"},
                        {}},
        // No limit: the rescue waits the stall out.
        FailingCardCase{"HangWithNoLimit",
                        {"--hang", "1M:1500", "--read-timeout", "0"},
                        0, 0, 0, true,
                        {"Every sector of the card was read."},
                        {},
                        {}},
        FailingCardCase{"ControllerAnswersZeros",
                        {"--zeros"},
                        0, 0, 0, false,
                        {"The card returned only blank data"},
                        {"The card returned only blank data", "controller has failed",
                         "Nothing was found: the card gave only blank data"},
                        {"counterfeit"}},
        // 8 MiB reported, 2 MiB stored: the card file is what the card gives.
        FailingCardCase{"CounterfeitWraps",
                        {"--wrap-at", "2097152"},
                        2 * MiB, 0, 0, true,
                        {"This card reports 8 MB but stores only 2 MB"},
                        {"This card reports 8 MB but stores only 2 MB: data beyond 2 MB was never kept"},
                        {"blank data"}},
        // A genuine card whose content happens to repeat only in part.
        FailingCardCase{"GenuineCardIsNotCounterfeit", {}, 0, 0, 0, true, {"Image complete"}, {}, {"counterfeit"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(FailingCard, TheReadTimeLimitIsZeroToSixtySeconds) {
  TempDir dir;
  test::write_bytes(dir / "card.bin", random_bytes(MiB, 1));
  for (const char* bad : {"61", "-1", "five"}) {
    const auto run = test::run_cli({"image", "--simulate", (dir / "card.bin").string(), "--into",
                                    (dir / "rescues").string(), "--read-timeout", bad});
    EXPECT_NE(run.exit_status, 0) << bad;
    EXPECT_TRUE(says(run, "--read-timeout")) << run.output << run.errors;
  }
  const auto hang = test::run_cli({"image", "--simulate", (dir / "card.bin").string(), "--into",
                                   (dir / "rescues").string(), "--hang", "1M"});
  EXPECT_EQ(hang.exit_status, 1);
  EXPECT_TRUE(says(hang, "A hang is POS:MS")) << hang.errors;
  EXPECT_FALSE(std::filesystem::exists(dir / "rescues")) << "a refused run made a rescue folder";
}

// The card drops off the bus half-way and comes back as another device: the
// continued rescue finds it by its identity and finishes where it stopped.
TEST(FailingCard, DropsOffAndComesBackUnderAnotherName) {
  TempDir dir;
  const auto card = random_bytes(4 * MiB, 9);
  test::write_bytes(dir / "card.bin", card);
  const auto first = test::run_cli({"image", "--simulate", (dir / "card.bin").string(), "--simulate-device",
                                    "/dev/sdb", "--pull-at", std::to_string(2 * MiB + 4096), "--into",
                                    (dir / "rescues").string()});
  ASSERT_EQ(first.exit_status, 4) << first.output << first.errors;
  const std::filesystem::path session = std::filesystem::path(first_line(first.output)) / "card.relvane.json";
  auto paused = open_existing(session);
  ASSERT_TRUE(paused) << paused.error();
  const std::uint64_t rescued_before = paused->map.bytes_with(BlockStatus::Rescued);
  EXPECT_GE(rescued_before, 2 * MiB);

  // Named by its old device, found under its new one.
  const auto second = test::run_cli({"image", "/dev/sdb", "--continue", session.string(), "--simulate",
                                     (dir / "card.bin").string(), "--simulate-device", "/dev/sdc"});
  ASSERT_EQ(second.exit_status, 0) << second.output << second.errors;
  EXPECT_TRUE(says(second, "The card of this rescue is now /dev/sdc (not /dev/sdb); continuing there."))
      << second.output;
  auto done = open_existing(session);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->session.completed);
  EXPECT_EQ(done->map.bytes_with(BlockStatus::Rescued), card.size());
  EXPECT_EQ(test::read_bytes(done->session.folder / "card.img"), card);
}

}  // namespace
}  // namespace relvane

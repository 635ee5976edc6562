// The hostile card images of the shared corpus: each claims far more than it
// holds. relvane-cli scans every one within a memory cap and lists what a
// careful reader would; a stop ends the slowest of them within a second.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fat/fat_test_util.h"
#include "scan/scan_job.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::shell_quote;

// The unpacked image in dir, or an empty path when the corpus is absent.
std::filesystem::path unpack(const test::TempDir& dir, const std::string& name) {
  const auto packed = test::corpus_dir() / "hostile" / (name + ".xz");
  if (test::corpus_dir().empty() || !std::filesystem::exists(packed)) return {};
  const auto image = dir.path() / name;
  if (!test::shell_ok("xz -dc " + shell_quote(packed.string()) + " > " + shell_quote(image.string()))) return {};
  return image;
}

#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
// AddressSanitizer reserves terabytes of address space of its own; Windows
// has no ulimit. The scan runs uncapped there.
const std::string kMemoryCap;
#else
// 1 GiB of address space: room for the program and its threads, while a scan
// that materialised what these images claim would need many times more.
const std::string kMemoryCap = "ulimit -v 1048576; ";
#endif

struct HostileCase {
  const char* image;
  const char* counts;  // the counts block of the listing, empty when any will do
};

class HostileImages : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileImages, ScanWithinTheMemoryCapAndListWhatIsThere) {
  RELVANE_REQUIRE_PROGRAM("xz");
  test::TempDir dir;
  const auto image = unpack(dir, GetParam().image);
  if (image.empty()) GTEST_SKIP() << "the shared corpus is absent";
  const auto run = kMemoryCap.empty() ? test::run_cli({"scan", image.string(), "--quiet"})
                                      : test::run_shell(kMemoryCap + shell_quote(test::cli_path().string()) +
                                                        " scan " + shell_quote(image.string()) + " --quiet");
  ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find(GetParam().counts), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, HostileImages,
    testing::Values(HostileCase{"allused_k131072.img", "Deleted: 131072\n"},
                    HostileCase{"allused_k200.img", "Deleted: 200\n"},
                    HostileCase{"bigfat_512B.img", "Existing: 0\nDeleted: 0\n"},
                    HostileCase{"deep60_long.img", ""},
                    HostileCase{"deleted_collision.img", ""},
                    HostileCase{"extents_bomb_k100.img", ""},
                    HostileCase{"extents_bomb_k2000.img", ""},
                    HostileCase{"gpt_bigfat_x8.img", "Existing: 0\nDeleted: 0\n"},
                    // The healthy volume's 9 files, whatever the bogus ones claim.
                    HostileCase{"mbr_good_plus_3bigfat.img", "Existing: 6\nDeleted: 3\n"},
                    HostileCase{"names.img", ""},
                    HostileCase{"overlap_chain_m300.img", ""},
                    HostileCase{"overlap_chain_m1000.img", ""},
                    HostileCase{"past_end.img", ""}),
    [](const testing::TestParamInfo<HostileCase>& param) {
      const std::string name = param.param.image;
      return name.substr(0, name.find('.'));
    });

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers make the work between two looks at the stop flag several
// times slower; the second holds for the build users run.
constexpr auto kStopWithin = std::chrono::seconds(4);
#else
constexpr auto kStopWithin = std::chrono::seconds(1);
#endif

TEST(HostileImages, StopEndsTheSlowestScanWithinASecond) {
  RELVANE_REQUIRE_PROGRAM("xz");
  test::TempDir dir;
  const auto image = unpack(dir, "allused_k131072.img");
  if (image.empty()) GTEST_SKIP() << "the shared corpus is absent";
  auto worker = ScanWorker::spawn(test::open_image(image), false, std::make_shared<StopFlag>(false),
                                  std::make_shared<ScanProgress>());
  // Into the long walk of the root's deleted entries.
  while (worker.progress()->snapshot().phase != kPhaseReadingFolders && !worker.finished())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(worker.finished()) << "the scan ended before it could be stopped";
  const auto asked = std::chrono::steady_clock::now();
  worker.request_stop();
  while (!worker.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto waited = std::chrono::steady_clock::now() - asked;
  const auto result = worker.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->stopped);
  EXPECT_EQ(result->messages.back(), "The scan was stopped early. The list is incomplete.");
  EXPECT_LT(waited, kStopWithin);
}

}  // namespace
}  // namespace relvane

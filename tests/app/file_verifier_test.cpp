// The background verifier of the file list: the rows in view before the
// rest, every file once, and a stop within a second however long a file
// takes. Verdicts come from a stand-in: the formats' verifiers are judged
// in the carving tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/file_verifier.h"
#include "support/test_support.h"

namespace relvane::app {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const ScanResult> numbered_files(std::size_t n) {
  auto list = std::make_shared<ScanResult>();
  for (std::size_t i = 0; i < n; ++i) {
    FoundFile file;
    file.name = std::to_string(i);
    list->files.push_back(file);
  }
  return list;
}

std::vector<std::pair<std::size_t, Verdict>> verdicts_until_done(FileVerifier& verifier) {
  std::vector<std::pair<std::size_t, Verdict>> all;
  for (int i = 0; i < 1000 && verifier.running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(verifier.running());
  auto more = verifier.take_verdicts();
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST(Verifier, TheRowsInViewComeFirstAndEveryFileOnce) {
  FileVerifier verifier;
  verifier.start(ImageReader::from_bytes({}), numbered_files(200),
                 [](const ImageReader&, const FoundFile& file, const StopFlag&) -> Verdict {
                   std::this_thread::sleep_for(1ms);
                   if (file.name == "151") return {VerifyOutcome::Damaged, "breaks off"};
                   return {VerifyOutcome::Verified, ""};
                 });
  verifier.want_first({150, 151, 152});
  const auto verdicts = verdicts_until_done(verifier);
  ASSERT_EQ(verdicts.size(), 200U);
  std::vector<std::size_t> order;
  for (const auto& [index, verdict] : verdicts) order.push_back(index);
  const auto place = [&](std::size_t index) { return std::find(order.begin(), order.end(), index) - order.begin(); };
  // The list may have begun before it was told which rows are in view.
  EXPECT_LT(place(150), 5);
  EXPECT_LT(place(152), 7);
  std::vector<std::size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_EQ(verdicts[static_cast<std::size_t>(place(151))].second,
            (Verdict{VerifyOutcome::Damaged, "breaks off"}));
}

TEST(Verifier, StopsWithinASecondHoweverLongAFileTakes) {
  FileVerifier verifier;
  verifier.start(ImageReader::from_bytes({}), numbered_files(3),
                 [](const ImageReader&, const FoundFile&, const StopFlag& stop) -> Verdict {
                   for (int i = 0; i < 30'000 && !stop.load(); ++i) std::this_thread::sleep_for(1ms);
                   return {};
                 });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(verifier.running());
  const auto before = std::chrono::steady_clock::now();
  verifier.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(verifier.running());
  EXPECT_TRUE(verifier.take_verdicts().empty()) << "a verdict cut short says nothing";
}

// With a format's own verifier, over a file's extents in the image: a
// video made by ffmpeg reads whole, and the same video cut in half, laid
// out in two pieces, is found damaged.
TEST(Verifier, RealVerifierOverAFilesExtentsInTheImage) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  relvane::test::TempDir dir;
  const std::filesystem::path clip = dir / "clip.mp4";
  const std::string command = "ffmpeg -loglevel error -f lavfi -i testsrc=duration=1:size=64x48:rate=10 "
                              "-pix_fmt yuv420p -movflags +faststart " + relvane::test::shell_quote(clip.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string text = relvane::test::read_text(clip);
  std::vector<std::byte> image(4096, std::byte{0});
  for (char c : text) image.push_back(static_cast<std::byte>(c));
  const std::uint64_t size = text.size();
  auto list = std::make_shared<ScanResult>();
  FoundFile whole;
  whole.name = "clip.mp4";
  whole.size = size;
  whole.extents = {{4096, size}};
  FoundFile cut = whole;
  cut.name = "cut.mp4";
  // The first half where it was, then zeros where the rest should follow.
  cut.extents = {{4096, size / 2}, {0, size - size / 2}};
  list->files = {whole, cut};
  FileVerifier verifier;
  verifier.start(ImageReader::from_bytes(std::move(image)), list);
  auto verdicts = verdicts_until_done(verifier);
  std::sort(verdicts.begin(), verdicts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(verdicts.size(), 2U);
  EXPECT_EQ(verdicts[0].second.outcome, VerifyOutcome::Verified) << verdict_text(verdicts[0].second);
  EXPECT_EQ(verdicts[1].second.outcome, VerifyOutcome::Damaged) << verdict_text(verdicts[1].second);
}

}  // namespace
}  // namespace relvane::app

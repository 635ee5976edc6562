// The background verifier of the file list: the rows in view before the
// rest, every file once, and a stop within a second however long a file
// takes. Verdicts come from a stand-in: the formats' verifiers are judged
// in the carving tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/file_verifier.h"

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

}  // namespace
}  // namespace relvane::app

// The imaging job on simulated cards: outcomes, what it leaves on disk, the
// identity check of a continued rescue, stopping a hung read, the checksum.
#include "imager/imaging_job.h"

#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "imager/simulated_card.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::random_bytes;
using test::TempDir;

constexpr std::uint64_t MiB = 1'048'576;

ImagingProgress wait_for_outcome(ImagingWorker& worker) {
  worker.join();
  return worker.progress->copy();
}

bool writable(const std::filesystem::path& p) {
  using std::filesystem::perms;
  std::error_code ec;
  const perms mode = std::filesystem::status(p, ec).permissions();
  return !ec && (mode & (perms::owner_write | perms::group_write | perms::others_write)) != perms::none;
}

// A card file and a new rescue made for it.
struct Fixture {
  explicit Fixture(std::uint64_t size, unsigned seed = 1) {
    source = dir / "card.bin";
    test::write_bytes(source, random_bytes(size, seed));
    auto description = simulated_card_description(source);
    EXPECT_TRUE(description);
    card = *description;
    auto made = create_rescue(dir / "rescues", card);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    rescue = std::move(*made);
  }

  ImagingWorker start(FaultPlan plan, std::uint32_t extra_attempts = 1) {
    return start_imaging(simulated_card_opener(source, std::move(plan)), card, rescue.session, rescue.map,
                         extra_attempts);
  }

  TempDir dir;
  std::filesystem::path source;
  CardDescription card;
  Rescue rescue;
};

TEST(ImagingJob, CompleteRunLeavesChecksumCompletedSessionAndReadOnlyImage) {
  Fixture f(3 * MiB + 512);
  FaultPlan plan;
  plan.bad_ranges = {{MiB + 4096, MiB + 5120}};
  ImagingWorker worker = f.start(plan);
  const ImagingProgress p = wait_for_outcome(worker);
  ASSERT_EQ(p.outcome, ImagingOutcome::completed());
  EXPECT_EQ(p.phase, ImagingPhase::Finished);
  EXPECT_EQ(p.unreadable_bytes, 1024u);
  EXPECT_EQ(p.checksum_done_bytes, 3 * MiB + 512);

  ASSERT_TRUE(p.checksum);
  if (test::have_program("sha256sum")) {
    const auto sha = test::run_shell("sha256sum " + test::shell_quote(image_path(f.rescue.session).string()));
    ASSERT_EQ(sha.exit_status, 0);
    EXPECT_EQ(*p.checksum, sha.output.substr(0, 64));
  }

  auto reopened = open_existing(session_path(f.rescue.session));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_TRUE(reopened->session.completed);
  EXPECT_EQ(reopened->session.sha256, p.checksum);
  EXPECT_EQ(reopened->session.unreadable_bytes, 1024u);
  EXPECT_FALSE(writable(image_path(f.rescue.session)));
}

// Outcomes that leave the rescue open for "Continue imaging".
struct UnfinishedCase {
  const char* name;
  FaultPlan plan;
  bool stop_after_a_moment;
  ImagingOutcome expected;
  std::uint64_t rescued;
};

class ImagingJobUnfinished : public ::testing::TestWithParam<UnfinishedCase> {};

// Passes reads on and tells where the latest one began.
class WatchedCard final : public CardSource {
 public:
  WatchedCard(std::unique_ptr<CardSource> inner, std::shared_ptr<std::atomic<std::uint64_t>> reading)
      : inner_(std::move(inner)), reading_(std::move(reading)) {}
  std::uint64_t size() const override { return inner_->size(); }
  std::uint32_t sector_size() const override { return inner_->sector_size(); }
  bool still_present() override { return inner_->still_present(); }
  std::shared_ptr<Canceller> canceller() override { return inner_->canceller(); }
  void close() override { inner_->close(); }
  ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) override {
    reading_->store(pos);
    return inner_->read_at(pos, buffer, len);
  }

 private:
  std::unique_ptr<CardSource> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> reading_;
};

TEST_P(ImagingJobUnfinished, SessionStaysOpenAndImageWritable) {
  const UnfinishedCase& c = GetParam();
  Fixture f(4 * MiB);
  auto reading = std::make_shared<std::atomic<std::uint64_t>>(0);
  CardOpener opener = [inner = simulated_card_opener(f.source, c.plan), reading](const CardDescription& card)
      -> Result<std::unique_ptr<CardSource>> {
    auto source = inner(card);
    if (!source) return source;
    return std::unique_ptr<CardSource>(std::make_unique<WatchedCard>(std::move(*source), reading));
  };
  ImagingWorker worker = start_imaging(opener, f.card, f.rescue.session, f.rescue.map, 1u);
  if (c.stop_after_a_moment) {
    // Stop once the read that hangs has begun.
    for (int i = 0; i < 2000 && reading->load() != c.rescued; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_imaging(worker);
  }
  const ImagingProgress p = wait_for_outcome(worker);
  ASSERT_EQ(p.outcome, c.expected);
  EXPECT_EQ(p.rescued_bytes, c.rescued);
  EXPECT_FALSE(p.checksum);

  auto reopened = open_existing(session_path(f.rescue.session));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_FALSE(reopened->session.completed);
  EXPECT_EQ(reopened->map.bytes_with(BlockStatus::Rescued), c.rescued);
  EXPECT_EQ(reopened->map.bytes_with(BlockStatus::NotRead), 4 * MiB - c.rescued);
  EXPECT_TRUE(writable(image_path(f.rescue.session)));
}

FaultPlan pulled_at(std::uint64_t pos) {
  FaultPlan plan;
  plan.pull_at = pos;
  return plan;
}

FaultPlan hanging_at(std::uint64_t pos) {
  FaultPlan plan;
  plan.hang_at = pos;
  return plan;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagingJobUnfinished,
    ::testing::Values(
        UnfinishedCase{"CardPulled", pulled_at(2 * MiB + 10), false, ImagingOutcome::card_stopped_responding(), 2 * MiB},
        // The stop request must cancel the read that hangs, not wait for it.
        UnfinishedCase{"HungReadCancelledByStop", hanging_at(3 * MiB), true, ImagingOutcome::stopped(), 3 * MiB}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ImagingJob, ContinuingWithAnotherCardOfTheSameIdentityChangesNothing) {
  Fixture f(3 * MiB);
  ImagingWorker first = f.start(pulled_at(2 * MiB + 1));
  ASSERT_EQ(wait_for_outcome(first).outcome, ImagingOutcome::card_stopped_responding());
  auto continued = open_existing(session_path(f.rescue.session));
  ASSERT_TRUE(continued);

  // Same file name, size and (empty) serial; other contents at the start of
  // the one rescued entry, which is where the samples are taken.
  TempDir other;
  auto bytes = test::read_bytes(f.source);
  for (std::size_t i = 0; i < 4096; ++i) bytes[i] ^= std::byte{0x5A};
  test::write_bytes(other / "card.bin", bytes);
  auto other_card = simulated_card_description(other / "card.bin");
  ASSERT_TRUE(other_card);
  EXPECT_EQ(*other_card, f.card);

  const auto image_before = test::read_bytes(image_path(f.rescue.session));
  const auto map_before = test::read_text(map_path(f.rescue.session));
  ImagingWorker second = start_imaging(simulated_card_opener(other / "card.bin", {}), *other_card,
                                       continued->session, continued->map, 1u);
  const ImagingProgress p = wait_for_outcome(second);
  EXPECT_EQ(p.outcome, ImagingOutcome::error("This card's contents do not match the image being continued. "
                                             "It is a different card. Nothing was changed."));
  EXPECT_EQ(test::read_bytes(image_path(f.rescue.session)), image_before);
  EXPECT_EQ(test::read_text(map_path(f.rescue.session)), map_before);

  // The same card continues and completes.
  ImagingWorker third =
      start_imaging(simulated_card_opener(f.source, {}), f.card, continued->session, continued->map, 1u);
  EXPECT_EQ(wait_for_outcome(third).outcome, ImagingOutcome::completed());
  EXPECT_EQ(test::read_bytes(image_path(f.rescue.session)), test::read_bytes(f.source));
}

// Two cards of one model, formatted alike: the same first 4 MiB (partition
// table, file tables, early files), then different data. After a rescue of
// the first that was cut off at 6 MiB, the second must be refused wherever
// the two differ in what was rescued, not only at the start.
struct TwinCase {
  const char* name;
  std::function<void(std::vector<std::byte>&)> make_second;  // from the first card's bytes
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;    // of the first run
  bool refused;
};

class ImagingJobTwinCards : public ::testing::TestWithParam<TwinCase> {};

TEST_P(ImagingJobTwinCards, ContinueIsRefusedWhereverTheRescuedBytesDiffer) {
  const TwinCase& c = GetParam();
  Fixture f(8 * MiB);
  auto first_bytes = test::read_bytes(f.source);
  FaultPlan plan = pulled_at(6 * MiB + 1);
  plan.bad_ranges = c.bad;
  ImagingWorker first = f.start(plan);
  ASSERT_EQ(wait_for_outcome(first).outcome, ImagingOutcome::card_stopped_responding());
  auto continued = open_existing(session_path(f.rescue.session));
  ASSERT_TRUE(continued);

  TempDir other;
  auto second_bytes = first_bytes;
  c.make_second(second_bytes);
  test::write_bytes(other / "card.bin", second_bytes);
  const auto map_before = test::read_text(map_path(f.rescue.session));
  ImagingWorker second = start_imaging(simulated_card_opener(other / "card.bin", {}), f.card, continued->session,
                                       continued->map, 1u);
  const ImagingProgress p = wait_for_outcome(second);
  if (c.refused) {
    EXPECT_EQ(p.outcome, ImagingOutcome::error("This card's contents do not match the image being continued. "
                                               "It is a different card. Nothing was changed."));
    EXPECT_EQ(test::read_text(map_path(f.rescue.session)), map_before);
  } else {
    EXPECT_EQ(p.outcome, ImagingOutcome::completed());
  }
}

// Bytes from..to of the card replaced: by other random bytes, or by zeros.
std::function<void(std::vector<std::byte>&)> replaced(std::uint64_t from, std::uint64_t to, bool zeros = false) {
  return [=](std::vector<std::byte>& bytes) {
    const auto other = random_bytes(to - from, 99);
    for (std::uint64_t i = from; i < to; ++i) bytes[i] = zeros ? std::byte{0} : other[i - from];
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagingJobTwinCards,
    ::testing::Values(
        TwinCase{"SameCard", [](std::vector<std::byte>&) {}, {}, false},
        TwinCase{"DifferAfterFourMiB", replaced(4 * MiB, 8 * MiB), {}, true},
        TwinCase{"SecondCardEmptyAfterFourMiB", replaced(4 * MiB, 8 * MiB, true), {}, true},
        // Only the middle megabyte of the rescued bytes differs.
        TwinCase{"DifferInOneMiB", replaced(4 * MiB, 5 * MiB), {}, true},
        // A bad spot cuts the rescued bytes into [0, 1 MiB) and [2, 6 MiB);
        // the cards differ inside the second area only.
        TwinCase{"SeveralAreas", replaced(7 * MiB / 2, 9 * MiB / 2), {{MiB, MiB + 4096}}, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ImagingJob, FailedSaveOfTheCompletedSessionIsTheRunsErrorAndContinueFinishes) {
  Fixture f(2 * MiB);
  // The session's temporary file cannot be made; the map's can.
  const auto in_the_way = f.rescue.session.folder / "card.relvane.json.tmp";
  std::filesystem::create_directory(in_the_way);
  ImagingWorker first = f.start({});
  const ImagingProgress p = wait_for_outcome(first);
  ASSERT_TRUE(p.outcome && p.outcome->is_error());
  EXPECT_EQ(p.outcome->error_text(), "Could not save rescue progress: " + test::folder_in_the_way_error());
  EXPECT_NE(p.phase, ImagingPhase::Finished);
  EXPECT_TRUE(writable(image_path(f.rescue.session)));
  auto reopened = open_existing(session_path(f.rescue.session));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_FALSE(reopened->session.completed);

  std::filesystem::remove(in_the_way);
  ImagingWorker second =
      start_imaging(simulated_card_opener(f.source, {}), f.card, reopened->session, reopened->map, 1u);
  const ImagingProgress done = wait_for_outcome(second);
  ASSERT_EQ(done.outcome, ImagingOutcome::completed());
  auto finished = open_existing(session_path(f.rescue.session));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(finished->session.completed);
  EXPECT_EQ(finished->session.sha256, done.checksum);
  EXPECT_FALSE(writable(image_path(f.rescue.session)));
}

TEST(ImagingJob, SecondRunOnTheSameRescueIsRefusedAtOnce) {
  Fixture f(MiB);
  // Another run holds the rescue folder.
  auto held = platform::FolderLock::try_lock(f.rescue.session.folder);
  ASSERT_TRUE(held && *held);
  auto opened = std::make_shared<std::atomic<bool>>(false);
  CardOpener opener = [inner = simulated_card_opener(f.source, {}), opened](const CardDescription& card) {
    opened->store(true);
    return inner(card);
  };
  const auto map_before = test::read_text(map_path(f.rescue.session));
  ImagingWorker worker = start_imaging(opener, f.card, f.rescue.session, f.rescue.map, 1u);
  const ImagingProgress p = wait_for_outcome(worker);
  EXPECT_EQ(p.outcome, ImagingOutcome::error(kAlreadyImagingMessage));
  EXPECT_FALSE(opened->load()) << "the card was opened";
  EXPECT_EQ(test::read_text(map_path(f.rescue.session)), map_before);

  held->reset();
  ImagingWorker after = f.start({});
  EXPECT_EQ(wait_for_outcome(after).outcome, ImagingOutcome::completed());
}

TEST(ImagingJob, OpeningFailuresEndBeforeAnythingIsRead) {
  Fixture f(MiB);
  // A card of another size in the slot.
  TempDir other;
  test::write_bytes(other / "card.bin", random_bytes(MiB + 512, 2));
  ImagingWorker swapped = start_imaging(simulated_card_opener(other / "card.bin", {}), f.card, f.rescue.session,
                                        f.rescue.map, 1u);
  EXPECT_EQ(wait_for_outcome(swapped).outcome,
            ImagingOutcome::error("Could not open the card for reading: The card in this slot has changed. "
                                  "Refresh the card list and pick it again."));

  std::filesystem::remove(image_path(f.rescue.session));
  ImagingWorker no_image = f.start({});
  const ImagingProgress p = wait_for_outcome(no_image);
  ASSERT_TRUE(p.outcome && p.outcome->is_error());
  EXPECT_TRUE(p.outcome->error_text().starts_with("Could not open the image file: ")) << p.outcome->error_text();
}

TEST(ImageChecksum, MatchesSha256sumAndCanBeSkipped) {
  TempDir dir;
  test::write_bytes(dir / "card.img", random_bytes(9 * MiB + 3, 7));
  SharedImagingProgress progress(ImagingProgress{});
  std::atomic<bool> stop{false};
  auto sum = image_checksum(dir / "card.img", stop, progress);
  ASSERT_TRUE(sum && *sum);
  if (test::have_program("sha256sum")) {
    EXPECT_EQ(**sum, test::run_shell("sha256sum " + test::shell_quote((dir / "card.img").string())).output.substr(0, 64));
  }
  EXPECT_EQ(progress.copy().checksum_done_bytes, 9 * MiB + 3);

  // The FIPS 180 example of a million times "a", where no sha256sum runs.
  test::write_text(dir / "a.img", std::string(1'000'000, 'a'));
  auto million = image_checksum(dir / "a.img", stop, progress);
  ASSERT_TRUE(million && *million);
  EXPECT_EQ(**million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  stop = true;
  auto skipped = image_checksum(dir / "card.img", stop, progress);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);

  EXPECT_FALSE(image_checksum(dir / "missing.img", stop, progress));
}

}  // namespace
}  // namespace relvane

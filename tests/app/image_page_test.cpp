// The Image page drawn headlessly: the texts and buttons of each outcome,
// the running controls by phase, and "Continue imaging".
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "app/pages.h"
#include "app_harness.h"
#include "support/test_support.h"

namespace relvane::app {
namespace {

using namespace std::chrono_literals;
using test::FakeComputer;
using test::Gui;
using test::test_card;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1'048'576;
const char* const kPaused = "Imaging is paused. What has been read so far is safe in the image file.";
const char* const kStoppedResponding = "The card stopped responding. Nothing has been marked as lost.";
const char* const kAllRead =
    "Every sector of the card was read. You can remove the card now: everything from here uses the image.";

// A rescue of a 4 MiB test card opened on the Image page, with the map and
// session as given.
struct OpenedRescue {
  explicit OpenedRescue(std::uint64_t rescued, std::uint64_t unreadable = 0, bool completed = false) {
    auto made = create_rescue(dir.path(), test_card("S1"));
    EXPECT_TRUE(made);
    rescue = std::move(*made);
    rescue.map.mark(0, rescued, BlockStatus::Rescued);
    if (unreadable != 0) rescue.map.mark(rescued, unreadable, BlockStatus::Unreadable);
    EXPECT_TRUE(write_map_file(rescue.map, map_path(rescue.session), 0, '?', 1));
    rescue.session.completed = completed;
    rescue.session.unreadable_bytes = unreadable;
    if (completed) rescue.session.sha256 = std::string(64, 'a');
    EXPECT_TRUE(save_session(rescue.session));
    state = gui.start(computer, session_path(rescue.session));
    state.step = Step::Image;
  }
  relvane::test::TempDir dir;
  Rescue rescue;
  FakeComputer computer;
  Gui gui;
  AppState state;
};

std::vector<std::string> notes(const Gui& gui) {
  std::vector<std::string> out;
  for (const auto& w : gui.widgets())
    if (w.kind.starts_with("note-") || w.kind == "muted" || w.kind == "checksum") out.push_back(w.kind + ": " + w.label);
  return out;
}

std::vector<std::string> buttons(const Gui& gui) {
  std::vector<std::string> out;
  for (const auto& w : gui.widgets())
    if (w.kind == "button" && w.label != "New rescue") out.push_back(w.label + (w.enabled ? "" : " (disabled)"));
  return out;
}

TEST(ImagePage, WithoutARescueItSaysWhereToStart) {
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  state.step = Step::Image;
  gui.frame(state);
  EXPECT_TRUE(gui.shows("No rescue in progress. Start on the Card step."));
  EXPECT_TRUE(buttons(gui).empty());
}

TEST(ImagePage, APausedRescueOffersToContinueOrScan) {
  OpenedRescue r(MiB);
  r.gui.frame(r.state);
  EXPECT_TRUE(r.gui.shows("Imaging stopped", "heading"));
  EXPECT_TRUE(r.gui.shows("Acme SD Reader   4.00 MB   saved in " + r.rescue.session.folder.string()));
  EXPECT_EQ(notes(r.gui), std::vector<std::string>{std::string("note-warning: ") + kPaused});
  EXPECT_EQ(buttons(r.gui),
            (std::vector<std::string>{"Continue imaging", "Scan what was rescued so far", "Open image folder"}));
  EXPECT_TRUE(r.gui.shows("Rescued: 1.00 MB  (25.00%)", "stat"));
  EXPECT_TRUE(r.gui.shows("Still to read: 3.00 MB", "stat"));

  r.gui.click(r.state, "Open image folder");
  EXPECT_EQ(r.computer.opened_with_shell, std::vector<std::string>{r.rescue.session.folder.string()});
  r.gui.click(r.state, "Scan what was rescued so far");
  EXPECT_EQ(r.state.step, Step::Scan);
}

TEST(ImagePage, NothingRescuedYetDisablesScanningAndWithoutRightsOffersARestart) {
  OpenedRescue r(0);
  r.state.is_admin = false;
  r.gui.frame(r.state);
  EXPECT_EQ(buttons(r.gui), (std::vector<std::string>{"Restart as administrator to continue",
                                                      "Scan what was rescued so far (disabled)", "Open image folder"}));
  r.gui.click(r.state, "Restart as administrator to continue");
  EXPECT_EQ(r.computer.restarts, 1);
  EXPECT_EQ(r.computer.closes, 1);
}

TEST(ImagePage, OutcomeTexts) {
  struct Case {
    const char* name;
    std::optional<ImagingOutcome> outcome;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"stopped", ImagingOutcome::stopped(), {std::string("note-warning: ") + kPaused}},
      {"card stopped responding",
       ImagingOutcome::card_stopped_responding(),
       {std::string("note-error: ") + kStoppedResponding,
        "muted: Remove the card, insert it again firmly, wait a few seconds, then continue. If this keeps happening, "
        "the card or the reader is failing: try a different reader, and let the card cool down between attempts."}},
      {"error", ImagingOutcome::error("Could not open the card for reading: gone"),
       {"note-error: Could not open the card for reading: gone"}},
      {"none", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedRescue r(2 * MiB);
    r.state.imaging_outcome = c.outcome;
    r.gui.frame(r.state);
    EXPECT_EQ(notes(r.gui), c.notes);
  }
}

TEST(ImagePage, ACompleteImageSaysWhatCouldNotBeReadAndLeadsToTheScan) {
  {
    OpenedRescue r(4 * MiB, 0, true);
    r.gui.frame(r.state);
    EXPECT_TRUE(r.gui.shows("Image complete", "heading"));
    EXPECT_EQ(notes(r.gui), (std::vector<std::string>{std::string("note-success: ") + kAllRead,
                                                      "checksum: SHA-256  " + std::string(64, 'a')}));
    EXPECT_EQ(buttons(r.gui), (std::vector<std::string>{"Continue to scan", "Open image folder"}));
    r.gui.click(r.state, "Continue to scan");
    EXPECT_EQ(r.state.step, Step::Scan);
  }
  {
    OpenedRescue r(4 * MiB - 1024, 1024, true);
    r.gui.frame(r.state);
    EXPECT_EQ(notes(r.gui).front(),
              "note-warning: 1.00 KB could not be read after every attempt. Files that touch those areas will be "
              "marked Poor. You can remove the card now.");
    EXPECT_TRUE(r.gui.shows("Unreadable: 1.00 KB", "stat"));
  }
}

TEST(ImagePage, AStoppedRunWithNothingLeftShowsImageCompleteWithoutThePausedNote) {
  OpenedRescue r(4 * MiB);
  r.state.imaging_outcome = ImagingOutcome::stopped();
  r.gui.frame(r.state);
  EXPECT_TRUE(r.gui.shows("Image complete", "heading"));
  EXPECT_TRUE(notes(r.gui).empty());
}

TEST(ImagePage, ContinueImagingNeedsTheSameCard) {
  OpenedRescue r(MiB);
  r.gui.frame(r.state);
  r.gui.click(r.state, "Continue imaging");
  EXPECT_EQ(r.state.attention,
            "The card for this image is not connected. Insert the same card, wait a few seconds, and try again.");
  EXPECT_FALSE(r.state.imaging_worker);
  EXPECT_GE(r.computer.list_calls, 2) << "the list is rebuilt first";
}

TEST(ImagePage, RunningControlsFollowThePhaseAndPauseStopsTheRun) {
  relvane::test::TempDir dir;
  relvane::test::write_bytes(dir / "card.bin", relvane::test::random_bytes(2 * MiB, 8));
  FakeComputer computer;
  CardDescription card = *simulated_card_description(dir / "card.bin");
  computer.cards.cards = {card};
  FaultPlan plan;
  plan.hang_at = MiB;
  computer.opener = simulated_card_opener(dir / "card.bin", plan);
  Gui gui;
  AppState state = gui.start(computer);
  state.chosen_card = card;
  state.image_folder = dir.path();
  ASSERT_TRUE(start_new_rescue(state));
  gui.frame(state);
  EXPECT_TRUE(gui.shows("Copying the readable areas", "heading"));
  EXPECT_EQ(buttons(gui), std::vector<std::string>{"Pause"});
  EXPECT_TRUE(gui.shows("Progress is saved as it goes. If the computer loses power or the card is pulled, the rescue "
                        "continues from where it stopped."));

  // What a later phase shows, from the snapshot the page draws.
  const auto shown_for = [&](ImagingPhase phase) {
    state.imaging_worker->progress->update([&](ImagingProgress& p) { p.phase = phase; });
    gui.frame(state);
    return buttons(gui);
  };
  const float pause_top = gui.find("Pause")->min.y;
  EXPECT_EQ(shown_for(ImagingPhase::ReReadSectors), std::vector<std::string>{"Stop and use what was rescued"});
  EXPECT_NEAR(gui.find("Stop and use what was rescued")->min.y, pause_top, 1.0f)
      << "the note's place was kept: the button does not jump when it appears";
  EXPECT_TRUE(gui.shows(
      "Everything that reads easily is already saved. Relvane is now working on the damaged areas, which can be very "
      "slow. You can stop at any time and use what has been rescued.",
      "note-warning"));
  EXPECT_EQ(shown_for(ImagingPhase::Checksum), std::vector<std::string>{"Skip checksum"});
  EXPECT_TRUE(gui.shows("0%", "progress"));
  EXPECT_EQ(shown_for(ImagingPhase::CopyReadable), std::vector<std::string>{"Pause"});

  gui.click(state, "Pause");
  for (int i = 0; i < 500 && state.imaging_worker; ++i) {
    gui.frame(state);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(state.imaging_worker);
  EXPECT_EQ(*state.imaging_outcome, ImagingOutcome::stopped());
  gui.frame(state);
  EXPECT_TRUE(gui.shows(kPaused, "note-warning"));
}

// A read the card does not answer: the page says how long it has waited and
// since the last good read while the frames go on, then the read is given up
// at the user's limit and the rescue goes on.
TEST(ImagePage, AStalledReadIsShownWhileTheWindowStaysResponsive) {
  relvane::test::TempDir dir;
  relvane::test::write_bytes(dir / "card.bin", relvane::test::random_bytes(2 * MiB, 9));
  FakeComputer computer;
  CardDescription card = *simulated_card_description(dir / "card.bin");
  computer.cards.cards = {card};
  FaultPlan plan;
  plan.hangs = {{MiB + 4096, std::chrono::milliseconds(30'000)}};
  computer.opener = simulated_card_opener(dir / "card.bin", plan);
  Gui gui;
  AppState state = gui.start(computer);
  state.chosen_card = card;
  state.image_folder = dir.path();
  state.extra_attempts = 0;
  state.read_timeout_seconds = 2;
  ASSERT_TRUE(start_new_rescue(state));
  std::optional<std::string> shown;
  int frames_while_stalled = 0;
  for (int i = 0; i < 1000 && state.imaging_worker; ++i) {
    gui.frame(state);
    const auto labels = gui.labels("stall");
    if (!labels.empty()) {
      ++frames_while_stalled;
      if (!shown) shown = labels.front();
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(shown) << "the stall was never shown";
  EXPECT_EQ(*shown,
            "The card has not answered for 1 s (last good read 1 s ago). The read is given up after 2 s and its area "
            "tried again later.");
  EXPECT_GE(frames_while_stalled, 5) << "the frames stopped while the read waited";
  ASSERT_FALSE(state.imaging_worker);
  EXPECT_EQ(*state.imaging_outcome, ImagingOutcome::completed());
  gui.frame(state);
  EXPECT_TRUE(gui.labels("stall").empty());
  // Given up twice (the block, then its sector): one sector is left unreadable.
  EXPECT_EQ(state.imaging_snapshot->timed_out_reads, 2u);
  EXPECT_EQ(state.imaging_snapshot->unreadable_bytes, 512u);
}

// A card whose controller answers only zeros, and a counterfeit card: once
// the image is complete, the page says what its bytes mean.
TEST(ImagePage, ACompleteImageOfABlankOrCounterfeitCardSaysSo) {
  struct Case {
    const char* name;
    bool zeros;
    std::optional<std::uint64_t> real_capacity;
    std::string says;
  };
  for (const Case& c : {Case{"zeros", true, std::nullopt, "The card returned only blank data"},
                        Case{"counterfeit", false, MiB, "This card reports 4 MB but stores only 1 MB"}}) {
    SCOPED_TRACE(c.name);
    relvane::test::TempDir dir;
    relvane::test::write_bytes(dir / "card.bin", relvane::test::random_bytes(4 * MiB, 10));
    FakeComputer computer;
    CardDescription card = *simulated_card_description(dir / "card.bin");
    computer.cards.cards = {card};
    FaultPlan plan;
    plan.answers_zeros = c.zeros;
    plan.real_capacity = c.real_capacity;
    computer.opener = simulated_card_opener(dir / "card.bin", plan);
    Gui gui;
    AppState state = gui.start(computer);
    state.chosen_card = card;
    state.image_folder = dir.path();
    ASSERT_TRUE(start_new_rescue(state));
    for (int i = 0; i < 1000 && (state.imaging_worker || state.session_reread.running()); ++i) {
      gui.frame(state);
      std::this_thread::sleep_for(10ms);
    }
    gui.frame(state);
    const auto notes = gui.labels("note-warning");
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(c.says); }))
        << ::testing::PrintToString(notes);
  }
}

// The card list is read by a worker after the click: the frames go on
// meanwhile, the button says it is looking, and imaging starts once the
// session's card is found.
TEST(ImagePage, RunningAgainWhenContinueImagingFindsTheCardOffTheFrame) {
  relvane::test::TempDir dir;
  relvane::test::write_bytes(dir / "card.bin", relvane::test::random_bytes(2 * MiB, 9));
  FakeComputer computer;
  CardDescription card = *simulated_card_description(dir / "card.bin");
  computer.cards.cards = {card};
  FaultPlan plan;
  plan.hang_at = MiB;
  computer.opener = simulated_card_opener(dir / "card.bin", plan);
  Gui gui;
  AppState state = gui.start(computer);
  state.chosen_card = card;
  state.image_folder = dir.path();
  ASSERT_TRUE(start_new_rescue(state));
  stop_imaging_if_running(state);
  for (int i = 0; i < 500 && state.imaging_worker; ++i) {
    gui.frame(state);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(state.imaging_worker);

  computer.list_delay = 400ms;
  gui.click_landing(state, "Continue imaging");
  for (int i = 0; i < 3; ++i) {
    const auto before = Clock::now();
    gui.frame(state);
    EXPECT_LT(Clock::now() - before, 200ms) << "the frame waits for no card list";
  }
  ASSERT_NE(gui.find("Looking for the card\u2026", "button"), nullptr);
  EXPECT_FALSE(gui.find("Looking for the card\u2026", "button")->enabled);
  gui.settle(state);
  ASSERT_TRUE(state.imaging_worker) << state.attention.value_or("");
  EXPECT_NE(computer.list_thread, std::this_thread::get_id());
  on_exit(state);
}

TEST(ImagePage, TimeLeftText) {
  EXPECT_EQ(time_left_text(59), "59 s");
  EXPECT_EQ(time_left_text(61), "1 min 01 s");
  EXPECT_EQ(time_left_text(3599), "59 min 59 s");
  EXPECT_EQ(time_left_text(3600), "1 h 00 min");
  EXPECT_EQ(time_left_text(90061), "25 h 01 min");
}

}  // namespace
}  // namespace relvane::app

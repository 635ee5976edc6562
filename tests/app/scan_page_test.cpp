// The Scan step and the recovery as the application state runs them, with
// real scans of the demonstration card's FAT16 filesystem: scanning,
// stopping, findings, saving, and what reopening, "New rescue" and closing
// do with both workers.
#include <thread>

#include <gtest/gtest.h>

#include "app/demo_card.h"
#include "app/file_list.h"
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

// Frames until both workers have been taken over, at most ~30 s.
void run_until_idle(Gui& gui, AppState& state) {
  // At most 3000 rounds with a 10 ms sleep each, so 30 s plus the time spent drawing. It is the
  // frames that take over a finished worker, so waiting without drawing would not end the loop.
  for (int i = 0; i < 3000 && (state.scan_worker || state.recovery_worker); ++i) {
    gui.frame(state);
    std::this_thread::sleep_for(10ms);
  }
  // A fatal assertion returns from this helper only, and the calling test carries on. That is why
  // callers still assert that a result exists before they dereference it.
  ASSERT_FALSE(state.scan_worker || state.recovery_worker) << "the job never ended";
  // One more frame with both workers gone, so the widgets that tests look up afterwards were drawn
  // from the finished state.
  gui.frame(state);
}

// A completed rescue of the 16 MiB demonstration card whose longer damaged
// area stayed unreadable, opened on the Scan step.
struct DemoRescue {
  // The checks in here are EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. The rescue is built up on disk first and opened from its session
  // file last.
  DemoRescue() {
    auto demo = make_demo_card(dir.path() / "demo", 16 * MiB);
    EXPECT_TRUE(demo);
    auto made = create_rescue(dir.path(), test_card("S1", 16 * MiB));
    EXPECT_TRUE(made);
    rescue = std::move(*made);
    // Puts the demonstration card's contents where the session keeps its image, replacing an image
    // file already at that path.
    fs::copy_file(demo->image, image_path(rescue.session), fs::copy_options::overwrite_existing);
    // The end of a range is exclusive: the length marked in the map and the unreadable byte count
    // are both end minus start.
    const auto [bad_start, bad_end] = demo->faults.bad_ranges[2];
    // The whole card is marked first and the damaged range over it. In the other order the second
    // call would cover the damage, and the map would claim a full read.
    rescue.map.mark(0, 16 * MiB, BlockStatus::Rescued);
    rescue.map.mark(bad_start, bad_end - bad_start, BlockStatus::Unreadable);
    EXPECT_TRUE(write_map_file(rescue.map, map_path(rescue.session), 0, '+', 1));
    rescue.session.completed = true;
    rescue.session.unreadable_bytes = bad_end - bad_start;
    EXPECT_TRUE(save_session(rescue.session));
    // The state is loaded from the session path, not from the rescue object, so the image, map and
    // session must all be on disk by now.
    state = gui.start(computer, session_path(rescue.session));
  }
  // Starts the scan directly instead of through the button and returns once it was taken over.
  // Deep scan is on in a fresh state, so it has to be switched off here.
  void quick_scan() {
    state.deep_scan = false;
    start_scan(state);
    run_until_idle(gui, state);
  }
  // On the Recover page with the save folder's facts known, as a user is
  // when the Recover button can be pressed.
  void ready_to_save(const fs::path& folder) {
    state.recover_folder = folder;
    state.step = Step::Recover;
    gui.settle(state);
  }
  // Members are destroyed in reverse order: the state goes first, then the gui and computer it was
  // started with, and the directory holding all their files last. Keep the directory at the top.
  relvane::test::TempDir dir;
  Rescue rescue;
  FakeComputer computer;
  Gui gui;
  AppState state;
};

std::vector<std::string> stats(const Gui& gui) { return gui.labels("stat"); }

TEST(ScanStep, AQuickScanListsTheCardTicksEverythingAndLeadsToRecover) {
  DemoRescue r;
  ASSERT_EQ(r.state.step, Step::Scan);
  r.gui.frame(r.state);
  EXPECT_TRUE(r.gui.shows("Start scan", "button"));
  EXPECT_FALSE(step_entries(r.state)[3].enabled);
  // Plants the outcome of an earlier recovery, so that the check after the scan proves a new scan
  // clears it. Without this the field would be empty anyway.
  r.state.recovery_result = RecoveryResult(Unexpected(std::string("an earlier run")));

  // The box starts ticked, so one click turns deep scan off.
  r.gui.click(r.state, "Deep scan: also search every sector for lost folders and file signatures");
  EXPECT_FALSE(r.state.deep_scan);
  r.gui.click(r.state, "Start scan");
  run_until_idle(r.gui, r.state);

  ASSERT_TRUE(r.state.scan_result);
  const auto& files = r.state.scan_result->files;
  EXPECT_EQ(files.size(), 7U);
  // One flag per listed file, all set, including the file marked poor.
  EXPECT_EQ(r.state.ticks.flags(), std::vector<bool>(files.size(), true));
  EXPECT_FALSE(r.state.recovery_result);
  // The four origins add up to the seven files: 6 + 1 + 0 + 0. "Marked poor" is a judgement on
  // files already counted there, so it does not add to the sum.
  EXPECT_EQ(stats(r.gui), (std::vector<std::string>{"Existing: 6", "Deleted: 1", "Lost folder: 0", "Carved: 0",
                                                    "Marked poor: 1"}));
  EXPECT_TRUE(r.gui.shows("Scan again", "button"));
  const auto entries = step_entries(r.state);
  EXPECT_TRUE(entries[2].done);
  EXPECT_TRUE(entries[3].enabled);
  r.gui.click(r.state, "Review and recover files");
  EXPECT_EQ(r.state.step, Step::Recover);
  EXPECT_TRUE(r.gui.shows("7 shown of 7   7 ticked (" + size_text(ticked_totals(r.state).bytes) + ")"));
}

// "Scan again" drops the findings, but only after the frame in which the
// click lands: in it, the side bar and the page agree.
TEST(ScanStep, TheFrameOfScanAgainShowsOneStateInSideBarAndPage) {
  DemoRescue r;
  r.quick_scan();
  r.gui.click_landing(r.state, "Scan again", "button");
  const WidgetRecord* recover = r.gui.find("Recover", "side-entry");
  ASSERT_NE(recover, nullptr);
  // Either both show the findings or neither does; the test accepts both cases and fails only when
  // they differ. It compares drawn widgets because the state has already moved on after this
  // frame.
  EXPECT_EQ(recover->enabled, r.gui.shows("What was found", "heading"));
  // Once that frame is drawn, the findings are gone and the scan runs.
  EXPECT_FALSE(r.state.scan_result);
  EXPECT_TRUE(r.state.scan_worker);
  run_until_idle(r.gui, r.state);
  EXPECT_TRUE(r.state.scan_result);
}

TEST(ScanStep, AStoppedScanKeepsItsPartialResultWithTheStopMessage) {
  DemoRescue r;
  ASSERT_TRUE(r.state.deep_scan);
  start_scan(r.state);
  ASSERT_TRUE(r.state.scan_worker);
  EXPECT_FALSE(step_entries(r.state)[0].enabled);
  // This only asks for the stop. The worker stays in place until the frames below take it over,
  // and it still hands in a result, flagged as stopped.
  stop_scan(r.state);
  run_until_idle(r.gui, r.state);
  ASSERT_TRUE(r.state.scan_result);
  EXPECT_TRUE(r.state.scan_result->stopped);
  EXPECT_TRUE(r.gui.shows("The scan was stopped early. The list is incomplete.", "muted"));
  // How many files were listed before the stop depends on timing, so the ticks are compared with
  // the list's own length and not with a fixed number.
  EXPECT_EQ(r.state.ticks.size(), r.state.scan_result->files.size());
}

TEST(ScanStep, AnImageWithoutFilesSaysWhatToTryAsTheDeepBoxChanges) {
  relvane::test::TempDir dir;
  const fs::path image = dir.path() / "blank.img";
  // The vector's bytes are all zero, so the image holds no filesystem and no file contents to
  // find.
  relvane::test::write_bytes(image, std::vector<std::byte>(MiB));
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer, image);
  state.deep_scan = false;
  start_scan(state);
  run_until_idle(gui, state);
  ASSERT_TRUE(state.scan_result);
  EXPECT_TRUE(state.scan_result->files.empty());
  // Recover opens up because a scan result exists, even one with an empty list.
  EXPECT_TRUE(step_entries(state)[3].enabled);
  EXPECT_TRUE(gui.shows("No files were listed. Try a deep scan.", "note-warning"));
  EXPECT_FALSE(gui.shows("Review and recover files"));
  EXPECT_EQ(gui.labels("note-warning").size(), 1U);
  // Only the box changes here; no new scan runs. The advice is worked out from the box as it
  // stands now, and with deep scan ticked there is nothing further to suggest.
  gui.click(state, "Deep scan: also search every sector for lost folders and file signatures");
  EXPECT_TRUE(gui.shows("No files were found in this image.", "note-warning"));
}

TEST(ScanStep, AMapBesideTheImageThatCannotBeReadIsSaidFirst) {
  relvane::test::TempDir dir;
  const fs::path image = dir.path() / "blank.img";
  relvane::test::write_bytes(image, std::vector<std::byte>(MiB));
  // The last line has a start and a size but no status, so parsing fails on it, and the message
  // quotes exactly that line.
  relvane::test::write_text(dir.path() / "blank.map", "0x0 ? 1\n0x0 0x80000 +\n0x80000 0x400");  // cut off
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer, image);
  state.deep_scan = false;
  start_scan(state);
  run_until_idle(gui, state);
  ASSERT_TRUE(state.scan_result);
  // Fatal on purpose: calling front() on an empty list would be undefined behaviour.
  ASSERT_FALSE(state.scan_result->messages.empty());
  EXPECT_TRUE(state.scan_result->messages.front().starts_with(
      "The map file blank.map beside the image could not be read (bad map line: 0x80000 0x400)."))
      << state.scan_result->messages.front();
}

TEST(ScanStep, AnImageThatCannotBeOpenedStartsNoScan) {
  DemoRescue r;
  // The image disappears after the rescue was opened, so the failure comes when the scan starts.
  // It must end in a message and no worker.
  fs::remove(image_path(r.rescue.session));
  r.gui.click(r.state, "Start scan");
  EXPECT_FALSE(r.state.scan_worker);
  ASSERT_TRUE(r.state.attention);
  EXPECT_TRUE(r.state.attention->starts_with("Could not open the image file: ")) << *r.state.attention;
}

TEST(RecoverStep, SavesTheTickedFilesAndOpensFolderAndReport) {
  DemoRescue r;
  r.quick_scan();
  r.state.step = Step::Recover;
  r.gui.frame(r.state);
  EXPECT_TRUE(r.gui.shows("Choose a folder to save into. It must not be on the damaged card.", "problem"));
  const WidgetRecord* button = r.gui.find("Recover 7 files", "button");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->enabled);

  const fs::path out = r.dir.path() / "saved";
  // The answer the fake folder picker gives, set before the click that opens it.
  r.computer.folder_answer = out;
  r.gui.click(r.state, "Choose folder");
  EXPECT_EQ(r.computer.picker_titles.back(), "Folder for recovered files (not on the damaged card)");
  EXPECT_TRUE(r.gui.shows(out.string(), "folder"));
  EXPECT_TRUE(r.gui.shows("Good: listed by the card and fully read.   Check: recovered from deleted, lost or unnamed "
                          "data, open it to confirm.   Poor: known damage.",
                          "muted"));
  r.gui.click(r.state, "Recover 7 files");
  run_until_idle(r.gui, r.state);

  // Two layers: the outer one says that a recovery has ended, the inner one that it ended without
  // an error. Both must hold before the double dereference below.
  ASSERT_TRUE(r.state.recovery_result && *r.state.recovery_result);
  // A reference into the state's result, not a copy. "Back to the file list" clears that result,
  // so the summary must not be used after that click.
  const RecoverySummary& summary = **r.state.recovery_result;
  EXPECT_EQ(summary.files_saved, 7U);
  EXPECT_TRUE(r.gui.shows("Files saved", "heading"));
  EXPECT_TRUE(r.gui.shows("7 files (" + size_text(summary.bytes_saved) + ") saved to " + out.string(),
                          "note-success"));
  EXPECT_TRUE(fs::exists(summary.report_path));
  EXPECT_TRUE(fs::exists(out / "Existing files" / "DCIM" / "100DEMO" / "IMG_0001.BMP"));
  EXPECT_TRUE(step_entries(r.state)[3].done);
  r.gui.click(r.state, "Open folder");
  r.gui.click(r.state, "Open report");
  EXPECT_EQ(r.computer.opened_with_shell, (std::vector<std::string>{out.string(), summary.report_path.string()}));
  // Without a program to open it, the button says so instead of doing nothing.
  r.computer.no_opener = true;
  r.gui.click(r.state, "Open folder");
  ASSERT_TRUE(r.state.attention);
  EXPECT_EQ(*r.state.attention, "Relvane found no program on this computer to open " + out.string() +
                                    " with. Open it from your file manager.");
  r.gui.click(r.state, "OK");
  r.gui.click(r.state, "Back to the file list");
  EXPECT_FALSE(r.state.recovery_result);
  EXPECT_TRUE(r.gui.shows("Recover 7 files", "button"));
}

TEST(RecoverStep, AFolderOnTheRescuedCardBlocksSaving) {
  DemoRescue r;
  r.quick_scan();
  r.state.step = Step::Recover;
  // The list contains the same card the rescue was made from, and the fake computer places the
  // folder on a disk. Together they let the page recognise the folder as being on that card.
  r.state.card_list.cards = {test_card("S1", 16 * MiB)};
  r.computer.disk = DiskOfPath::on_disk(3);
  r.state.recover_folder = r.dir.path() / "on the card";
  r.gui.settle(r.state);
  EXPECT_FALSE(r.gui.find("Recover 7 files", "button")->enabled);
  EXPECT_TRUE(r.gui.shows("That folder is on the card being rescued. Saving there would overwrite the data you are "
                          "trying to recover.",
                          "problem"));
  // Called directly, past the disabled button: the function itself must also refuse to start.
  start_recovery(r.state);
  EXPECT_FALSE(r.state.recovery_worker);
}

TEST(RecoverStep, AStopBetweenFilesEndsEarlyWithAReport) {
  DemoRescue r;
  r.quick_scan();
  r.ready_to_save(r.dir.path() / "saved");
  start_recovery(r.state);
  ASSERT_TRUE(r.state.recovery_worker);
  stop_recovery(r.state);
  r.state.step = Step::Recover;
  run_until_idle(r.gui, r.state);
  ASSERT_TRUE(r.state.recovery_result && *r.state.recovery_result);
  const RecoverySummary& summary = **r.state.recovery_result;
  EXPECT_TRUE(summary.stopped);
  // Where the stop takes effect depends on timing, so any count below seven will do, even zero.
  // The report must exist regardless.
  EXPECT_LT(summary.files_saved, 7U);
  EXPECT_TRUE(fs::exists(summary.report_path));
  EXPECT_TRUE(r.gui.shows("Stopped early", "heading"));
}

TEST(ScanAndRecoverState, ReopeningNewRescueAndClosingHandleBothWorkers) {
  DemoRescue r;
  r.quick_scan();
  r.state.type_filter = 1;
  r.state.search = "img";
  r.state.rows_stale = true;
  r.ready_to_save(r.dir.path() / "saved");
  start_recovery(r.state);
  run_until_idle(r.gui, r.state);
  ASSERT_TRUE(r.state.recovery_result);

  // Reopening the rescue forgets what was found and saved.
  resume_from_path(r.state, session_path(r.rescue.session));
  EXPECT_FALSE(r.state.scan_result);
  EXPECT_FALSE(r.state.image_reader);
  EXPECT_FALSE(r.state.recovery_result);
  EXPECT_FALSE(step_entries(r.state)[3].enabled);

  // Closing during a recovery waits for it to finish the file in hand.
  r.quick_scan();
  // A report of the same second cannot share the first one's folder.
  r.ready_to_save(r.dir.path() / "saved again");
  start_recovery(r.state);
  ASSERT_TRUE(r.state.recovery_worker);
  // No frame is drawn between the start and the checks, so on_exit itself has to wait for the
  // worker and store its result.
  on_exit(r.state);
  EXPECT_FALSE(r.state.recovery_worker);
  ASSERT_TRUE(r.state.recovery_result && *r.state.recovery_result);
  EXPECT_TRUE(fs::exists((*r.state.recovery_result)->report_path));

  // Closing during a scan stops it within a second and leaves no thread
  // behind: once on_exit returns, nothing but this test holds the scan's
  // progress record.
  r.state.deep_scan = true;
  start_scan(r.state);
  ASSERT_TRUE(r.state.scan_worker);
  // Both pointers are taken now because the worker is gone after on_exit. They let the test see
  // that the stop was requested and that the thread has released its share of the progress record.
  const std::shared_ptr<StopFlag> stop = r.state.scan_worker->stop_flag();
  const std::shared_ptr<ScanProgress> progress = r.state.scan_worker->progress();
  const auto before = Clock::now();
  on_exit(r.state);
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_FALSE(r.state.scan_worker);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(progress.use_count(), 1);

  // "New rescue" puts every filter back.
  r.state.hide_poor = true;
  r.state.source_filter = 1;
  r.state.sort_column = SortColumn::Size;
  reset(r.state);
  // The type filter and the search text were set before the first recovery, the other filters just
  // above. Sorting, deep scan and the save folder return to their starting values as well.
  EXPECT_EQ(r.state.type_filter, 0);
  EXPECT_EQ(r.state.source_filter, 255);
  EXPECT_FALSE(r.state.hide_poor);
  EXPECT_TRUE(r.state.search.empty());
  EXPECT_TRUE(r.state.deep_scan);
  EXPECT_EQ(r.state.sort_column, SortColumn::None);
  EXPECT_FALSE(r.state.recover_folder);
}

// The verifier goes at once when its list does: a new scan, New rescue
// and closing the window each stop it within a second, however long the
// file in hand takes.
TEST(ScanAndRecoverState, TheVerifierStopsWithinASecondWhenItsListGoes) {
  DemoRescue r;
  // Far longer than the one second limit, so a stop that waited for the file in hand would fail
  // the checks. It also keeps the verifier busy whenever the test looks at it.
  r.computer.verify_delay = 20s;
  r.quick_scan();
  ASSERT_TRUE(r.state.verifier.running());
  const auto timed = [&](auto what) {
    const auto before = Clock::now();
    what();
    return Clock::now() - before;
  };
  EXPECT_LT(timed([&] { start_scan(r.state); }), 1s) << "a new scan";
  EXPECT_FALSE(r.state.verifier.running());
  // Taking over the new scan's result starts the verifier again for the new list, which sets up
  // the next case.
  run_until_idle(r.gui, r.state);
  ASSERT_TRUE(r.state.verifier.running());
  EXPECT_LT(timed([&] { on_exit(r.state); }), 1s) << "the window closing";
  EXPECT_FALSE(r.state.verifier.running());
  // The state can still be used after on_exit, so a further scan provides a running verifier for
  // the last case.
  start_scan(r.state);
  run_until_idle(r.gui, r.state);
  ASSERT_TRUE(r.state.verifier.running());
  EXPECT_LT(timed([&] { reset(r.state); }), 1s) << "New rescue";
  EXPECT_FALSE(r.state.verifier.running());
}

// After a scan every file gets its verdict in the background; the list
// shows them as they come.
TEST(ScanAndRecoverState, VerdictsLandInTheFileListAfterAScan) {
  DemoRescue r;
  r.quick_scan();
  r.state.step = Step::Recover;
  // Gives the verifier up to 500 rounds of 10 ms, about 5 s, while frames are drawn.
  for (int i = 0; i < 500 && r.state.verifier.running(); ++i) {
    r.gui.frame(r.state);
    std::this_thread::sleep_for(10ms);
  }
  // The verifier may finish after the last frame in the loop was drawn; this one shows the
  // remaining verdicts.
  r.gui.frame(r.state);
  EXPECT_EQ(r.computer.verified_order().size(), r.state.scan_result->files.size());
  EXPECT_EQ(r.gui.labels("verified").size(), r.gui.labels("row").size());
  EXPECT_TRUE(r.gui.shows("Verified", "column"));
}

TEST(Pace, TimeLeftWaitsForAFewSecondsAndATotalAndQuietShowsAfterTwo) {
  const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));
  Pace pace{t0, t0, 0};
  // The count rises from 0 to 100 at 1 s, which makes that moment the last sign of progress for
  // the quiet times below.
  note_progress(pace, t0 + 1s, 100);
  // Only 2 s have passed since the start, too early for an estimate.
  EXPECT_FALSE(seconds_left(pace, t0 + 2s, 100, 1000));
  // 400 in 4 s is 100 a second, and the 600 still to do take 6 s.
  EXPECT_EQ(seconds_left(pace, t0 + 4s, 400, 1000), std::optional<std::uint64_t>(6));
  // Without a total there is nothing to count down to, and with nothing done, as in the next line,
  // there is no rate to divide by.
  EXPECT_FALSE(seconds_left(pace, t0 + 4s, 400, 0));
  EXPECT_FALSE(seconds_left(pace, t0 + 4s, 0, 1000));
  // Quiet since 1 s, so 1.9 s here, just under the limit of two. At 3 s it is exactly 2 and gets
  // shown.
  EXPECT_FALSE(quiet_seconds(pace, t0 + 2900ms));
  EXPECT_EQ(quiet_seconds(pace, t0 + 3s), std::optional<std::uint64_t>(2));
  // The same count again is not progress, so the quiet time still runs from 1 s: at 8 s it is 7,
  // not 5.
  note_progress(pace, t0 + 3s, 100);
  EXPECT_EQ(quiet_seconds(pace, t0 + 8s), std::optional<std::uint64_t>(7));
  // A rise by a single unit is enough to restart the quiet time. One second later is again below
  // the limit, so nothing is shown.
  note_progress(pace, t0 + 8s, 101);
  EXPECT_FALSE(quiet_seconds(pace, t0 + 9s));
  EXPECT_EQ(time_left_text(6), "6 s");
}

}  // namespace
}  // namespace relvane::app

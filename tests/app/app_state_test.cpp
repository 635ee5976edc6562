// The application state without a window: start-up with a path, the card
// list refresh, the side bar's step model while imaging runs, "New rescue",
// and closing during imaging.
#include "app/app_state.h"

#include <cmath>
#include <fstream>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "app/look.h"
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

// The offsets and card sizes below are multiples of this unit, so a hang falls exactly on the
// border between a copied and an uncopied MiB.
constexpr std::uint64_t MiB = 1'048'576;

// A card image file, its simulated card in the fake card list, and a fault
// plan for it.
struct SimulatedCard {
  // The file has to be written before the description is taken from it, and the dereference relies
  // on that having worked. Random content matters to run_until_first_mib_copied: it tells copied
  // bytes from room in the image that is still unwritten.
  SimulatedCard(const fs::path& dir, std::uint64_t size) {
    source = dir / "card.bin";
    relvane::test::write_bytes(source, relvane::test::random_bytes(size, 5));
    card = *simulated_card_description(source);
  }
  // The opener is built from the plan here, so a test sets plan.hang_at before it calls this. The
  // card list is only read when the state asks for it, so a call before Gui::start also puts the
  // card into the start-up list.
  void plug_into(FakeComputer& computer) const {
    computer.cards.cards = {card};
    computer.opener = simulated_card_opener(source, plan);
  }
  fs::path source;
  CardDescription card;
  // The tests here change only hang_at, the byte offset whose read does not come back until
  // imaging is stopped.
  FaultPlan plan;
};

// Frames until the job has copied the first MiB into the image (the next
// read then hangs, with hang_at = 1 MiB), at most ~20 s.
void run_until_first_mib_copied(Gui& gui, AppState& state, const fs::path& source) {
  // Read once outside the loop, as the card file does not change; only the image grows.
  const std::vector<std::byte> expected = relvane::test::read_bytes(source);
  for (int i = 0; i < 2000; ++i) {
    gui.frame(state);
    const std::vector<std::byte> image = relvane::test::read_bytes(state.image_file);
    // The size is checked first because std::equal would otherwise run past the end of a shorter
    // image. Size alone is not enough, since a file can have its length before it has its data.
    if (image.size() >= MiB && std::equal(expected.begin(), expected.begin() + MiB, image.begin())) return;
    std::this_thread::sleep_for(10ms);
  }
  // FAIL leaves only this helper, so after a timeout the calling test goes on with its next line.
  FAIL() << "the first MiB never arrived";
}

// Frames until the imaging worker has been taken over, at most ~20 s.
void run_until_imaging_ends(Gui& gui, AppState& state) {
  // Sleeping alone would not end this loop: the worker is taken over inside a frame, so frames
  // have to keep coming after the thread has finished.
  for (int i = 0; i < 2000 && state.imaging_worker; ++i) {
    gui.frame(state);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(state.imaging_worker);
  // The worker being gone is not yet the end: settle also keeps drawing while session_reread is
  // running.
  gui.settle(state);  // the session and map as imaging left them
}

TEST(AppStartUp, ReopensASessionOnTheImageOrScanStep) {
  relvane::test::TempDir dir;
  // test_card's default size of 4 MiB is where the 4 * MiB figures below come from.
  auto rescue = create_rescue(dir.path(), test_card("S1"));
  ASSERT_TRUE(rescue);
  const fs::path session_file = session_path(rescue->session);

  FakeComputer computer;
  Gui gui;
  AppState unfinished = gui.start(computer, session_file);
  EXPECT_EQ(unfinished.step, Step::Image);
  ASSERT_TRUE(unfinished.imaging_outcome);
  EXPECT_EQ(*unfinished.imaging_outcome, ImagingOutcome::stopped());
  EXPECT_EQ(unfinished.image_file, dir.path() / rescue->session.folder.filename() / "card.img");
  ASSERT_TRUE(unfinished.imaging_snapshot);
  // Nothing has been read yet, so the whole card is still to read.
  EXPECT_EQ(unfinished.imaging_snapshot->still_to_read_bytes, 4 * MiB);
  EXPECT_FALSE(unfinished.attention);

  // The same rescue once every byte is read and the session says so.
  RescueMap map = rescue->map;
  // Marks the range from 0 up to 4 MiB, the full card, on a copy of the map.
  map.mark(0, 4 * MiB, BlockStatus::Rescued);
  // The second start reads everything from disk again, so both halves must be there: the map with
  // every byte rescued and the session with completed set.
  ASSERT_TRUE(write_map_file(map, map_path(rescue->session), 4 * MiB, '+', 1));
  Session done = rescue->session;
  done.completed = true;
  ASSERT_TRUE(save_session(done));
  AppState completed = gui.start(computer, session_file);
  EXPECT_EQ(completed.step, Step::Scan);
  EXPECT_FALSE(completed.imaging_outcome);
  EXPECT_TRUE(completed.session->completed);
}

TEST(AppStartUp, APathThatCannotBeOpenedLeavesTheCardStepWithAttention) {
  relvane::test::TempDir dir;
  relvane::test::write_text(dir / "card.relvane.json", "{ not json");
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer, dir / "card.relvane.json");
  EXPECT_EQ(state.step, Step::Card);
  ASSERT_TRUE(state.attention);
  // The expected text comes from opening the same path directly, so the test holds whatever the
  // wording is, as long as start-up passes the error on unchanged.
  EXPECT_EQ(*state.attention, open_existing(dir / "card.relvane.json").error());
  EXPECT_FALSE(state.session);

  gui.frame(state);
  // The message is the label of the drawn note, so this finds it only if the page shows the full
  // text.
  EXPECT_TRUE(gui.shows(*state.attention, "note-error"));
  gui.click(state, "OK");
  EXPECT_FALSE(state.attention);
}

// advance, then until the card list asked for (if any) has come back.
void advance_and_wait(AppState& state) {
  advance(state);
  // A Worker counts as running until it is joined, not just until its body has returned, so the
  // loop calls advance again instead of only sleeping. 500 turns of 2 ms bound the wait to about a
  // second.
  for (int i = 0; i < 500 && state.card_refresh.running(); ++i) {
    std::this_thread::sleep_for(2ms);
    advance(state);
  }
}

TEST(AppCardList, RebuiltAfterMoreThanThreeSecondsOnlyOnTheIdleCardStep) {
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  // Start-up reads the list once by itself, so the counts below begin at 1.
  EXPECT_EQ(computer.list_calls, 1);

  // Only the fake clock moves, so the limit can be met to the millisecond without waiting: 3.000 s
  // since the last read is too early, 3.001 s is enough.
  computer.now += 3s;
  advance_and_wait(state);
  EXPECT_EQ(computer.list_calls, 1) << "exactly 3 s does not refresh";
  computer.now += 1ms;
  advance_and_wait(state);
  EXPECT_EQ(computer.list_calls, 2);

  // The frames the window asks for while idle (every 2 s) refresh the list
  // every 3 to 4 seconds.
  for (int i = 0; i < 10; ++i) {
    // 2 s after a read is too early and 4 s is late enough, so every second step reads the list:
    // ten steps give five reads.
    computer.now += 2s;
    advance_and_wait(state);
  }
  EXPECT_EQ(computer.list_calls, 2 + 5);

  state.step = Step::Image;
  // 10 s is far beyond the limit, so only the step can be what holds the read back.
  computer.now += 10s;
  advance_and_wait(state);
  EXPECT_EQ(computer.list_calls, 7) << "not on another step";
}

TEST(AppCardList, AReaderThatTakesItsTimeNeverHoldsAFrame) {
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  std::atomic<bool> answer{false};
  // Replaced after start, whose own read must not block. This reader ignores the stop flag and
  // ends only once answer is true, so answer has to be set before the state goes away, or joining
  // the thread would wait forever.
  state.services.list_cards = [&answer](const StopFlag&) {
    while (!answer.load()) std::this_thread::sleep_for(1ms);
    CardList list;
    list.cards = {test_card("late")};
    return list;
  };
  // More than 3 s, so the first of the frames below starts the slow read and the others run beside
  // it.
  computer.now += 4s;
  for (int i = 0; i < 5; ++i) {
    // This is the real clock, not computer.now, as the time a frame truly takes is what counts
    // here.
    const auto before = Clock::now();
    gui.frame(state);
    EXPECT_LT(Clock::now() - before, 200ms);
  }
  request_card_refresh(state);  // "Refresh" while one is under way: another read follows it
  answer = true;
  gui.settle(state);
  ASSERT_EQ(state.card_list.cards.size(), 1u);
  EXPECT_EQ(state.card_list.cards[0].serial, "late");
}

TEST(AppCardList, TheChosenCardIsForgottenWhenItGoesAway) {
  FakeComputer computer;
  computer.cards.cards = {test_card("A"), test_card("B")};
  Gui gui;
  AppState state = gui.start(computer);
  // A copy of the second entry, so changing the fake list later does not change the choice along
  // with it.
  state.chosen_card = computer.cards.cards[1];

  computer.now += 4s;
  advance_and_wait(state);
  EXPECT_TRUE(state.chosen_card) << "still there";

  // The same card with another write-protect state is another card.
  computer.cards.cards[1].write_protect = WriteProtect::Writable;
  computer.now += 4s;
  advance_and_wait(state);
  // Serial, size and place in the list are unchanged, so the comparison must take in write_protect
  // too.
  EXPECT_FALSE(state.chosen_card);
}

TEST(AppSteps, WhileImagingOnlyTheImageEntryIsEnabledAndTheListRests) {
  relvane::test::TempDir dir;
  SimulatedCard sim(dir.path(), 2 * MiB);
  // On a 2 MiB card this leaves the first half copied and the second half unread, a steady state
  // to look at while the worker is running.
  sim.plan.hang_at = MiB;  // the run waits there until it is stopped
  FakeComputer computer;
  sim.plug_into(computer);
  Gui gui;
  AppState state = gui.start(computer);
  state.chosen_card = sim.card;
  state.image_folder = dir.path();
  state.stopped_using_confirmed = true;
  ASSERT_TRUE(start_new_rescue(state));
  EXPECT_EQ(state.step, Step::Image);

  gui.frame(state);
  // The indexes follow the side bar: 0 Card, 1 Image, 2 Scan, 3 Recover.
  const auto entries = step_entries(state);
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_TRUE(entries[1].enabled);
  EXPECT_FALSE(entries[2].enabled);
  EXPECT_FALSE(entries[3].enabled);
  EXPECT_TRUE(entries[4].enabled);
  EXPECT_TRUE(entries[0].done);
  // The same rule read from the drawn widgets. The kind limits the search to the side bar, in case
  // the page has a widget with the same label.
  for (const char* title : {"Card", "Scan", "Recover"}) EXPECT_FALSE(gui.find(title, "side-entry")->enabled) << title;
  EXPECT_FALSE(gui.find("New rescue")->enabled);
  EXPECT_EQ(gui.frame(state), 250ms) << "progress needs only a few frames a second";

  // Taken as a plain number before the clock moves, to compare with the live counter afterwards.
  const int calls = computer.list_calls;
  state.step = Step::Card;  // even on the Card step, a running worker stops the refresh
  computer.now += 10s;
  advance(state);
  EXPECT_EQ(computer.list_calls, calls);
  state.step = Step::Image;

  // The stop must not come earlier: with nothing copied yet, the Scan entry would stay disabled
  // and the check below would not hold.
  run_until_first_mib_copied(gui, state, sim.source);
  stop_imaging_if_running(state);
  run_until_imaging_ends(gui, state);
  EXPECT_EQ(*state.imaging_outcome, ImagingOutcome::stopped());
  const auto after = step_entries(state);
  EXPECT_TRUE(after[0].enabled);
  EXPECT_TRUE(after[2].enabled) << "1 MiB was rescued before the hang";
  EXPECT_EQ(gui.frame(state), 2000ms);
}

TEST(AppSteps, ScanStaysDisabledWhenNothingWasRescued) {
  relvane::test::TempDir dir;
  SimulatedCard sim(dir.path(), MiB);
  // The very first read hangs, so nothing can be rescued however late the stop comes, and there is
  // no progress to wait for first.
  sim.plan.hang_at = 0;
  FakeComputer computer;
  sim.plug_into(computer);
  Gui gui;
  AppState state = gui.start(computer);
  state.chosen_card = sim.card;
  state.image_folder = dir.path();
  ASSERT_TRUE(start_new_rescue(state));
  stop_imaging_if_running(state);
  run_until_imaging_ends(gui, state);
  EXPECT_FALSE(step_entries(state)[2].enabled);
  // The Image entry stays open, since this rescue has a session whose imaging can go on.
  EXPECT_TRUE(step_entries(state)[1].enabled);
}

TEST(AppSteps, AnImageMadeElsewhereKeepsTheImageEntryDisabled) {
  relvane::test::TempDir dir;
  // A bare image with neither session nor map in its folder, so there is no imaging to go back to.
  relvane::test::write_bytes(dir / "other.dd", relvane::test::random_bytes(MiB, 2));
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer, dir / "other.dd");
  EXPECT_EQ(state.step, Step::Scan) << "no map beside it: all of it counts as rescued";
  EXPECT_EQ(state.image_file, dir / "other.dd");
  const auto entries = step_entries(state);
  EXPECT_FALSE(entries[1].enabled);
  EXPECT_TRUE(entries[2].enabled);
}

TEST(AppReset, NewRescueKeepsCardListAndAdministratorFlag) {
  relvane::test::TempDir dir;
  auto rescue = create_rescue(dir.path(), test_card("S1"));
  ASSERT_TRUE(rescue);
  FakeComputer computer;
  computer.cards.cards = {test_card("S1")};
  computer.admin = false;
  Gui gui;
  AppState state = gui.start(computer, session_path(rescue->session));
  // This and the lines after it move the fields away from their starting values, so that the reset
  // has something to undo.
  state.extra_attempts = 3;
  state.stopped_using_confirmed = true;
  state.chosen_card = computer.cards.cards[0];
  state.image_folder = dir.path();
  computer.cards.cards.clear();  // only the next refresh would notice

  gui.frame(state);
  gui.click(state, "New rescue");
  EXPECT_EQ(state.step, Step::Card);
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(state.map_entries);
  EXPECT_FALSE(state.imaging_snapshot);
  EXPECT_FALSE(state.chosen_card);
  EXPECT_FALSE(state.image_folder);
  EXPECT_EQ(state.extra_attempts, 1u);
  EXPECT_FALSE(state.stopped_using_confirmed);
  EXPECT_FALSE(state.is_admin);
  // The fake clock has not moved since start, so this shows that the reset leaves a current time
  // here, not an empty one that would make the list look overdue.
  EXPECT_EQ(state.cards_refreshed_at, computer.now);

  // The planted values differ from what the fake computer would answer now (no cards, not an
  // administrator), so they can survive only if reset keeps them and does not ask again.
  AppState kept = gui.start(computer);
  kept.card_list.cards = {test_card("K")};
  kept.is_admin = true;
  reset(kept);
  ASSERT_EQ(kept.card_list.cards.size(), 1u);
  EXPECT_EQ(kept.card_list.cards[0].serial, "K");
  EXPECT_TRUE(kept.is_admin);
}

TEST(AppExit, ClosingDuringImagingCancelsTheHungReadAndJoins) {
  relvane::test::TempDir dir;
  SimulatedCard sim(dir.path(), 2 * MiB);
  sim.plan.hang_at = MiB;
  FakeComputer computer;
  sim.plug_into(computer);
  Gui gui;
  AppState state = gui.start(computer);
  state.chosen_card = sim.card;
  state.image_folder = dir.path();
  ASSERT_TRUE(start_new_rescue(state));
  run_until_first_mib_copied(gui, state, sim.source);
  std::this_thread::sleep_for(50ms);  // now the read at 1 MiB hangs
  // on_exit drops the worker, so this shared pointer is what keeps the progress record readable
  // after it.
  const std::shared_ptr<SharedImagingProgress> progress = state.imaging_worker->progress;

  const auto before = Clock::now();
  on_exit(state);
  // Without the cancel the hung read would never return and the join inside on_exit would wait for
  // it; the limit leaves ample room for a slow machine.
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_FALSE(state.imaging_worker);
  ASSERT_TRUE(progress->copy().outcome) << "the thread has ended";
  EXPECT_EQ(*progress->copy().outcome, ImagingOutcome::stopped());
  // The map file says what was rescued before the stop.
  auto map = read_map_file(map_path(*state.session));
  ASSERT_TRUE(map);
  // Exactly the first half: the read that was cut off adds nothing to the rescued bytes.
  EXPECT_EQ(map->bytes_with(BlockStatus::Rescued), MiB);
}

// A card list read and a folder check under way when the window closes
// stop at their next step: closing waits for neither to finish.
TEST(AppExit, ClosingDoesNotWaitForACardListReadOrAFolderCheck) {
  FakeComputer computer;
  Gui gui;
  // Held in an optional so that reset() can destroy the state inside the timed stretch: the joins
  // done by destructors count as closing too.
  std::optional<AppState> state = gui.start(computer);
  // Set after start, whose own list read would otherwise take the delay as well.
  computer.list_delay = 20s;
  computer.facts_delay = 20s;
  // The folder need not exist, as the fake answers for whatever path it is given; the next frame
  // starts the check.
  state->image_folder = fs::path("/rescues");
  request_card_refresh(*state);
  gui.frame(*state);
  ASSERT_TRUE(state->card_refresh.running());
  ASSERT_TRUE(state->image_folder_check.asking);
  const auto before = Clock::now();
  on_exit(*state);
  state.reset();
  // The fakes look at the stop flag every 5 ms, so a stop that reaches both ends them almost at
  // once, while a missed one costs up to 20 s.
  EXPECT_LT(Clock::now() - before, 1s);
}

TEST(AppRestart, ARefusedElevationShowsItsMessageAndKeepsTheWindow) {
  FakeComputer computer;
  computer.admin = false;
  computer.restart_refusal = "Administrator approval was not given.";
  Gui gui;
  AppState state = gui.start(computer);
  gui.frame(state);
  gui.click(state, "Restart as administrator");
  // The fake counts the call before it refuses, so 1 shows that the click arrived and 0 closes
  // that the refusal kept the window.
  EXPECT_EQ(computer.restarts, 1);
  EXPECT_EQ(computer.closes, 0);
  EXPECT_EQ(state.attention, "Administrator approval was not given.");

  computer.restart_refusal.reset();
  state.attention.reset();
  gui.frame(state);
  gui.click(state, "Restart as administrator");
  EXPECT_EQ(computer.closes, 1);
}

TEST(AppRestart, WithoutAnOpenerOrAnElevationProgramTheMessagesSayWhatIsMissing) {
  RELVANE_LINUX_ONLY("xdg-open and pkexec are looked for on PATH");
  const char* old = std::getenv("PATH");
  // Copied into a string at once, because setenv may invalidate the pointer that getenv returned;
  // a null pointer must not reach the string either.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  // The real services, not the fake computer, since the search on PATH is what is under test.
  const AppServices system = system_services();
  const auto restarted = system.restart_as_administrator(std::nullopt);
  const auto opened = system.open_with_shell("/tmp/saved");
  ::setenv("PATH", saved.c_str(), 1);
  // The assertions wait until PATH is back: a failed ASSERT leaves the test at once, and later
  // tests would then run with the wrong PATH.
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), kNoElevationMessage);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "Relvane found no program on this computer to open /tmp/saved with. Open it from your file manager.");
}

TEST(AppLook, ThemeFollowsRelvaneThemeExactlyElseTheSystem) {
  struct Case {
    const char* value;
    ThemePreference expected;
  };
  // Only the exact lower-case words count: a capital letter or a leading space falls back to
  // System, as do an empty and an unset variable.
  for (const Case& c : {Case{"dark", ThemePreference::Dark}, Case{"light", ThemePreference::Light},
                        Case{"Dark", ThemePreference::System}, Case{" dark", ThemePreference::System},
                        Case{"", ThemePreference::System}, Case{nullptr, ThemePreference::System}})
    EXPECT_EQ(theme_preference_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
  // The second argument is what the system says; the first two checks set it against an explicit
  // choice, which has to win.
  EXPECT_TRUE(theme_is_dark(ThemePreference::Dark, false));
  EXPECT_FALSE(theme_is_dark(ThemePreference::Light, true));
  EXPECT_TRUE(theme_is_dark(ThemePreference::System, true));
  EXPECT_FALSE(theme_is_dark(ThemePreference::System, std::nullopt)) << "light when the system does not say";
  EXPECT_EQ(dark_palette().sidebar, IM_COL32(0x16, 0x24, 0x3D, 0xFF));
  EXPECT_EQ(light_palette().sidebar, IM_COL32(0x0F, 0x1B, 0x2D, 0xFF));
}

// WCAG's contrast ratio of two opaque colours.
double contrast(ImU32 a, ImU32 b) {
  const auto luminance = [](ImU32 c) {
    const auto channel = [](unsigned v) {
      const double s = v / 255.0;
      // Turns an sRGB channel into linear light. A value of 10 gives 0.0392 and is the last on the
      // straight part; 11 gives 0.0431 and takes the power curve.
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    // The shifts come from ImGui because the channel order inside an ImU32 depends on how ImGui
    // was built. The weights add up to 1, so white has luminance 1.
    return 0.2126 * channel((c >> IM_COL32_R_SHIFT) & 0xFF) + 0.7152 * channel((c >> IM_COL32_G_SHIFT) & 0xFF) +
           0.0722 * channel((c >> IM_COL32_B_SHIFT) & 0xFF);
  };
  const double la = luminance(a), lb = luminance(b);
  // Taking the larger luminance on top makes the order of the arguments irrelevant.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(AppLook, ADisabledButtonsLabelStaysReadableInBothThemes) {
  FakeComputer computer;
  for (const bool dark : {false, true}) {
    Gui gui;
    AppState state = gui.start(computer);
    // Gui::start always asks for the light theme, so the wanted one is set here, before the first
    // frame is drawn.
    state.theme = dark ? ThemePreference::Dark : ThemePreference::Light;
    gui.frame(state);  // "Start imaging" is disabled: no card picked
    ASSERT_FALSE(gui.find("Start imaging")->enabled);
    // The button as drawn: its fill and its label's colour, at full alpha.
    const Palette& p = dark ? dark_palette() : light_palette();
    // 4.5 is WCAG's AA minimum for text of normal size.
    EXPECT_GE(contrast(p.muted, p.chip), 4.5) << (dark ? "dark" : "light");
    // Points into the records of the last frame, which the next frame clears, so no frame may be
    // drawn before the search below is done.
    const WidgetRecord* button = gui.find("Start imaging");
    bool label_found = false;
    // Looks through the vertices really sent for drawing. The colour must match in full, alpha
    // included, so a label faded by a lower alpha would not be found.
    for (const ImDrawList* list : std::span(ImGui::GetDrawData()->CmdLists, ImGui::GetDrawData()->CmdListsCount))
      for (const ImDrawVert& v : list->VtxBuffer)
        if (v.pos.x > button->min.x && v.pos.x < button->max.x && v.pos.y > button->min.y && v.pos.y < button->max.y &&
            v.col == p.muted)
          label_found = true;
    EXPECT_TRUE(label_found) << "the label is drawn in the muted colour, not faded";
  }
}

TEST(AppLook, SystemFontsCoverGreekAndCyrillicNames) {
  const FontFiles files = system_font_files();
  if (files.ui.empty()) GTEST_SKIP() << "fontconfig finds no TrueType sans-serif font";
  Gui gui;
  FakeComputer computer;
  AppState state = gui.start(computer, std::nullopt, true);
  for (ImWchar c : {ImWchar(u'é'), ImWchar(u'Ω'), ImWchar(u'Ж')}) {
    // FindGlyph would hand back the replacement glyph for a missing letter and hide the gap; this
    // call returns null instead.
    const ImFontGlyph* glyph = fonts().regular_14->FindGlyphNoFallback(c);
    ASSERT_NE(glyph, nullptr) << static_cast<int>(c);
  }
  // Compares the font objects themselves: the large bold face must not be the regular one standing
  // in for it.
  EXPECT_NE(fonts().bold_22, fonts().regular_14);
  gui.frame(state);
}

TEST(AppLook, WindowsFontFolderGivesEachFaceTheFirstFileItHas) {
  struct Case {
    std::vector<std::string> present;
    FontFiles expected;
  };
  // The expected names are in the order regular, semibold, bold, mono. With only segoeuib.ttf
  // present, semibold borrows the bold file while regular and mono stay empty; without it, bold
  // borrows seguisb.ttf. CascadiaMono.ttf goes before consola.ttf, and arial.ttf is not taken for
  // a face.
  const std::vector<Case> cases = {
      {{"segoeui.ttf", "seguisb.ttf", "segoeuib.ttf", "CascadiaMono.ttf", "consola.ttf"},
       {"segoeui.ttf", "seguisb.ttf", "segoeuib.ttf", "CascadiaMono.ttf"}},
      {{"segoeuib.ttf"}, {"", "segoeuib.ttf", "segoeuib.ttf", ""}},
      {{"segoeui.ttf", "seguisb.ttf", "consola.ttf"}, {"segoeui.ttf", "seguisb.ttf", "seguisb.ttf", "consola.ttf"}},
      // Wine's own fonts, where Windows' are missing.
      {{"tahoma.ttf", "tahomabd.ttf", "courier.ttf"}, {"tahoma.ttf", "tahomabd.ttf", "tahomabd.ttf", "courier.ttf"}},
      {{"arial.ttf", "cour.ttf"}, {"", "", "", "cour.ttf"}},
      {{"arial.ttf"}, {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that files of an earlier case cannot fill a gap in a later
    // one.
    relvane::test::TempDir dir;
    // The files are not real fonts: the choice goes by name and presence, not by content.
    for (const auto& name : c.present) std::ofstream(dir.path() / name) << "font";
    const FontFiles files = font_files_in_folder(dir.path());
    const auto name_of = [](const std::string& file) {
      return file.empty() ? std::string() : std::filesystem::path(file).filename().string();
    };
    EXPECT_EQ(name_of(files.ui), c.expected.ui);
    EXPECT_EQ(name_of(files.ui_semibold), c.expected.ui_semibold);
    EXPECT_EQ(name_of(files.ui_bold), c.expected.ui_bold);
    EXPECT_EQ(name_of(files.ui_mono), c.expected.ui_mono);
  }
}

TEST(AppAbout, OffersTheNoticesOnlyWhereTheyLie) {
  relvane::test::TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  // Points the search at the temporary folder in place of the real program's, so that the test
  // decides which notices exist.
  state.program_folder = bin;
  gui.frame(state);
  gui.click(state, "About");
  ASSERT_TRUE(state.about_open);
  gui.frame(state);
  EXPECT_FALSE(gui.shows("Open-source notices")) << "no notices file anywhere";

  // Installed on Linux: bin/relvane with share/doc/relvane beside bin.
  const std::filesystem::path installed = dir.path() / "share" / "doc" / "relvane" / "THIRD-PARTY-NOTICES.txt";
  // An ofstream does not create missing folders, and without them the file would silently not be
  // written.
  std::filesystem::create_directories(installed.parent_path());
  // The unnamed stream closes at the end of the statement, so the file is complete before the next
  // frame looks for it.
  std::ofstream(installed) << "notices";
  gui.frame(state);
  // The About box has stayed open since the first click, so the button can appear here only if the
  // file is looked for again while the box is shown.
  gui.click(state, "Open-source notices");
  ASSERT_EQ(computer.opened_with_shell.size(), 1u);
  EXPECT_EQ(computer.opened_with_shell[0], installed.string());

  // Beside the program, as in the Windows zip, wins.
  std::ofstream(bin / "THIRD-PARTY-NOTICES.txt") << "notices";
  // Both files exist now, so this click shows which place is asked first.
  gui.click(state, "Open-source notices");
  ASSERT_EQ(computer.opened_with_shell.size(), 2u);
  EXPECT_EQ(computer.opened_with_shell[1], (bin / "THIRD-PARTY-NOTICES.txt").string());
}

TEST(AppLook, DenserFontsKeepTheirSizesInPoints) {
  Gui gui;
  FontFiles files = system_font_files();
  // Once with ImGui's built-in font and once with the system's files, which may be empty too if
  // none were found.
  for (const FontFiles& f : {FontFiles{}, files}) {
    // The density has to be set before install_look, which builds the fonts with it.
    set_font_density(1.0f);
    install_look(f, ThemePreference::Light, std::nullopt);
    const float width = fonts().regular_14->CalcTextSizeA(14, FLT_MAX, 0, "Choose the card to rescue").x;
    // Read now, because the second install_look rebuilds the atlas.
    const int atlas_width = ImGui::GetIO().Fonts->TexWidth;
    set_font_density(2.0f);
    install_look(f, ThemePreference::Light, std::nullopt);
    // Sizes stay in points at twice the density, so a layout that relies on them does not change.
    EXPECT_EQ(fonts().regular_14->FontSize, 14.0f);
    EXPECT_EQ(fonts().bold_22->FontSize, 22.0f);
    // Advances are snapped to whole pixels of the atlas, so the widths differ
    // by up to half a point per letter, not twofold.
    EXPECT_NEAR(fonts().regular_14->CalcTextSizeA(14, FLT_MAX, 0, "Choose the card to rescue").x, width,
                width * 0.08f);
    EXPECT_GT(ImGui::GetIO().Fonts->TexWidth, atlas_width) << "the glyphs are rasterised denser";
  }
  // The density is not part of the Gui and would outlive it, so it is put back for the tests that
  // follow.
  set_font_density(1.0f);
}

}  // namespace
}  // namespace relvane::app

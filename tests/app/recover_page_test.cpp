// The file list of the Recover page drawn headlessly over a made-up scan
// result: filters and search, ticks and their totals, sorting by a header,
// and the problem lines under the save button.
#include <gtest/gtest.h>

#include "app/file_list.h"
#include "carve/taken.h"
#include "app/pages.h"
#include "app_harness.h"

namespace relvane::app {
namespace {

using test::FakeComputer;
using test::Gui;
namespace fs = std::filesystem;

// Tests the Recover page's list through the `FileList` fixture, which sets a made-up scan result
// in an `AppState` and draws one frame. The tests then either click controls through `Gui` or
// change the state directly, and compare rows, ticks, labels and problem lines. `shown_rows`,
// `ticks`, `verdicts` and `selection` all speak of files by their index in the scan result, never
// by their place on screen. A test that writes a filter or a result directly must call
// `rebuild_rows` or set `rows_stale`, or the old rows stay.
constexpr std::uint64_t MiB = 1'048'576;
constexpr std::uint64_t GiB = 1024 * MiB;

FoundFile file(FileSource source, std::vector<std::string> folder, std::string name, std::uint64_t size,
               bool unreadable = false, std::optional<FileTime> modified = std::nullopt) {
  FoundFile f;
  f.source = source;
  f.folder = std::move(folder);
  f.name = std::move(name);
  f.size = size;
  f.includes_unreadable = unreadable;
  f.modified = modified;
  return f;
}

// A `FileTime` counts 100 ns ticks: 86,400 seconds x 10,000,000.
constexpr FileTime kDay = 864'000'000'000ULL;
// Day 20,587 after the Unix epoch is 2026-05-14, at midnight. The date labels expected further
// down follow from it.
constexpr FileTime kMay2026 = kUnixEpochAsFileTime + 20'587 * kDay;

// Six files in the scan's order: 0 photo, 1 video of 5 GiB, 2 deleted photo,
// 3 lost text, 4 carved photo with damage, 5 damaged photo.
std::shared_ptr<const ScanResult> six_files() {
  // The tests name these files by index, so a change in their order or sizes changes many expected
  // values. The photos 0, 2, 4 and 5 add up to 3 + 2 + 3 + 4 = 12 MiB; all six come to 5 GiB + 12
  // MiB + 100 bytes.
  auto result = std::make_shared<ScanResult>();
  result->files = {
      file(FileSource::Existing, {"DCIM", "100CANON"}, "IMG_0001.JPG", 3 * MiB, false, kMay2026 + 2 * kDay),
      file(FileSource::Existing, {"DCIM", "100CANON"}, "MVI_0002.MOV", 5 * GiB, false, kMay2026),
      file(FileSource::Deleted, {"DCIM", "100CANON"}, "_MG_0003.JPG", 2 * MiB),
      file(FileSource::LostFolder, {"Lost folder 1"}, "notes.txt", 100),
      file(FileSource::Carved, {}, "f0001234.png", 3 * MiB, true),
      file(FileSource::Existing, {"Holiday"}, "Beach.jpg", 4 * MiB, true, kMay2026 + kDay),
  };
  return result;
}

struct FileList {
  FileList() {
    state = gui.start(computer);
    state.scan_result = six_files();
    // One tick for each file of the result; a test that swaps in another result must size the
    // ticks again.
    state.ticks.assign(6, true);
    state.rows_stale = true;
    state.step = Step::Recover;
    gui.frame(state);
  }
  // The folder's facts asked again, after the fake computer's changed.
  void recheck() {
    // What the page knows about the folder is kept for a while by the computer's clock. Moving
    // that clock on by 4 seconds makes it old enough to be asked for again without a real wait.
    computer.now += std::chrono::seconds(4);
    gui.settle(state);
  }
  // Draws a frame before reading the labels, because a click changes the state only after its own
  // frame is drawn and the labels would still be the old ones.
  std::vector<std::string> row_names() {
    gui.frame(state);
    return gui.labels("row");
  }
  // Declared before the state that is started from it, and so destroyed after it.
  FakeComputer computer;
  Gui gui;
  AppState state;
};

TEST(FileList, FiltersAndSearchNarrowTheRowsAsTheyShould) {
  struct Case {
    std::uint8_t type_filter;
    std::uint8_t source_filter;
    bool hide_poor;
    std::string search;
    std::vector<std::size_t> rows;
  };
  // Type 0 and source 255 let everything through. The search ignores case and spaces at the ends,
  // and looks in the name and in the folder, whose parts are joined by a backslash. A lone
  // backslash finds 0, 1 and 2, whose folder has two parts, but not Beach.jpg in Holiday, so
  // folder and name are not joined to each other. Files 4 and 5 hold unreadable bytes, which makes
  // them Poor.
  const Case cases[] = {
      {0, 255, false, "", {0, 1, 2, 3, 4, 5}},
      {1, 255, false, "", {0, 2, 4, 5}},
      {2, 255, false, "", {1}},
      {3, 255, false, "", {3}},
      {0, 1, false, "", {2}},
      {0, 3, false, "", {4}},
      {1, 255, true, "", {0, 2}},
      {0, 255, false, "   ", {0, 1, 2, 3, 4, 5}},
      {0, 255, false, "  img_ ", {0}},
      {0, 255, false, "100canon", {0, 1, 2}},
      {0, 255, false, "DCIM\\100", {0, 1, 2}},
      {0, 255, false, "\\", {0, 1, 2}},
      {0, 255, false, "BEACH", {5}},
      {0, 0, true, "canon", {0, 1}},
      {0, 255, false, "nothing like it", {}},
  };
  FileList list;
  // One list serves all the cases, so each case sets all four filters; one left out would keep its
  // value from the case before.
  for (const Case& c : cases) {
    list.state.type_filter = c.type_filter;
    list.state.source_filter = c.source_filter;
    list.state.hide_poor = c.hide_poor;
    list.state.search = c.search;
    rebuild_rows(list.state);
    EXPECT_EQ(list.state.shown_rows, c.rows) << int{c.type_filter} << " " << int{c.source_filter} << " \"" << c.search << "\"";
  }
}

TEST(FileList, ChipsAndTheHidePoorBoxRebuildTheRowsAtOnce) {
  FileList list;
  EXPECT_EQ(list.row_names().size(), 6U);
  list.gui.click(list.state, "Photos", "chip");
  EXPECT_EQ(list.row_names(), (std::vector<std::string>{"IMG_0001.JPG", "_MG_0003.JPG", "f0001234.png", "Beach.jpg"}));
  list.gui.click(list.state, "Hide Poor", "checkbox");
  // The PNG and Beach.jpg go, as both hold unreadable bytes. Two of the six ticked files are still
  // shown, which leaves the 4 hidden ones in the line below.
  EXPECT_EQ(list.row_names(), (std::vector<std::string>{"IMG_0001.JPG", "_MG_0003.JPG"}));
  // The ticks stay; the ones out of sight are said.
  EXPECT_TRUE(list.gui.shows("2 shown of 6   6 ticked (" + size_text(5 * GiB + 12 * MiB + 100) +
                             "), 4 of them hidden by the filters", "hidden-ticked"));
  list.gui.click(list.state, "All types", "chip");
  list.gui.click(list.state, "Deleted", "chip");
  // Hide Poor is still on here; the deleted photo stays because being deleted makes it Check, not
  // Poor.
  EXPECT_EQ(list.row_names(), (std::vector<std::string>{"_MG_0003.JPG"}));
}

TEST(FileList, TicksAndTheirTotalsFollowTheTickButtonsAndBoxes) {
  FileList list;
  list.state.recover_folder = fs::path("/saved");
  list.gui.click(list.state, "Photos", "chip");
  list.gui.click(list.state, "Tick only shown");
  // The video and the text are out of sight, so "Tick only shown" unticks them, where "Tick shown"
  // would leave them alone.
  EXPECT_EQ(list.state.ticks.flags(), (std::vector<bool>{true, false, true, false, true, true}));
  EXPECT_TRUE(list.gui.shows("4 shown of 6   4 ticked (" + size_text(12 * MiB) + ")"));
  EXPECT_TRUE(list.gui.shows("Recover 4 files", "button"));
  list.gui.click(list.state, "Beach.jpg", "tick");
  EXPECT_FALSE(list.state.ticks[5]);
  // Without the 4 MiB of Beach.jpg, 12 MiB become 8.
  EXPECT_TRUE(list.gui.shows("4 shown of 6   3 ticked (" + size_text(8 * MiB) + ")"));
  list.gui.click(list.state, "Untick shown");
  EXPECT_EQ(list.state.ticks.flags(), std::vector<bool>(6, false));

  // Nothing shown: the ticked files are said to be hidden; "Tick only
  // shown" unticks everything and blocks saving.
  list.state.search = "nothing like it";
  list.state.rows_stale = true;
  // This frame rebuilds the rows for the search that was written directly. The ticks are set after
  // it, and the second frame draws the counts from both.
  list.gui.frame(list.state);
  list.state.ticks.assign(6, true);
  list.gui.frame(list.state);
  EXPECT_TRUE(list.gui.shows("0 shown of 6   6 ticked (" + size_text(5 * GiB + 12 * MiB + 100) +
                             "), 6 of them hidden by the filters", "hidden-ticked"));
  EXPECT_TRUE(list.gui.shows("Recover 6 files", "button"));
  // With no rows shown, this changes nothing. The click after it clears every tick, since no file
  // is among the shown ones.
  list.gui.click(list.state, "Tick shown");
  list.gui.click(list.state, "Tick only shown");
  EXPECT_EQ(list.state.ticks.flags(), std::vector<bool>(6, false));
  EXPECT_TRUE(list.gui.shows("Tick at least one file.", "problem"));
  // The button is still drawn with a count of 0, but cannot be pressed.
  EXPECT_FALSE(list.gui.find("Recover 0 files", "button")->enabled);
}

// The frame in which a click lands shows one state throughout: the state
// changes after it is drawn, so no part of it shows the state before the
// click while another shows the state after.
TEST(FileList, TheFrameOfAClickShowsOneStateThroughout) {
  FileList list;
  list.state.recover_folder = fs::path("/saved");
  list.gui.settle(list.state);
  // Gives the Name header the arrow first, so that a state changing in the middle of the frame
  // would leave arrows on both Name and Size.
  sort_by_column(list.state, SortColumn::Name);
  // Size is drawn after Name: one arrow only, never two.
  list.gui.click_landing(list.state, "Size", "column");
  std::vector<std::string> sorted;
  // These records come from the very frame in which the click landed. `checked` on a header means
  // that it carries the sort arrow. The new column is looked for only after another frame.
  for (const WidgetRecord& w : list.gui.widgets())
    if (w.kind == "column" && w.checked) sorted.push_back(w.label);
  EXPECT_EQ(sorted.size(), 1U) << ::testing::PrintToString(sorted);
  list.gui.frame(list.state);
  EXPECT_EQ(list.state.sort_column, SortColumn::Size);

  // A file's box is drawn after the line of counts and before the button.
  const auto counts_agree = [&] {
    const std::string line = list.gui.labels("muted").empty() ? "" : list.gui.labels("muted").front();
    std::string button;
    for (const std::string& label : list.gui.labels("button"))
      if (label.starts_with("Recover ")) button = label;
    const std::string ticked = button.substr(8, button.find(' ', 8) - 8);
    return line.find("   " + ticked + " ticked") != std::string::npos;
  };
  list.gui.frame(list.state);
  const WidgetRecord* box = list.gui.find(list.gui.labels("tick").front(), "tick");
  ASSERT_NE(box, nullptr);
  list.gui.click_landing(list.state, box->label, "tick");
  EXPECT_TRUE(counts_agree()) << ::testing::PrintToString(list.gui.labels("muted"));
  list.gui.frame(list.state);
  EXPECT_TRUE(counts_agree());
  // One click, one tick fewer: 5 of the 6 remain, however many frames were drawn since.
  EXPECT_EQ(ticked_totals(list.state).count, 5U);
}

// The verifier's verdicts in the list: a tick, a warning sign or nothing;
// damage makes a well laid out file Poor and says why; "Hide damaged" and
// "Tick only verified" follow them.
TEST(FileList, VerdictsShowHideAndTick) {
  FileList list;
  list.state.image_reader = ImageReader::from_bytes({});
  // One empty verdict for each file, by index like the ticks; an empty one means not checked.
  list.state.verdicts.assign(6, Verdict{});
  list.state.hide_damaged = true;  // rows found damaged leave the list as their verdicts come
  // The real check is replaced by one that answers from the name: one file damaged, one without a
  // verdict, four verified. The empty reader is never read by it.
  list.state.verifier.start(list.state.image_reader, list.state.scan_result,
                            [](const ImageReader&, const FoundFile& file, const StopFlag&) -> Verdict {
                              if (file.name == "IMG_0001.JPG") return {VerifyOutcome::Damaged, "the data breaks off at 63 %"};
                              if (file.name == "notes.txt") return {};
                              return {VerifyOutcome::Verified, ""};
                            });
  // The verdicts reach the list while frames are drawn, so the loop has to draw and not only wait.
  // It gives up after about 5 seconds.
  for (int i = 0; i < 500 && list.state.verifier.running(); ++i) {
    list.gui.frame(list.state);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The damaged photo has left the rows although nothing was clicked; its verdict alone took it
  // out.
  EXPECT_EQ(list.row_names(),
            (std::vector<std::string>{"MVI_0002.MOV", "_MG_0003.JPG", "notes.txt", "f0001234.png", "Beach.jpg"}));
  list.gui.click(list.state, "Hide damaged", "checkbox");
  EXPECT_EQ(list.row_names().size(), 6U);
  EXPECT_EQ(list.gui.labels("damaged"), std::vector<std::string>{"IMG_0001.JPG"});
  EXPECT_EQ(list.gui.labels("not-checked"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(list.gui.labels("verified").size(), 4U);
  // The scan alone would call this file Good, as it is listed by the card and has no unreadable
  // bytes. The verdict lowers it to Poor and supplies the note.
  EXPECT_EQ(shown_condition(list.state, 0), Condition::Poor);
  EXPECT_EQ(shown_notes(list.state, 0), "damaged: the data breaks off at 63 %");
  list.gui.click(list.state, "Tick only verified", "button");
  // Files 4 and 5 are ticked although they are Poor: this button goes by the verdict, not by the
  // condition. File 3 was never checked and so loses its tick.
  EXPECT_EQ(list.state.ticks.flags(), (std::vector<bool>{false, true, true, false, true, true}));
  list.gui.click(list.state, "Hide Poor", "checkbox");
  // Three files are Poor for two reasons: 0 by its verdict, 4 and 5 by their unreadable bytes.
  // "Hide damaged" is off by now, so this filter alone removes all three.
  EXPECT_EQ(list.row_names(), (std::vector<std::string>{"MVI_0002.MOV", "_MG_0003.JPG", "notes.txt"}));
}

TEST(FileList, AHeaderClickSortsStablyBothWaysAndTheTicksFollowTheirFiles) {
  FileList list;
  // The video is unticked before sorting. If ticks went by place on screen, the mark would pass to
  // another file once the rows move.
  list.state.ticks.set(1, false);
  list.gui.click(list.state, "Size", "column");
  EXPECT_EQ(list.state.shown_rows, (std::vector<std::size_t>{3, 2, 0, 4, 5, 1}));
  EXPECT_TRUE(list.gui.find("Size", "column")->checked);
  // A second click on the same header turns the order round. Reversing the finished rows would put
  // 4 before 0, so the comparison has to be turned and not the list.
  list.gui.click(list.state, "Size", "column");
  // Equal sizes (0 and 4) keep the scan's order in both directions.
  EXPECT_EQ(list.state.shown_rows, (std::vector<std::size_t>{1, 5, 0, 4, 2, 3}));
  list.gui.frame(list.state);
  const WidgetRecord* video = list.gui.find("MVI_0002.MOV", "tick");
  ASSERT_NE(video, nullptr);
  EXPECT_FALSE(video->checked);
  EXPECT_EQ(list.gui.labels("row").front(), "MVI_0002.MOV");

  const std::pair<SortColumn, std::vector<std::size_t>> orders[] = {
      // Without regard to case; "_" comes before the letters.
      {SortColumn::Name, {2, 5, 4, 0, 1, 3}},
      {SortColumn::Folder, {4, 0, 1, 2, 5, 3}},
      {SortColumn::Modified, {2, 3, 4, 1, 5, 0}},
      {SortColumn::FoundAs, {0, 1, 5, 2, 3, 4}},
      {SortColumn::Condition, {0, 1, 2, 3, 4, 5}},
  };
  // Each column differs from the one sorted before it, so each starts in ascending order. Undated
  // files come first under Modified, then 1, 5 and 0 by their days. The empty folder of file 4
  // comes before the named ones. Condition runs from Good over Check to Poor, with ties in the
  // scan's order.
  for (const auto& [column, rows] : orders) {
    sort_by_column(list.state, column);
    EXPECT_EQ(list.state.shown_rows, rows) << static_cast<int>(column);
  }
  // A filter keeps the chosen order.
  list.state.type_filter = 1;
  rebuild_rows(list.state);
  EXPECT_EQ(list.state.shown_rows, (std::vector<std::size_t>{0, 2, 4, 5}));
  // Condition is already the sort column, so this call turns it round: Poor (4, 5), Check (2),
  // Good (0). The two Poor files still keep the scan's order.
  sort_by_column(list.state, SortColumn::Condition);
  EXPECT_EQ(list.state.shown_rows, (std::vector<std::size_t>{4, 5, 2, 0}));
}

TEST(FileList, ProblemLinesShowTheFirstTwoAndTheLegendOnlyWithoutProblems) {
  FileList list;
  list.state.ticks.assign(6, false);
  list.state.ticks.set(0, true);  // 3 MiB
  list.state.recover_folder = fs::path("/saved");
  const std::string legend =
      "Good: listed by the card and fully read.   Check: recovered from deleted, lost or unnamed data, open it to "
      "confirm.   Poor: known damage.";

  // The free space asked for is the files' size plus 16 MiB. This is exactly that amount, so it
  // passes; the case after it has one byte less and is refused.
  list.computer.space = DriveSpace{"NTFS", 3 * MiB + 16 * MiB};
  list.recheck();
  EXPECT_TRUE(list.gui.labels("problem").empty());
  EXPECT_TRUE(list.gui.shows(legend, "muted"));
  EXPECT_TRUE(list.gui.find("Recover 1 files", "button")->enabled);

  list.computer.space = DriveSpace{"NTFS", 3 * MiB + 16 * MiB - 1};
  list.recheck();
  // The message gives the files' own 3 MiB as the need, without the 16 MiB on top, so 19 MiB less
  // one byte can be reported as too little.
  EXPECT_EQ(list.gui.labels("problem"),
            std::vector<std::string>{"Not enough free space there: the files need " + size_text(3 * MiB) +
                                     ", the drive has " + size_text(19 * MiB - 1) + " free."});
  EXPECT_FALSE(list.gui.shows(legend, "muted"));
  EXPECT_FALSE(list.gui.find("Recover 1 files", "button")->enabled);

  // Unknown drive, no free space known, and nothing ticked: three problems, two shown.
  list.state.ticks.set(0, false);
  list.computer.disk = DiskOfPath::unknown();
  list.computer.space = std::nullopt;
  list.recheck();
  // The page puts these in a fixed order and stops after two, so the missing figure for free space
  // is not mentioned.
  EXPECT_EQ(list.gui.labels("problem"),
            (std::vector<std::string>{"Tick at least one file.",
                                      "Relvane cannot tell which drive that folder is on, so it will not use it."}));

  // A second removable card only warns.
  list.state.ticks.set(0, true);
  list.computer.disk = DiskOfPath::on_disk(3);
  list.computer.space = DriveSpace{"exFAT", 1ULL << 40};
  // The folder's disk belongs to a removable card in the list that is not the one being rescued.
  // That makes it a warning, so the button below stays enabled.
  list.state.card_list.cards = {test::test_card("other stick")};
  list.recheck();
  EXPECT_EQ(list.gui.labels("problem"),
            std::vector<std::string>{"That folder is on a removable card or stick. Make sure it is not the damaged card."});
  EXPECT_TRUE(list.gui.find("Recover 1 files", "button")->enabled);
}

TEST(FileList, NamesFromTheCardShowTheirControlCharactersEscaped) {
  FileList list;
  auto odd = std::make_shared<ScanResult>();
  // The name holds a real line break and the folder an escape character. Drawn as they are, they
  // could break a row in two; the list shows the line break as a backslash and an "n".
  odd->files = {file(FileSource::Deleted, {"DC\x1bIM"}, "two\nlines.jpg", 10), file(FileSource::Existing, {}, "plain.jpg", 10)};
  list.state.scan_result = odd;
  // The new result has two files where the fixture had six, so the ticks are sized to match before
  // the rows are rebuilt.
  list.state.ticks.assign(2, true);
  list.state.rows_stale = true;
  EXPECT_EQ(list.row_names(), (std::vector<std::string>{"two\\nlines.jpg", "plain.jpg"}));
}

TEST(FileList, AFolderThatHoldsAnEarlierRecoveryIsSaidBeforeSaving) {
  FileList list;
  list.state.recover_folder = fs::path("/saved");
  list.computer.holds_saved_files = true;
  list.recheck();
  EXPECT_EQ(list.gui.labels("problem"),
            std::vector<std::string>{"That folder already holds files saved earlier. Nothing is overwritten: files of "
                                     "the same name are saved with \" (2)\" added."});
  EXPECT_TRUE(list.gui.find("Recover 6 files", "button")->enabled) << "a warning, not an error";
}

TEST(FileList, ATickedFileOf4GiBOrMoreIsNamedBeforeSavingToFat32) {
  FileList list;
  list.state.recover_folder = fs::path("/media/stick");
  // With 1 TiB free, the space check has nothing to say, and only the limit on the size of a
  // single file remains.
  list.computer.space = DriveSpace{"FAT32", 1ULL << 40};
  list.recheck();
  EXPECT_EQ(list.gui.labels("problem"),
            std::vector<std::string>{"That drive is formatted FAT32, which cannot hold files of 4 GiB or more: "
                                     "MVI_0002.MOV. Choose an NTFS or exFAT drive, or untick that file."});
  // Unticking the 5 GiB video clears the problem without a `recheck`: the drive's facts are
  // unchanged and only the ticked files are looked at again.
  list.gui.click(list.state, "MVI_0002.MOV", "tick");
  EXPECT_TRUE(list.gui.labels("problem").empty());
  EXPECT_TRUE(list.gui.find("Recover 5 files", "button")->enabled);
}

TEST(FileList, OnlyTheRowsInViewAreLaidOut) {
  FileList list;
  auto many = std::make_shared<ScanResult>();
  for (int i = 0; i < 20'000; ++i)
    many->files.push_back(file(FileSource::Carved, {}, "f" + std::to_string(i) + ".jpg", 1000));
  list.state.scan_result = many;
  list.state.ticks.assign(20'000, true);
  list.state.rows_stale = true;
  const std::vector<std::string> rows = list.row_names();
  // The labels come from the rows that were drawn, so their number shows how many were laid out.
  // The bounds are wide because the exact number depends on the window and the font, while the
  // line of counts below still covers all 20,000.
  EXPECT_GT(rows.size(), 5U);
  EXPECT_LT(rows.size(), 60U);
  EXPECT_TRUE(list.gui.shows("20,000 shown of 20,000   20,000 ticked (" + size_text(20'000'000) + ")"));
}

// A name or folder too long for its column ends in an ellipsis, cut between
// characters; one that fits is drawn whole.
TEST(FileList, TextTooWideForItsColumnEndsInAnEllipsis) {
  // The fixture is needed only for its started `Gui`, which gives ImGui a font to measure with.
  FileList list;
  ImFont* font = ImGui::GetFont();
  // The width is measured from a piece of the text itself, so the test does not depend on the
  // sizes of a certain font.
  const float width = text_width(font, "DCIM\\100C");
  EXPECT_EQ(fit_to_width(font, "DCIM", width), "DCIM");
  const std::string cut = fit_to_width(font, "DCIM\\100CANON\\Holiday", width);
  EXPECT_LE(text_width(font, cut), width);
  EXPECT_TRUE(cut.starts_with("DCIM")) << cut;
  EXPECT_TRUE(cut.ends_with("...") || cut.ends_with("\u2026")) << cut;

  // Greek letters are two bytes each in UTF-8; none is split.
  const std::string greek = "\u0391\u03b8\u03ae\u03bd\u03b1\u03b9\u03b1\u03b8\u03ae\u03bd\u03b1";
  // Tries widths from 5 pixels up to just under the full text in steps of 3, so that cuts fall at
  // many places. Without the 3 bytes of the ellipsis, an odd number of bytes would mean half a
  // letter was kept.
  for (float w = 5; w < text_width(font, greek); w += 3) {
    const std::string fitted = fit_to_width(font, greek, w);  // "..." and "\u2026" are both 3 bytes
    EXPECT_EQ((fitted.size() - 3) % 2, 0U) << w;
  }
}

}  // namespace
}  // namespace relvane::app

namespace relvane::app {
namespace {

// A deep scan's photos over three days: cameras' photos with dates, the
// thumbnails carved out of them (small, no date), and one undated video.
std::shared_ptr<const ScanResult> dated_files() {
  auto result = std::make_shared<ScanResult>();
  // Counts days and hours from 2026-05-14 00:00; an hour is 36,000,000,000 ticks. `at(0, 23)` is
  // still the 14th, `at(1, 0)` already the 15th.
  const auto at = [](int day, int hour) -> std::optional<FileTime> {
    return kMay2026 + static_cast<FileTime>(day) * kDay + static_cast<FileTime>(hour) * 36'000'000'000ULL;
  };
  auto dated = [&](std::string name, std::uint64_t size, std::optional<FileTime> taken, FileSource source) {
    FoundFile f = file(source, {}, std::move(name), size);
    f.taken = taken;
    return f;
  };
  // The two carved photos lie on either side of the size filter: 12 KB is under the limit and 20 x
  // 1024 bytes exactly on it.
  result->files = {
      dated("IMG_0001.JPG", 3 * MiB, at(0, 9), FileSource::Existing),       // 0
      dated("IMG_0002.JPG", 3 * MiB, at(0, 23), FileSource::Existing),      // 1
      dated("IMG_0003.CR2", 20 * MiB, at(1, 0), FileSource::Existing),      // 2
      dated("f0000100.jpg", 12 * 1024, std::nullopt, FileSource::Carved),   // 3: a thumbnail
      dated("f0000200.jpg", 20 * 1024, at(3, 12), FileSource::Carved),      // 4: just 20 KB
      dated("MVI_0004.MP4", 80 * MiB, std::nullopt, FileSource::Existing),  // 5
      dated("README", 100, std::nullopt, FileSource::Existing),             // 6
  };
  return result;
}

TEST(FileList, ExtensionSizeAndDateFiltersWithTheDaysHistogram) {
  FileList list;
  list.state.scan_result = dated_files();
  list.state.ticks.assign(7, true);
  rebuild_rows(list.state);
  const std::int64_t first = taken_day(kMay2026);
  using Days = std::vector<std::pair<std::int64_t, std::size_t>>;
  // Only days with photos get an entry, so the 16th is missing between the 15th and the 17th.
  // Undated files are not counted.
  EXPECT_EQ(list.state.taken_days, (Days{{first, 2}, {first + 1, 1}, {first + 3, 1}}));
  // Extensions are counted in lower case, the most frequent first and equal counts by name, so
  // files without an extension, as the empty string, lead the ones with a count of 1.
  EXPECT_EQ(extension_counts(list.state),
            (std::vector<std::pair<std::string, std::size_t>>{{"jpg", 4}, {"", 1}, {"cr2", 1}, {"mp4", 1}}));

  struct Case {
    const char* name;
    std::string extension;
    bool hide_small;
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    std::vector<std::size_t> rows;
  };
  // An empty extension means no filter, while "." asks for files that have none. The size filter
  // also drops README, with its 100 bytes. Once a range is set, files without a date are left out,
  // whatever their type.
  const Case cases[] = {
      {"everything", "", false, std::nullopt, {0, 1, 2, 3, 4, 5, 6}},
      {"jpg whatever its case", "jpg", false, std::nullopt, {0, 1, 3, 4}},
      {"no extension", ".", false, std::nullopt, {6}},
      {"under 20 KB hidden, 20 KB kept", "", true, std::nullopt, {0, 1, 2, 4, 5}},
      // Days are whole: 23:00 belongs to the first day, midnight to the next.
      {"one day", "", false, std::pair(first, first), {0, 1}},
      {"two days", "", false, std::pair(first, first + 1), {0, 1, 2}},
      {"a day without photos", "", false, std::pair(first + 2, first + 2), {}},
      {"range and extension", "cr2", false, std::pair(first, first + 3), {2}},
  };
  // Each case sets all three filters, so none carries over. The last case leaves "cr2" and a range
  // behind, which the steps after the loop start from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list.state.extension_filter = c.extension;
    list.state.hide_small = c.hide_small;
    list.state.taken_range = c.range;
    rebuild_rows(list.state);
    EXPECT_EQ(list.state.shown_rows, c.rows);
  }
  // The histogram counts what the other filters let through, whatever the range.
  EXPECT_EQ(list.state.taken_days, (Days{{first + 1, 1}}));

  // Clicks on the histogram: a day, then Shift widens, then "All dates".
  list.state.extension_filter.clear();
  // With `false` the given days replace the range; with `true` the range grows to take them in.
  // From the 15th, adding the 17th gives the 15th to the 17th, and adding the 14th then moves the
  // start back while the end stays.
  choose_taken_days(list.state, std::pair(first + 1, first + 1), false);
  EXPECT_EQ(list.state.shown_rows, (std::vector<std::size_t>{2}));
  choose_taken_days(list.state, std::pair(first + 3, first + 3), true);
  EXPECT_EQ(list.state.shown_rows, (std::vector<std::size_t>{2, 4}));
  choose_taken_days(list.state, std::pair(first, first), true);
  EXPECT_EQ(list.state.taken_range, std::pair(first, first + 3));
  // No days at all means no date filter, so the undated files return and all seven are shown.
  choose_taken_days(list.state, std::nullopt, false);
  EXPECT_EQ(list.state.shown_rows.size(), 7U);

  // Sorted by the date taken: undated files first, then in time order.
  list.state.sort_column = SortColumn::None;
  // The sort column was cleared first, so this call cannot count as a second one on the same
  // column and starts in ascending order.
  sort_by_column(list.state, SortColumn::Taken);
  EXPECT_EQ(list.state.shown_rows, (std::vector<std::size_t>{3, 5, 6, 0, 1, 2, 4}));
}

TEST(FileList, TheDateFilterAndTickSelectedByMouse) {
  FileList list;
  list.state.scan_result = dated_files();
  list.state.ticks.assign(7, false);
  list.state.rows_stale = true;
  // Draws with the new result, so that the rows and the date bar belong to it before anything is
  // clicked.
  list.gui.settle(list.state);
  EXPECT_TRUE(list.gui.shows("Taken", "column"));
  // The bar's label runs from the first day with a photo to the last, the 14th plus 3 days.
  ASSERT_TRUE(list.gui.shows("2026-05-14 to 2026-05-17", "taken-days"));
  EXPECT_FALSE(list.gui.find("Tick selected", "button")->enabled);

  // A click, a Shift+click and a Ctrl+click select; the buttons tick them.
  list.gui.click(list.state, "IMG_0001.JPG", "row");
  // Shift+click takes the whole stretch from the row clicked before: 0, 1 and 2. Ctrl+click then
  // turns single rows over, adding 5 and taking 1 out again, which leaves 0, 2 and 5. The modifier
  // keys stay down until they are cleared here, so each is released before the next kind of click.
  ImGui::GetIO().KeyShift = true;
  list.gui.click(list.state, "IMG_0003.CR2", "row");
  ImGui::GetIO().KeyShift = false;
  ImGui::GetIO().KeyCtrl = true;
  list.gui.click(list.state, "MVI_0004.MP4", "row");
  list.gui.click(list.state, "IMG_0002.JPG", "row");
  ImGui::GetIO().KeyCtrl = false;
  EXPECT_EQ(list.state.selection, (std::vector<std::size_t>{0, 2, 5}));
  list.gui.click(list.state, "Tick selected", "button");
  EXPECT_EQ(list.state.ticks.flags(), (std::vector<bool>{true, false, true, false, false, true, false}));
  // A plain click replaces the selection, so "Untick selected" reaches only file 2, while 0 and 5
  // keep their ticks.
  list.gui.click(list.state, "IMG_0003.CR2", "row");
  list.gui.click(list.state, "Untick selected", "button");
  EXPECT_EQ(list.state.ticks.flags(), (std::vector<bool>{true, false, false, false, false, true, false}));

  // "Hide files under 20 KB" and the extension list.
  list.gui.click(list.state, "Hide files under 20 KB", "checkbox");
  // README goes along with the thumbnail: the size filter is not limited to photos.
  EXPECT_EQ(list.row_names(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.CR2",
                                                        "f0000200.jpg", "MVI_0004.MP4"}));
  EXPECT_TRUE(list.gui.shows("All extensions", "extension"));
}

}  // namespace
}  // namespace relvane::app

namespace relvane::app {
namespace {

TEST(FileList, TheDetailsPaneSaysWhereAFileLiesAndWhatWasNeverRead) {
  FileList list;
  auto result = std::make_shared<ScanResult>();
  FoundFile f = file(FileSource::Existing, {"DCIM"}, "IMG_0001.JPG", 6000, true);
  // The three pieces add up to the file's size: 2048 + 2048 + 1904 = 6000. The last ends at byte
  // 22,384, inside the 32 KiB image made below.
  f.extents = {{4096, 2048}, {10'240, 2048}, {20'480, 1904}};
  f.taken = kMay2026;
  result->files = {f};
  list.state.scan_result = result;
  list.state.ticks.assign(1, true);
  // Bytes 11,000 to 11,500 were never read from the card.
  std::vector<std::byte> image(32 * 1024);
  // The unread range lies within the second piece, which runs from 10,240 to 12,288. Its end is
  // not part of it, so 11,000 to 11,500 are the 500 bytes named in the details.
  list.state.image_reader = ImageReader::from_bytes(std::move(image), ByteRanges{{11'000, 11'500}});
  list.state.verdicts = {Verdict{VerifyOutcome::Damaged, "the photo's data breaks off at 63 %"}};
  // The lines are compared in full and in order. The notes are taken from `shown_notes`, so the
  // pane and the list must give the same text.
  EXPECT_EQ(file_details(list.state, 0),
            (std::vector<std::string>{"Size: " + size_text(6000) + " (6,000 bytes)", "Taken: 2026-05-14 00:00:00",
                                      "On the card in 3 pieces:", "  at byte 4,096, " + size_text(2048),
                                      "  at byte 10,240, " + size_text(2048), "  at byte 20,480, " + size_text(1904),
                                      "Never read from the card: 500 B in 1 place, from byte 11,000",
                                      "Notes: " + shown_notes(list.state, 0),
                                      "Verified: damaged: the photo's data breaks off at 63 %"}));
}

}  // namespace
}  // namespace relvane::app

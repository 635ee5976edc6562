// Every page fits its window: at the smallest window (940 x 640), at a
// laptop's 1024 x 700 and at 1400 x 1000, with and without a preview,
// nothing is drawn outside the frame that holds it or outside the window,
// and the file list always shows the Condition column. Drawn with the
// system's fonts, whose widths are the ones users see.
#include <gtest/gtest.h>

#include <set>

#include <imgui_internal.h>

#include "app/pages.h"
#include "carve/taken.h"
#include "app_harness.h"
#include "support/test_support.h"

namespace relvane::app {
namespace {

using test::FakeComputer;
using test::Gui;
using test::test_card;
namespace fs = std::filesystem;

constexpr std::uint64_t GiB = 1ULL << 30;

FoundFile found(FileSource source, std::vector<std::string> folder, std::string name, std::uint64_t size) {
  FoundFile f;
  f.source = source;
  f.folder = std::move(folder);
  f.name = std::move(name);
  f.size = size;
  f.modified = kUnixEpochAsFileTime + 20'000ULL * 864'000'000'000ULL;
  return f;
}

std::shared_ptr<const ScanResult> some_files() {
  auto result = std::make_shared<ScanResult>();
  for (int i = 0; i < 40; ++i) {
    result->files.push_back(found(FileSource::Existing, {"DCIM", "100CANON"}, "IMG_" + std::to_string(1000 + i) + ".JPG",
                                  3'000'000 + static_cast<std::uint64_t>(i)));
    result->files.push_back(found(FileSource::Deleted, {"A rather long folder name", "and another one"},
                                  "a photo with a long name taken on holiday " + std::to_string(i) + ".jpg", 123'456'789));
    result->files.push_back(found(FileSource::LostFolder, {"Lost folder 12"}, "CLIP" + std::to_string(i) + ".MOV",
                                  5 * GiB));
    FoundFile carved = found(FileSource::Carved, {}, "f" + std::to_string(12'345'678 + i) + ".png", 1000);
    carved.includes_unreadable = true;
    result->files.push_back(carved);
  }
  result->messages = {"FAT32 filesystem at 4.0 MiB: 160 files listed, 40 of them deleted."};
  return result;
}

// The states that show each page at its widest: many cells, long texts.
struct Pages {
  Pages() {
    computer.admin = false;
    computer.cards.cards = {test_card("A"), test_card("B", 128 * GiB, WriteProtect::Writable)};
    computer.cards.cards[1].vendor = "Generic Storage Device Manufacturer";
    computer.cards.cards[1].volumes = {{"/media/someone/NIKON D750 CARD", "NIKON D750 CARD"},
                                       {"/media/someone/SECOND", "SECOND"}};
    state = gui.start(computer, std::nullopt, true);
    state.chosen_card = computer.cards.cards[1];
    state.image_folder = fs::path("/home/someone/a folder with a rather long name/for the images of the card");
  }
  void card() { state.step = Step::Card; }
  void imaging() {
    ImagingProgress p;
    p.card_size = 128 * GiB;
    p.rescued_bytes = 100 * GiB + 123'456'789;
    p.unreadable_bytes = 1'234'567;
    p.still_to_read_bytes = 28 * GiB;
    p.speed = 23.5 * 1024 * 1024;
    p.read_errors = 123'456;
    state.imaging_snapshot = p;
    state.imaging_worker.emplace();
    state.imaging_worker->progress = std::make_shared<SharedImagingProgress>(p);
    state.step = Step::Image;
  }
  void imaging_paused() {
    imaging();
    state.imaging_worker.reset();
    state.imaging_outcome = ImagingOutcome::stopped();
  }
  void scanned() {
    state.map_entries = RescueMap::new_blank(128 * GiB);
    state.map_entries->mark(0, 128 * GiB, BlockStatus::Rescued);
    state.scan_result = some_files();
    state.ticks.assign(state.scan_result->files.size(), true);
    state.rows_stale = true;
    state.step = Step::Scan;
  }
  void file_list(bool preview) {
    scanned();
    state.recover_folder = fs::path("/media/someone/BACKUP/recovered from the card of the trip to the mountains");
    state.selected_file = preview ? std::optional<std::size_t>(0) : std::nullopt;
    state.step = Step::Recover;
  }

  FakeComputer computer;
  Gui gui;
  AppState state;
};

// What lies outside its frame or the window, one line each.
std::vector<std::string> spilled(const Gui& gui) {
  const float right = ImGui::GetIO().DisplaySize.x;
  std::vector<std::string> out;
  for (const WidgetRecord& w : gui.widgets()) {
    const bool outside = w.min.x < w.bound_left - 0.5f || w.max.x > w.bound_right + 0.5f || w.max.x > right + 0.5f;
    if (outside)
      out.push_back(w.kind + " \"" + w.label + "\" spans " + std::to_string(w.min.x) + ".." + std::to_string(w.max.x) +
                    " in " + std::to_string(w.bound_left) + ".." + std::to_string(w.bound_right));
  }
  return out;
}

TEST(Layout, NothingIsDrawnOutsideItsFrameFromTheSmallestWindowUp) {
  if (system_font_files().ui.empty()) GTEST_SKIP() << "fontconfig finds no TrueType sans-serif font";
  const ImVec2 sizes[] = {{940, 640}, {1024, 700}, {1400, 1000}};
  struct Page {
    const char* name;
    void (*set)(Pages&);
  };
  const Page pages[] = {
      {"card", [](Pages& p) { p.card(); }},
      {"imaging", [](Pages& p) { p.imaging(); }},
      {"paused", [](Pages& p) { p.imaging_paused(); }},
      {"scan", [](Pages& p) { p.scanned(); }},
      {"list", [](Pages& p) { p.file_list(false); }},
      {"list with preview", [](Pages& p) { p.file_list(true); }},
  };
  for (const Page& page : pages) {
    for (const ImVec2 size : sizes) {
      Pages p;
      page.set(p);
      ImGui::GetIO().DisplaySize = size;
      p.gui.frames(p.state, 3);
      const std::string where = std::string(page.name) + " at " + std::to_string(static_cast<int>(size.x)) + "x" +
                                std::to_string(static_cast<int>(size.y));
      EXPECT_EQ(spilled(p.gui), std::vector<std::string>{}) << where;
      if (p.state.step == Step::Recover) {
        EXPECT_TRUE(p.gui.shows("Condition", "column")) << where;
        EXPECT_TRUE(p.gui.shows("Found as", "column")) << where;
        EXPECT_EQ(p.gui.shows("IMG_1000.JPG", "preview") || p.gui.shows("IMG_1000.JPG", "preview-waiting"),
                  p.state.selected_file.has_value())
            << where << ": the preview shows beside the list";
      }
      if (p.state.imaging_worker) p.state.imaging_worker.reset();
    }
  }
}

// At the smallest window the filters take two lines and the grid shows two
// whole lines of thumbnails (cell and name inside the grid's scrolled
// area), with the date bar showing or not; at the largest the cells keep
// their full size. In every cell the verdict's mark and the tick stay
// apart.
TEST(Layout, TheGridShowsTwoWholeLinesAtTheSmallestWindow) {
  if (system_font_files().ui.empty()) GTEST_SKIP() << "fontconfig finds no TrueType sans-serif font";
  for (const bool dated : {false, true}) {
    for (const ImVec2 size : {ImVec2(940, 640), ImVec2(1400, 1000)}) {
      const std::string where = std::string(dated ? "with" : "without") + " the date bar at " +
                                std::to_string(static_cast<int>(size.x)) + "x" + std::to_string(static_cast<int>(size.y));
      Pages p;
      p.file_list(false);
      if (dated) {
        auto files = std::make_shared<ScanResult>(*p.state.scan_result);
        for (std::size_t i = 0; i < files->files.size(); ++i)
          files->files[i].taken = *exif_date(i % 2 == 0 ? "2026:05:01 10:00:00" : "2026:05:20 10:00:00");
        p.state.scan_result = files;
      }
      p.state.grid = true;
      // Half verified, half damaged: the verdict's mark sits beside the
      // badge, or under it where the tick leaves no room.
      p.state.verdicts.resize(p.state.scan_result->files.size());
      for (std::size_t i = 0; i < p.state.verdicts.size(); ++i)
        p.state.verdicts[i].outcome = i % 2 == 0 ? VerifyOutcome::Verified : VerifyOutcome::Damaged;
      ImGui::GetIO().DisplaySize = size;
      p.gui.frames(p.state, 3);
      EXPECT_EQ(!p.gui.labels("taken-days").empty(), dated) << where;
      std::size_t marks = 0;
      for (const WidgetRecord& mark : p.gui.widgets()) {
        if (mark.kind != "verdict") continue;
        marks += 1;
        const WidgetRecord* tick = p.gui.find(mark.label, "tick");
        const WidgetRecord* cell = p.gui.find(mark.label, "cell");
        ASSERT_TRUE(tick != nullptr && cell != nullptr) << where << ": " << mark.label;
        const bool apart = mark.min.x >= tick->max.x || mark.max.x <= tick->min.x || mark.min.y >= tick->max.y ||
                           mark.max.y <= tick->min.y;
        EXPECT_TRUE(apart) << where << ": the verdict of " << mark.label << " covers its tick";
        EXPECT_TRUE(mark.min.x >= cell->min.x && mark.max.x <= cell->max.x && mark.min.y >= cell->min.y &&
                    mark.max.y <= cell->max.y)
            << where << ": the verdict of " << mark.label << " leaves its cell";
      }
      EXPECT_GT(marks, 0u) << where;
      const WidgetRecord* save = p.gui.find("Choose folder");
      ASSERT_NE(save, nullptr) << where;
      const ImGuiWindow* grid = nullptr;
      for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(window->Name).find("##grid") != std::string_view::npos) grid = window;
      ASSERT_NE(grid, nullptr) << where;
      const float bottom = grid->Pos.y + grid->Size.y;
      EXPECT_LE(bottom, save->min.y) << where;
      std::set<int> whole;
      float cell_width = 0;
      for (const WidgetRecord& w : p.gui.widgets())
        if (w.kind == "cell" && w.max.y <= bottom + 0.5f) {
          whole.insert(static_cast<int>(w.min.y));
          cell_width = w.max.x - w.min.x;
        }
      EXPECT_GE(whole.size(), 2u) << where << ": lines of whole thumbnails";
      if (size.y >= 1000) {
        EXPECT_EQ(cell_width, 148) << where;
      }
      // The type and source filters share one line.
      const WidgetRecord* search = p.gui.find("", "search");
      ASSERT_NE(search, nullptr);
      EXPECT_LE(search->min.y, p.gui.find("Hide Poor")->max.y + 60) << where << ": the filters take at most two lines";
    }
  }
}

}  // namespace
}  // namespace relvane::app

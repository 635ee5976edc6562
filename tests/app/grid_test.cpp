// The thumbnail grid and the large preview, headless: the grid shows the
// list's rows with the same filters, ticks and selection; thumbnails are
// asked for the cells in view and kept within their budget; the large
// preview steps through the shown files and says why a file has no
// picture. And the pictures themselves from files real tools made: a
// 61-megapixel JPEG, raws through their embedded previews, a video's
// length and frame size.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/file_list.h"
#include "app/pages.h"
#include "app/thumbnails.h"
#include "app_harness.h"
#include "support/test_support.h"

namespace relvane::app {
namespace {

using test::FakeComputer;
using test::Gui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

FoundFile whole_file(std::string name, std::uint64_t size, std::uint64_t offset = 0) {
  FoundFile f;
  f.name = std::move(name);
  f.size = size;
  f.extents = {{offset, size}};
  return f;
}

std::shared_ptr<const ScanResult> photos(std::size_t count) {
  auto result = std::make_shared<ScanResult>();
  for (std::size_t i = 0; i < count; ++i)
    result->files.push_back(whole_file(fmt::format("IMG_{:04}.JPG", i), 100'000 + i));
  result->files.push_back(whole_file("clip.mp4", 1'000'000));
  return result;
}

// Thumbnails made by a fake that counts its calls: a 2x1 picture for
// photos, a line of text for the rest.
struct Grid {
  explicit Grid(std::size_t count) {
    state = gui.start(computer);
    state.image_reader = ImageReader::from_bytes({});
    state.scan_result = photos(count);
    state.ticks.assign(state.scan_result->files.size(), false);
    state.rows_stale = true;
    state.step = Step::Recover;
    state.grid = true;
    gui.frame(state);
    state.thumbnails_list = state.scan_result;
    state.thumbnail_maker.start(state.image_reader, state.scan_result, 2,
                                [this](const ImageReader&, const FoundFile& file) {
                                  ++made;
                                  MadeThumbnail m;
                                  if (file.name.ends_with(".mp4")) m.text = "0:42   1920 \u00d7 1080";
                                  else m.picture = PreviewPicture{2, 1, std::vector<std::uint8_t>(8, 0xFF)};
                                  return m;
                                });
  }
  ~Grid() { state.thumbnail_maker.stop(); }
  // Frames until every cell in view has its thumbnail (at most ~2 s).
  void settle_thumbnails() {
    for (int i = 0; i < 400; ++i) {
      gui.frame(state);
      if (!state.thumbnail_maker.busy() && gui.labels("thumbnail").size() + gui.labels("thumbnail-text").size() ==
                                               gui.labels("cell").size())
        return;
      std::this_thread::sleep_for(5ms);
    }
  }
  FakeComputer computer;
  Gui gui;
  AppState state;
  std::atomic<int> made{0};
};

TEST(Grid, CellsInViewGetThumbnailsAndShareTheListsFiltersTicksAndSelection) {
  Grid grid(40);
  grid.settle_thumbnails();
  const std::vector<std::string> cells = grid.gui.labels("cell");
  ASSERT_FALSE(cells.empty());
  EXPECT_LT(cells.size(), 41U);  // only what is in view is laid out
  EXPECT_EQ(cells.front(), "IMG_0000.JPG");
  EXPECT_EQ(grid.gui.labels("thumbnail").size(), cells.size());
  // Made once each, and only those in view and a little ahead.
  EXPECT_LE(static_cast<std::size_t>(grid.made.load()), cells.size() + 20);

  // A click, Shift+click and Ctrl+click select as in the list; the ticks
  // and "Tick selected" are the list's.
  grid.gui.click(grid.state, "IMG_0001.JPG", "cell");
  ImGui::GetIO().KeyShift = true;
  grid.gui.click(grid.state, "IMG_0003.JPG", "cell");
  ImGui::GetIO().KeyShift = false;
  ImGui::GetIO().KeyCtrl = true;
  grid.gui.click(grid.state, "IMG_0000.JPG", "cell");
  ImGui::GetIO().KeyCtrl = false;
  EXPECT_EQ(grid.state.selection, (std::vector<std::size_t>{0, 1, 2, 3}));
  grid.gui.click(grid.state, "Tick selected", "button");
  EXPECT_EQ(ticked_totals(grid.state).count, 4U);
  grid.gui.click(grid.state, "IMG_0002.JPG", "tick");
  EXPECT_EQ(ticked_totals(grid.state).count, 3U);

  // The search narrows the grid as it narrows the list; the video gets its line.
  grid.state.search = "clip";
  grid.state.rows_stale = true;
  grid.settle_thumbnails();
  EXPECT_EQ(grid.gui.labels("cell"), std::vector<std::string>{"clip.mp4"});
  EXPECT_TRUE(grid.gui.shows("0:42   1920 \u00d7 1080", "thumbnail-text"));
  grid.gui.click(grid.state, "List", "chip");
  EXPECT_TRUE(grid.gui.labels("cell").empty());
  EXPECT_EQ(grid.gui.labels("row"), std::vector<std::string>{"clip.mp4"});
}

TEST(Grid, TheCacheDropsTheLeastRecentlyDrawnBeyondItsBudget) {
  ThumbnailCache cache;
  int freed = 0;
  const auto free = [&](ImTextureID) { ++freed; };
  auto thumb = [](int side) {
    Thumbnail t;
    t.texture = ImTextureID(nullptr);
    t.width = t.height = side;
    return t;
  };
  const std::uint64_t budget = 3 * 100 * 100 * 4;
  EXPECT_TRUE(cache.put(0, thumb(100), 1, free, budget).empty());
  EXPECT_TRUE(cache.put(1, thumb(100), 2, free, budget).empty());
  EXPECT_TRUE(cache.put(2, thumb(100), 3, free, budget).empty());
  cache.touch(0, 3);  // drawn again: 1 is now the oldest
  EXPECT_EQ(cache.put(3, thumb(100), 4, free, budget), std::vector<std::size_t>{1});
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(cache.bytes(), budget);
  // Thumbnails of the current frame stay even over the budget.
  cache.touch(0, 5);
  cache.touch(2, 5);
  cache.touch(3, 5);
  EXPECT_TRUE(cache.put(4, thumb(100), 5, free, budget).empty());
  EXPECT_EQ(cache.size(), 4U);
  // A text-only entry costs no texture memory.
  Thumbnail text;
  text.text = "0:42";
  cache.put(5, text, 6, free, budget);
  EXPECT_EQ(cache.size(), 4U);  // one picture went to make room for 4's
  cache.clear(free);
  EXPECT_EQ(cache.bytes(), 0U);
}

TEST(Grid, TheLargePreviewStepsThroughTheShownFilesAndSaysWhyThereIsNoPicture) {
  Grid grid(5);
  grid.settle_thumbnails();
  grid.gui.click(grid.state, "IMG_0001.JPG", "cell");
  grid.gui.press(grid.state, ImGuiKey_Space);
  ASSERT_EQ(grid.state.large_file, std::optional<std::size_t>(1));
  // The image holds no bytes: the decode says so, in words.
  for (int i = 0; i < 200 && grid.gui.labels("large-reason").empty(); ++i) {
    grid.gui.frame(grid.state);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(grid.gui.labels("large-reason").size(), 1U);
  EXPECT_TRUE(grid.gui.labels("large-reason")[0].starts_with("No preview: ")) << grid.gui.labels("large-reason")[0];
  grid.gui.press(grid.state, ImGuiKey_RightArrow);
  EXPECT_EQ(grid.state.large_file, std::optional<std::size_t>(2));
  EXPECT_EQ(grid.state.selected_file, std::optional<std::size_t>(2));
  grid.gui.click(grid.state, "Previous", "button");
  grid.gui.click(grid.state, "Previous", "button");
  EXPECT_EQ(grid.state.large_file, std::optional<std::size_t>(0));
  EXPECT_FALSE(grid.gui.find("Previous", "button")->enabled);
  grid.gui.click(grid.state, "100 %", "button");
  EXPECT_TRUE(grid.state.large_actual_size);
  grid.gui.press(grid.state, ImGuiKey_Escape);
  EXPECT_FALSE(grid.state.large_file);
  EXPECT_FALSE(grid.gui.labels("cell").empty());
}

// Pictures from real files: a 61-megapixel camera-sized JPEG (which the
// preview once refused without a word), raws' embedded previews, and the
// reasons for files without a picture.
TEST(Grid, PicturesOfLargePhotosRawsAndTheReasonsForNone) {
  RELVANE_REQUIRE_PROGRAM("convert");
  relvane::test::TempDir dir;
  const fs::path jpeg = dir.path() / "big.jpg";
  const auto made = relvane::test::run_shell("convert -size 9568x6376 gradient:red-blue -quality 80 " +
                                             relvane::test::shell_quote(jpeg.string()));
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  auto reader = ImageReader::open(jpeg, {});
  ASSERT_TRUE(reader);
  const FoundFile big = whole_file("DSC00001.JPG", fs::file_size(jpeg));
  const auto thumbnail = preview_picture(**reader, big, kThumbnailSide);
  ASSERT_TRUE(thumbnail) << thumbnail.error();
  EXPECT_EQ(thumbnail->width, kThumbnailSide);
  EXPECT_EQ(thumbnail->height, kThumbnailSide * 6376 / 9568);
  const auto large = preview_picture(**reader, big, kLargePreviewSide);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->width, kLargePreviewSide);

  // Reasons, in words.
  EXPECT_EQ(preview_picture(**reader, whole_file("notes.txt", 1000), 160).error(), "it is not a picture");
  EXPECT_EQ(preview_picture(**reader, whole_file("big.png", 1000), 160).error(),
            "it does not start as a picture of its kind");
  EXPECT_EQ(preview_picture(**reader, whole_file("huge.jpg", kPreviewMaxFileBytes + 1), 160).error(),
            "the file is too large to preview");
  // A photo the window does not decode: its type, and the reason in the grid's cell.
  EXPECT_EQ(preview_picture(**reader, whole_file("IMG_0001.HEIC", 1000), 160).error(),
            "the window does not decode HEIC");
  EXPECT_EQ(make_thumbnail(**reader, whole_file("IMG_0001.HEIC", 1000)).text,
            "No picture: the window does not decode HEIC");
  EXPECT_EQ(make_thumbnail(**reader, whole_file("notes.txt", 1000)).text, "");

  const fs::path samples = relvane::test::corpus_dir() / "exiftool-samples";
  for (const char* name : {"FujiFilm.raf", "Panasonic.rw2"}) {
    SCOPED_TRACE(name);
    if (!fs::exists(samples / name)) continue;
    auto raw = ImageReader::open(samples / name, {});
    ASSERT_TRUE(raw);
    const auto picture = preview_picture(**raw, whole_file(name, fs::file_size(samples / name)), 160);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_GT(picture->width, 0);
  }
}

TEST(Grid, AVideosThumbnailIsItsLengthAndFrameSize) {
  RELVANE_REQUIRE_PROGRAM("ffmpeg");
  relvane::test::TempDir dir;
  const fs::path clip = dir.path() / "clip.mov";
  const auto made = relvane::test::run_shell("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=5 -t 62 " +
                                             relvane::test::shell_quote(clip.string()));
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  auto reader = ImageReader::open(clip, {});
  ASSERT_TRUE(reader);
  EXPECT_EQ(make_thumbnail(**reader, whole_file("MVI_0001.MOV", fs::file_size(clip))).text, "1:02   320 \u00d7 240");
  EXPECT_EQ(duration_text(3725), "1:02:05");
}

}  // namespace
}  // namespace relvane::app

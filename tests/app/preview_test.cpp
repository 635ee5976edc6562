// Photo previews: decoding from the image's bytes with the damage painted
// grey, the bounds that keep a hostile file cheap, and the file list's
// preview panel with its small cache of textures.
#include "app/preview.h"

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
namespace fs = std::filesystem;

// Decodes previews from demo and made-up images, first by calling `decode_preview` directly and
// then through clicks in the file list. The direct tests describe a file by a name, a size and
// where its bytes lie, and look at the pixels or the refusal that comes back. The last test runs a
// real scan, waits for the background jobs by drawing frames, and follows the textures through the
// fake computer's counts of pictures made and freed.
constexpr std::uint64_t MiB = 1'048'576;

// The single extent starts at byte 0, so the whole image on disk is the file. The size is only
// what the test claims and need not match what is there.
FoundFile whole_file(std::string name, std::uint64_t size) {
  FoundFile f;
  f.name = std::move(name);
  f.size = size;
  f.extents = {{0, size}};
  return f;
}

std::shared_ptr<const ImageReader> open_reader(const fs::path& path, ByteRanges unreadable = {}) {
  auto reader = ImageReader::open(path, std::move(unreadable));
  EXPECT_TRUE(reader);
  return *reader;
}

// A row is grey when red, green and blue are all 0x80 in each of its pixels. Alpha, the fourth
// byte of each pixel, is not looked at.
bool row_is_grey(const PreviewPicture& picture, int y) {
  for (int x = 0; x < picture.width; ++x)
    for (int c = 0; c < 3; ++c)
      if (picture.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) + static_cast<std::size_t>(x)) * 4 + static_cast<std::size_t>(c)] != 0x80)
        return false;
  return true;
}

TEST(Preview, APictureTouchingUnreadableBytesShowsGreyWhereTheyWere) {
  relvane::test::TempDir dir;
  auto demo = make_demo_card(dir.path() / "demo", 16 * MiB);
  ASSERT_TRUE(demo);
  // The demo's first picture lies at cluster 4 of its FAT16 volume; read it
  // whole, then with the image's bytes from row 20 (counted from the
  // bottom, as BMP stores them) onwards never rescued.
  auto reader = open_reader(demo->image);
  auto scanned = run_scan(reader, false, std::make_shared<StopFlag>(false), std::make_shared<ScanProgress>());
  // Points into `scanned.files`, so `scanned` must stay alive and unchanged while `picture` is
  // used.
  const FoundFile* picture = nullptr;
  for (const FoundFile& f : scanned.files)
    if (f.name == "IMG_0001.BMP") picture = &f;
  ASSERT_NE(picture, nullptr);
  const auto clean = decode_preview(*reader, *picture);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->width, 160);
  EXPECT_EQ(clean->height, 120);
  EXPECT_FALSE(row_is_grey(*clean, 119));

  // The pixels start 54 bytes into the BMP, and a row takes 160 x 3 = 480 bytes, a multiple of 4,
  // so without padding. Row 20 from the bottom therefore starts 54 + 9600 = 9654 bytes into the
  // file. The range below covers the 480 bytes of that one row.
  const std::uint64_t start = picture->extents.front().offset + 54 + 20 * 480;
  auto damaged_reader = open_reader(demo->image, {{start, start + 480}});
  const auto damaged = decode_preview(*damaged_reader, *picture);
  ASSERT_TRUE(damaged);
  // Stored row 20 from the bottom is row 99 of the 120 from the top. The rows on both sides, 100
  // and 98, must keep their colours, which shows that the grey is neither shifted nor spread.
  EXPECT_TRUE(row_is_grey(*damaged, 119 - 20));
  EXPECT_FALSE(row_is_grey(*damaged, 119 - 19));
  EXPECT_FALSE(row_is_grey(*damaged, 119 - 21));
}

TEST(Preview, OnlyPicturesThatDecodeWithinTheBoundsArePreviewed) {
  relvane::test::TempDir dir;
  const fs::path noise = dir.path() / "noise.bin";
  relvane::test::write_bytes(noise, relvane::test::random_bytes(64 * 1024, 3));
  auto reader = open_reader(noise);
  // A photo's name is not enough: these bytes are noise and do not decode. `previewable` below
  // answers from the description alone, without a reader, and takes the ending in any case.
  EXPECT_FALSE(decode_preview(*reader, whole_file("photo.jpg", 64 * 1024)));
  EXPECT_FALSE(decode_preview(*reader, whole_file("notes.txt", 64 * 1024)));
  EXPECT_FALSE(previewable(whole_file("notes.txt", 1)));
  EXPECT_TRUE(previewable(whole_file("IMG.JPEG", 1)));

  // A PNG header claiming 100,000 x 100,000 pixels is refused before any
  // pixel is decoded; so is a file larger than the bound.
  std::vector<std::byte> png(64, std::byte{0});
  const unsigned char header[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                  0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 6, 0, 0, 0};
  std::transform(std::begin(header), std::end(header), png.begin(), [](unsigned char b) { return std::byte{b}; });
  const fs::path huge = dir.path() / "huge.png";
  relvane::test::write_bytes(huge, png);
  EXPECT_FALSE(decode_preview(*open_reader(huge), whole_file("huge.png", png.size())));
  // The size is only claimed, one byte over the bound; no file that large is written to disk.
  EXPECT_FALSE(decode_preview(*reader, whole_file("big.jpg", kPreviewMaxFileBytes + 1)));
}

TEST(Preview, ALargeJpegIsScaledToFit) {
  if (!relvane::test::have_program("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  relvane::test::TempDir dir;
  const fs::path jpeg = dir.path() / "wide.jpg";
  const auto made = relvane::test::run_shell("convert -size 1200x600 gradient:red-blue " +
                                             relvane::test::shell_quote(jpeg.string()));
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const auto picture = decode_preview(*open_reader(jpeg), whole_file("wide.jpg", fs::file_size(jpeg)));
  ASSERT_TRUE(picture);
  // The source is twice as wide as high, so the width meets the bound and the height becomes half
  // of it, which keeps the proportions.
  EXPECT_EQ(picture->width, kPreviewMaxSide);
  EXPECT_EQ(picture->height, kPreviewMaxSide / 2);
}

TEST(Preview, ClickingAPhotoRowShowsItsPreviewAndKeepsTheLastFew) {
  relvane::test::TempDir dir;
  auto demo = make_demo_card(dir.path() / "demo", 16 * MiB);
  ASSERT_TRUE(demo);
  test::FakeComputer computer;
  test::Gui gui;
  AppState state = gui.start(computer, demo->image);
  state.deep_scan = false;
  start_scan(state);
  // The scan runs beside the frames, and `scan_worker` becomes empty when a frame has taken its
  // result. The loop gives up after 2000 rounds of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && state.scan_worker; ++i) {
    gui.frame(state);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(state.scan_result);
  state.step = Step::Recover;
  gui.frame(state);

  // Clicks a row and draws until no preview job is left, then once more so that the labels come
  // from a frame with the finished picture. For a file without a preview the loop ends at once.
  auto show = [&](const std::string& name) {
    gui.click(state, name, "row");
    for (int i = 0; i < 500 && state.preview_job; ++i) {
      gui.frame(state);
      std::this_thread::sleep_for(5ms);
    }
    gui.frame(state);
  };
  show("IMG_0001.BMP");
  EXPECT_TRUE(gui.shows("IMG_0001.BMP", "preview"));
  EXPECT_EQ(computer.pictures_made, 1);
  show("README.TXT");
  EXPECT_FALSE(gui.shows("README.TXT", "preview"));
  EXPECT_FALSE(state.preview_job);
  for (const char* name : {"IMG_0002.BMP", "IMG_0004.BMP", "IMG_0005.BMP", "IMG_0006.BMP"}) show(name);
  EXPECT_TRUE(gui.shows("IMG_0006.BMP", "preview"));
  // One picture from before and four from the loop make five; README.TXT added none. With one
  // freed, four textures remain, and that must equal `kPreviewsKept`.
  EXPECT_EQ(computer.pictures_made, 5);
  EXPECT_EQ(computer.pictures_freed, 1);
  EXPECT_EQ(state.previews.size(), kPreviewsKept);
  // Back to a kept one: no new decode.
  show("IMG_0004.BMP");
  EXPECT_EQ(computer.pictures_made, 5);
  EXPECT_TRUE(gui.shows("IMG_0004.BMP", "preview"));
  // A new scan frees every texture.
  start_scan(state);
  for (int i = 0; i < 2000 && state.scan_worker; ++i) {
    gui.frame(state);
    std::this_thread::sleep_for(5ms);
  }
  // All five textures made so far are freed, so none is left over from the old result.
  EXPECT_EQ(computer.pictures_freed, 5);
  EXPECT_FALSE(state.selected_file);
}

}  // namespace
}  // namespace relvane::app

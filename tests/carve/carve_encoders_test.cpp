// Exact ends of files made by real encoders (ImageMagick, jpegtran, exiftool),
// each laid into an image file at a sector boundary between random bytes and
// carved through the image reader, as the deep scan does.
#include <fstream>
#include <string>
#include <vector>

#include "carve_test_util.h"

namespace relvane {
namespace {

struct Encoded {
  const char* name;
  const char* extension;
  // Makes out.<extension> from the picture src.ppm in the current folder.
  const char* command;
  CarveEnd end;  // TIFF keeps no end marker: its end is always an estimate
};

const Encoded kEncoded[] = {
    {"jpeg_baseline_restarts", "jpg", "convert src.ppm -quality 90 a.jpg && jpegtran -restart 1 -outfile out.jpg a.jpg", CarveEnd::Proven},
    {"jpeg_progressive_restarts", "jpg",
     "convert src.ppm -interlace Plane a.jpg && jpegtran -progressive -restart 1 -outfile out.jpg a.jpg", CarveEnd::Proven},
    // The thumbnail is a whole JPEG inside APP1, with its own end marker.
    {"jpeg_exif_thumbnail", "jpg",
     "convert src.ppm -resize 80x60 thumb.jpg && convert src.ppm out.jpg && "
     "exiftool -q -overwrite_original -Make=Canon -Model=Test '-ThumbnailImage<=thumb.jpg' out.jpg", CarveEnd::Proven},
    {"png", "png", "convert src.ppm out.png", CarveEnd::Proven},
    {"gif_still", "gif", "convert src.ppm out.gif", CarveEnd::Proven},
    {"gif_animated", "gif", "convert -delay 10 src.ppm \\( src.ppm -negate \\) \\( src.ppm -flop \\) -loop 0 out.gif", CarveEnd::Proven},
    {"bmp3_24bit", "bmp", "convert src.ppm -type TrueColor BMP3:out.bmp", CarveEnd::Proven},
    {"bmp5_32bit", "bmp", "convert src.ppm -alpha set -channel A -evaluate set 50% +channel BMP:out.bmp", CarveEnd::Proven},
    {"tiff_le_uncompressed", "tif", "convert src.ppm -compress none -define tiff:endian=lsb out.tif", CarveEnd::Estimated},
    {"tiff_be_uncompressed", "tif", "convert src.ppm -compress none -define tiff:endian=msb out.tif", CarveEnd::Estimated},
    {"tiff_le_lzw", "tif", "convert src.ppm -compress lzw -define tiff:endian=lsb out.tif", CarveEnd::Estimated},
    {"tiff_be_lzw_multipage", "tif",
     "convert src.ppm \\( src.ppm -negate \\) \\( src.ppm -resize 50% \\) -compress lzw -define tiff:endian=msb "
     "out.tif", CarveEnd::Estimated},
};

class EncodedFile : public testing::TestWithParam<Encoded> {};

TEST_P(EncodedFile, CarvedToItsExactLength) {
  RELVANE_REQUIRE_PROGRAM("convert");
  RELVANE_REQUIRE_PROGRAM("jpegtran");
  RELVANE_REQUIRE_PROGRAM("exiftool");
  const auto& c = GetParam();
  test::TempDir dir;
  const auto made = test::run_shell("cd " + test::shell_quote(dir.path().string()) +
                                    " && convert -seed 7 -size 320x240 plasma: src.ppm && " + c.command);
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const auto file = test::read_bytes(dir / (std::string("out.") + c.extension));
  ASSERT_GT(file.size(), 1000u);

  const auto hit = test::carve_in_image(file);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->extension, c.extension);
  EXPECT_EQ(hit->length, file.size());
  EXPECT_EQ(hit->end, c.end) << test::end_text(hit->end);
}

INSTANTIATE_TEST_SUITE_P(RealEncoders, EncodedFile, testing::ValuesIn(kEncoded),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A camera JPEG with a Multi-Picture index: the primary image, then `gap`
// zero bytes, then the preview, listed in an APP2 "MPF" segment placed right
// after the primary image's SOI. No tool writes the index (exiftool reads
// it), so it is written here, big-endian as cameras do.
std::vector<std::byte> with_mp_preview(const std::vector<std::byte>& primary, const std::vector<std::byte>& preview,
                                       std::size_t gap) {
  constexpr std::size_t kSegment = 2 + 88;   // marker and length, then 88 bytes the length counts
  constexpr std::size_t kTiff = 2 + 4 + 4;   // SOI, marker and length, "MPF" 00
  const std::size_t primary_size = primary.size() + kSegment;
  test::ByteWriter w(false);
  w.u8(0xFF).u8(0xE2).u16(88).text(std::string_view("MPF\0", 4));
  w.text("MM").u16(42).u32(8);
  w.u16(3);
  w.u16(0xB000).u16(7).u32(4).text("0100");
  w.u16(0xB001).u16(4).u32(1).u32(2);
  w.u16(0xB002).u16(7).u32(32).u32(8 + 2 + 3 * 12 + 4);
  w.u32(0);
  w.u32(0x20030000).u32(static_cast<std::uint32_t>(primary_size)).u32(0).u16(0).u16(0);
  w.u32(0x00010002).u32(static_cast<std::uint32_t>(preview.size()))
      .u32(static_cast<std::uint32_t>(primary_size + gap - kTiff)).u16(0).u16(0);
  std::vector<std::byte> file(primary.begin(), primary.begin() + 2);
  file.insert(file.end(), w.bytes().begin(), w.bytes().end());
  file.insert(file.end(), primary.begin() + 2, primary.end());
  file.resize(file.size() + gap);
  file.insert(file.end(), preview.begin(), preview.end());
  return file;
}

// The previews after the primary image's end belong to the file: it ends
// after the last, proven when each lies where the index says.
TEST(MultiPictureJpeg, EndsAfterItsLastPreview) {
  RELVANE_REQUIRE_PROGRAM("convert");
  RELVANE_REQUIRE_PROGRAM("exiftool");
  test::TempDir dir;
  const auto made = test::run_shell("cd " + test::shell_quote(dir.path().string()) +
                                    " && convert -seed 3 -size 640x480 plasma: -quality 90 primary.jpg && convert "
                                    "-seed 4 -size 320x240 plasma: -quality 80 preview.jpg && exiftool -q "
                                    "-overwrite_original -Make=Canon primary.jpg");
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const auto primary = test::read_bytes(dir / "primary.jpg");
  const auto preview = test::read_bytes(dir / "preview.jpg");
  // The preview starts on a sector boundary, where the deep scan offers it.
  const std::size_t gap = 512 - (primary.size() + 90) % 512;
  const auto file = with_mp_preview(primary, preview, gap);
  {
    // exiftool finds the preview where the index says.
    const auto path = dir / "camera.jpg";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const auto extracted = test::run_shell("cd " + test::shell_quote(dir.path().string()) +
                                           " && exiftool -b -MPImage2:PreviewImage camera.jpg > extracted.jpg");
    ASSERT_EQ(extracted.exit_status, 0) << extracted.errors;
    ASSERT_EQ(test::read_bytes(dir / "extracted.jpg"), preview);
  }

  const auto hit = test::carve_in_image(file);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, CarveHit("jpg", file.size(), CarveEnd::Proven));

  // One file, not the primary image and its preview apart.
  const auto image = test::lay_into_image(file, 64 * 512, 64 * 1024);
  EXPECT_EQ(test::sweep(image), (std::vector<CarvedFile>{{64 * 512, "jpg", file.size(), CarveEnd::Proven, false}}));

  // The preview overwritten: the index still says where the file ends, but
  // nothing confirms it.
  auto overwritten = file;
  std::fill(overwritten.end() - static_cast<std::ptrdiff_t>(preview.size()), overwritten.end(), std::byte{0});
  const auto guessed = test::carve_in_image(overwritten);
  ASSERT_TRUE(guessed.has_value());
  EXPECT_EQ(*guessed, CarveHit("jpg", file.size(), CarveEnd::Estimated));
}

}  // namespace
}  // namespace relvane

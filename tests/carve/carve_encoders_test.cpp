// Exact ends of files made by real encoders (ImageMagick, jpegtran, exiftool),
// each laid into an image file at a sector boundary between random bytes and
// carved through the image reader, as the deep scan does.
#include <string>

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

}  // namespace
}  // namespace relvane

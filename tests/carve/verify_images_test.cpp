// The picture verifiers over the layouts real encoders write (ImageMagick's
// GIF, BMP and TIFF variants: run-length BMPs, tiled, planar, JPEG- and
// LZW-compressed and multi-page TIFFs): each intact file is verified, and a
// cut or a run of zeros inside its compressed data is found, with a reason
// that says where.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "carve/formats.h"
#include "carve/verify.h"
#include "carve_test_util.h"

namespace relvane {
namespace {

struct Variant {
  const char* name;
  const char* file;  // made in the current folder from src.ppm
  const char* command;
  bool zeros_found;  // uncompressed pixels cannot show zeros
};

const Variant kVariants[] = {
    {"gif_still", "out.gif", "convert src.ppm out.gif", true},
    {"gif_interlaced_local_tables", "out.gif", "convert src.ppm \\( src.ppm -negate \\) -interlace GIF +map out.gif",
     true},
    {"bmp3_8bit_rle", "out.bmp", "convert src.ppm -colors 200 -compress RLE BMP3:out.bmp", true},
    {"bmp3_4bit_rle", "out.bmp", "convert src.ppm -colors 12 -type Palette -depth 4 -compress RLE BMP3:out.bmp", false},
    {"bmp_8bit_palette", "out.bmp", "convert src.ppm -colors 200 -type Palette BMP3:out.bmp", false},
    {"bmp5_32bit", "out.bmp", "convert src.ppm -alpha set BMP:out.bmp", false},
    {"bmp_bottom_up_1bit", "out.bmp", "convert src.ppm -monochrome BMP3:out.bmp", false},
    {"tiff_lzw_predictor", "out.tif", "convert src.ppm -compress lzw -define tiff:predictor=2 out.tif", true},
    {"tiff_lzw_planar", "out.tif", "convert src.ppm -compress lzw -interlace plane out.tif", true},
    {"tiff_lzw_tiled", "out.tif", "convert src.ppm -compress lzw -define tiff:tile-geometry=64x64 out.tif", true},
    {"tiff_lzw_16bit_big_endian", "out.tif", "convert src.ppm -depth 16 -compress lzw -define tiff:endian=msb out.tif",
     true},
    {"tiff_lzw_three_pages", "out.tif",
     "convert src.ppm \\( src.ppm -negate \\) \\( src.ppm -resize 50% \\) -compress lzw out.tif", true},
    // Zeros inside a JPEG strip keep its markers: decoding the strip, after
    // the tables the TIFF keeps for all of them, finds them.
    {"tiff_jpeg", "out.tif", "convert src.ppm -compress jpeg out.tif", true},
    {"tiff_jpeg_tiled", "out.tif", "convert src.ppm -compress jpeg -define tiff:tile-geometry=64x64 out.tif", true},
    {"tiff_uncompressed", "out.tif", "convert src.ppm -compress none out.tif", false},
    {"tiff_with_exif_and_thumbnail", "out.tif",
     "convert src.ppm -compress lzw out.tif && convert src.ppm -resize 80x60 thumb.jpg && exiftool -q "
     "-overwrite_original -Make=Nikon -Model=Test -ExposureTime=1/100 out.tif",
     true},
};

class PictureVariant : public testing::TestWithParam<Variant> {};

TEST_P(PictureVariant, VerifiedWholeAndFoundDamaged) {
  RELVANE_REQUIRE_PROGRAM("convert");
  RELVANE_REQUIRE_PROGRAM("exiftool");
  const Variant& v = GetParam();
  test::TempDir dir;
  const auto made = test::run_shell("cd " + test::shell_quote(dir.path().string()) +
                                    " && convert -seed 8 -size 320x240 plasma: src.ppm && " + v.command);
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const auto file = test::read_bytes(dir / v.file);
  const FileFormat* format = format_of_name(v.file);
  ASSERT_NE(format, nullptr);
  const std::atomic<bool> stop{false};

  const Verdict whole = verify_file(format, MemoryBytes(file), stop);
  EXPECT_EQ(whole.outcome, VerifyOutcome::Verified) << whole.reason;

  for (const std::size_t keep : {file.size() / 10, file.size() / 2, file.size() * 9 / 10}) {
    const std::vector<std::byte> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
    const Verdict verdict = verify_file(format, MemoryBytes(cut), stop);
    EXPECT_EQ(verdict.outcome, VerifyOutcome::Damaged) << "cut to " << keep << " of " << file.size() << " bytes";
    EXPECT_FALSE(verdict.reason.empty());
  }
  if (v.zeros_found) {
    auto zeros = file;
    std::fill_n(zeros.begin() + static_cast<std::ptrdiff_t>(file.size() * 6 / 10), 4096, std::byte{0});
    const Verdict verdict = verify_file(format, MemoryBytes(zeros), stop);
    EXPECT_EQ(verdict.outcome, VerifyOutcome::Damaged) << "4 KiB of zeros at 60 %";
  }
  // A stop asked for before the start ends the check at once.
  const std::atomic<bool> stopped{true};
  EXPECT_EQ(verify_file(format, MemoryBytes(file), stopped).outcome, VerifyOutcome::NotChecked);
}

INSTANTIATE_TEST_SUITE_P(ImageMagick, PictureVariant, testing::ValuesIn(kVariants),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Reasons say what is wrong and where, in the user's words.
TEST(PictureVerifiers, ReasonsSayWhatAndWhere) {
  RELVANE_REQUIRE_PROGRAM("convert");
  test::TempDir dir;
  const auto made = test::run_shell("cd " + test::shell_quote(dir.path().string()) +
                                    " && convert -seed 8 -size 320x240 plasma: src.ppm && convert -delay 10 src.ppm "
                                    "\\( src.ppm -negate \\) \\( src.ppm -flop \\) anim.gif && convert src.ppm "
                                    "BMP3:out.bmp && convert src.ppm -compress lzw out.tif");
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const std::atomic<bool> stop{false};
  const auto reason = [&](const char* name, std::size_t keep) {
    auto bytes = test::read_bytes(dir / name);
    bytes.resize(keep);
    return verify_file(format_of_name(name), MemoryBytes(bytes), stop).reason;
  };
  const auto gif = test::read_bytes(dir / "anim.gif");
  // Three frames of about the same size.
  EXPECT_EQ(reason("anim.gif", gif.size() / 2).rfind("frame 2 of the GIF is cut: it gives ", 0), 0u);
  const auto bmp = test::read_bytes(dir / "out.bmp");
  EXPECT_EQ(reason("out.bmp", 54 + (bmp.size() - 54) * 4 / 10), "the picture's data breaks off at 40 %");
  const auto tif = test::read_bytes(dir / "out.tif");
  EXPECT_NE(reason("out.tif", tif.size() / 2).find("lies past the file's end"), std::string::npos);
}

}  // namespace
}  // namespace relvane

namespace relvane {
namespace {

// exiftool's Fujifilm sample: a header pointing at a preview JPEG, the
// sensor header and the sensor data, one after the other.
TEST(RafVerifier, PartsInsideTheFileAndApart) {
  const auto corpus = test::corpus_dir();
  if (corpus.empty() || !std::filesystem::exists(corpus / "exiftool-samples/FujiFilm.raf"))
    GTEST_SKIP() << "the shared corpus is absent";
  const auto raf = test::read_bytes(corpus / "exiftool-samples/FujiFilm.raf");
  const FileFormat* format = format_of_name("x.raf");
  const std::atomic<bool> stop{false};
  ASSERT_EQ(verify_file(format, MemoryBytes(raf), stop).outcome, VerifyOutcome::Verified);

  // The sensor header's offset moved back into the preview.
  auto overlapping = raf;
  overlapping[92 + 2] = std::byte{0};
  overlapping[92 + 3] = std::byte{200};
  const Verdict overlap = verify_file(format, MemoryBytes(overlapping), stop);
  EXPECT_EQ(overlap.outcome, VerifyOutcome::Damaged);
  EXPECT_EQ(overlap.reason, "the RAF's header is damaged: its preview picture and sensor header overlap");

  // The preview's end overwritten by zeros: its EOI is gone.
  auto zeroed = raf;
  std::fill_n(zeroed.begin() + 148 + 12167 - 600, 600, std::byte{0x00});
  zeroed[148 + 12167 - 601] = std::byte{0x11};
  EXPECT_EQ(verify_file(format, MemoryBytes(zeroed), stop).outcome, VerifyOutcome::Damaged);
}

}  // namespace
}  // namespace relvane

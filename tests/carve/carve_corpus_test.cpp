// Files of every carved kind from other projects' test data: each is
// recognised with the right extension where the sample holds enough of its
// structure, a complete one to its exact length, and a cut-off one gives
// nothing or a hit whose end is not proven, never one that runs past the image.
#include <cctype>
#include <filesystem>
#include <string>

#include "carve_test_util.h"

namespace relvane {
namespace {

struct Sample {
  const char* path;       // under the shared corpus
  const char* extension;  // nullptr: the sample is too short to be recognised
  bool exact;             // the carve's end is exact: at the end of the sample, or at `length`
  std::uint64_t length = 0;  // for an exact end before the sample's end (trailing bytes)
};

const Sample kSamples[] = {
    {"filetype-fixtures/fixture.jpg", "jpg", true},
    {"filetype-fixtures/fixture.png", "png", true},
    {"filetype-fixtures/fixture.gif", "gif", true},
    {"filetype-fixtures/fixture.bmp", "bmp", true},
    {"filetype-fixtures/fixture-little-endian.tif", "tif", false},
    {"filetype-fixtures/fixture-big-endian.tif", "tif", false},
    {"filetype-fixtures/fixture-Leica-M10.dng", "dng", false},
    {"filetype-fixtures/fixture-sony-zv-e10.arw", "arw", false},
    {"filetype-fixtures/fixture.raf", "raf", false},
    // Headers of 128 bytes whose first directory lies beyond the sample.
    {"filetype-fixtures/fixture.nef", nullptr, false},
    {"filetype-fixtures/fixture2.nef", nullptr, false},
    {"filetype-fixtures/fixture.orf", nullptr, false},
    {"filetype-fixtures/fixture.rw2", nullptr, false},
    {"exiftool-samples/CanonRaw.cr2", "cr2", false},
    // Made by a Canon camera: the maker's name wins over the DNG version tag.
    {"exiftool-samples/DNG.dng", "cr2", false},
    {"exiftool-samples/ExifTool.tif", "cr2", false},
    {"exiftool-samples/Nikon.nef", "nef", false},
    {"exiftool-samples/Panasonic.rw2", "rw2", false},
    {"exiftool-samples/FujiFilm.raf", "raf", false},
    {"exiftool-samples/PhaseOne.iiq", "tif", false},
    {"exiftool-samples/BigTIFF.btf", nullptr, false},
    {"exiftool-samples/BMP.bmp", "bmp", true},
    {"exiftool-samples/GIF.gif", "gif", true},
    {"exiftool-samples/PNG.png", "png", true},
    {"exiftool-samples/Apple.jpg", "jpg", true},
    {"exiftool-samples/Canon.jpg", "jpg", true},
    {"exiftool-samples/Casio.jpg", "jpg", true},
    {"exiftool-samples/FujiFilm.jpg", "jpg", true},
    {"exiftool-samples/GoPro.jpg", "jpg", true},
    {"exiftool-samples/JVC.jpg", "jpg", true},
    {"exiftool-samples/Kodak.jpg", "jpg", true},
    {"exiftool-samples/Minolta.jpg", "jpg", true},
    {"exiftool-samples/Motorola.jpg", "jpg", true},
    {"exiftool-samples/Nikon.jpg", "jpg", true},
    {"exiftool-samples/Olympus.jpg", "jpg", true},
    {"exiftool-samples/Panasonic.jpg", "jpg", true},
    {"exiftool-samples/Pentax.jpg", "jpg", true},
    {"exiftool-samples/Ricoh.jpg", "jpg", true},
    {"exiftool-samples/Sanyo.jpg", "jpg", true},
    {"exiftool-samples/Sigma.jpg", "jpg", true},
    {"exiftool-samples/Sony.jpg", "jpg", true},
    {"filetype-fixtures/fixture-imovie.mp4", "mp4", true},
    {"filetype-fixtures/fixture-2.m4v", "m4v", true},
    {"filetype-fixtures/fixture.mov", "mov", true},
    {"filetype-fixtures/fixture.3gp", "3gp", true},
    {"filetype-fixtures/fixture-heic.heic", "heic", true},
    {"filetype-fixtures/fixture-mif1.heic", "heic", true},
    {"filetype-fixtures/fixture-msf1.heic", "heic", true},
    {"filetype-fixtures/fixture.cr3", "cr3", false},  // cut off inside its media data
    {"filetype-fixtures/fixture.avi", "avi", true},
    {"filetype-fixtures/fixture.wav", "wav", true},
    {"filetype-fixtures/fixture.webp", "webp", true},
    {"filetype-fixtures/fixture.mp3", "mp3", true},
    // The tag's size points one byte before the first frame.
    {"filetype-fixtures/fixture-bad-offset.mp3", nullptr, false},
    // Starts with a box other than the file type, so nothing marks it.
    {"filetype-fixtures/fixture-mjpeg.mov", nullptr, false},
    // 188-byte packets, without the time codes of the 192-byte form.
    {"filetype-fixtures/fixture-raw.mts", nullptr, false},
    {"filetype-fixtures/fixture.pdf", "pdf", true},
    {"filetype-fixtures/fixture-minimal.pdf", "pdf", true},
    {"filetype-fixtures/fixture-fast-web.pdf", "pdf", true},  // linearized: two end markers
    {"filetype-fixtures/fixture.zip", "zip", true},
    {"filetype-fixtures/fixture.docx", "docx", true},
    {"filetype-fixtures/fixture.xlsx", "xlsx", true},
    {"filetype-fixtures/fixture.pptx", "pptx", true},
    {"filetype-fixtures/fixture.odt", "odt", true},
    {"filetype-fixtures/fixture.ods", "ods", true},
    {"filetype-fixtures/fixture.epub", "epub", true},
    {"filetype-fixtures/fixture.apk", "apk", true},  // with a signing block before its directory
    {"filetype-fixtures/fixture.jar", "jar", true},
    // An encrypted package in a compound file: no workbook stream to name it.
    {"filetype-fixtures/fixture-password-protected.xls", "ole", true},
    {"filetype-fixtures/fixture.7z", "7z", true},
    {"filetype-fixtures/fixture.sqlite", "db", true},
    {"exiftool-samples/CanonRaw.cr3", "cr3", true},
    {"exiftool-samples/QuickTime.heic", "heic", true},
    {"exiftool-samples/QuickTime.m4a", "m4a", true},
    {"exiftool-samples/QuickTime.mov", nullptr, false},  // starts with its movie box
    {"exiftool-samples/M2TS.mts", nullptr, false},       // 7 packets
    {"exiftool-samples/MP3.mp3", nullptr, false},        // too few frames left
    {"exiftool-samples/RIFF.avi", "avi", false},         // its size reaches past the sample
    {"exiftool-samples/Pentax.avi", "avi", false},
    {"exiftool-samples/RIFF.wav", "wav", true, 208},     // 16 bytes follow the RIFF chunk
    {"exiftool-samples/RIFF.webp", "webp", true},
    {"exiftool-samples/PDF.pdf", "pdf", true},
    {"exiftool-samples/ZIP.zip", "zip", true},
    {"exiftool-samples/OOXML.docx", "docx", true},
    {"exiftool-samples/OpenDoc.ods", "ods", true},
    {"exiftool-samples/FlashPix.ppt", "ppt", false},
};

class CorpusSample : public testing::TestWithParam<Sample> {
 protected:
  void SetUp() override {
    const auto corpus = test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "the shared corpus is absent";
    const auto path = corpus / GetParam().path;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    file_ = test::read_bytes(path);
  }
  std::vector<std::byte> file_;
};

TEST_P(CorpusSample, RecognisedWithItsExtension) {
  const auto& s = GetParam();
  const auto image = test::lay_into_image(file_, 2048, 8192 + 5);
  const auto hit = test::carve_at(image, 2048);
  if (!s.extension) {
    EXPECT_FALSE(hit.has_value()) << hit->extension;
    return;
  }
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->extension, s.extension);
  EXPECT_EQ(hit->end != CarveEnd::Estimated, s.exact) << test::end_text(hit->end);
  if (s.exact) {
    EXPECT_EQ(hit->length, s.length ? s.length : file_.size());
  }
}

// Cut at a quarter and at a half, with the image ending there: nothing, or a
// hit inside the image whose end is not proven. One byte short, a proven
// end may remain before the cut (a PDF's last line end, an empty trailing
// box are not needed).
TEST_P(CorpusSample, CutOffGivesNothingOrAnUnprovenEnd) {
  const auto& s = GetParam();
  for (std::size_t keep : {file_.size() / 4, file_.size() / 2, file_.size() - 1}) {
    SCOPED_TRACE(keep);
    const auto image = test::lay_into_image(std::span(file_).first(keep), 1024, 0);
    if (image.size() < 1024 + 32) continue;
    const auto hit = test::carve_at(image, 1024);
    if (!hit) continue;
    EXPECT_LE(hit->length, keep);
    const bool cut_only_trailing_bytes = s.length != 0 && hit->length == s.length;
    if (keep < file_.size() - 1) {
      EXPECT_TRUE(hit->end != CarveEnd::Proven || cut_only_trailing_bytes) << hit->extension << " " << hit->length;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SharedCorpus, CorpusSample, testing::ValuesIn(kSamples), [](const auto& param_info) {
  std::string name = std::filesystem::path(param_info.param.path).filename().string();
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
}  // namespace relvane

// Exact ends of videos, audio, documents, archives and databases made by the
// programs that make them in real life (ffmpeg, libheif, cwebp, Ghostscript,
// zip, jar, 7z, sqlite3, LibreOffice), each laid into an image file at a
// sector boundary between random bytes and carved through the image reader.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "carve_test_util.h"

namespace relvane {
namespace {

constexpr const char* kFfmpeg = "ffmpeg -v error -nostdin -y";
constexpr const char* kVideo = "-f lavfi -i testsrc=d=1:s=160x120:r=10";
constexpr const char* kSound = "-f lavfi -i sine=d=1";
constexpr const char* kPicture = "convert -seed 7 -size 320x240 plasma: src.png";

struct Made {
  const char* name;
  const char* programs;   // all must be installed, separated by spaces
  std::string command;    // makes `file` in the current folder
  const char* file;
  const char* extension;  // what the carve is named
  bool estimated;         // compound files keep no end mark: their end is an estimate
};

std::string ffmpeg(const std::string& arguments) { return std::string(kFfmpeg) + " " + arguments; }

// LibreOffice starts slowly, so its documents are made once for the build
// tree, by whichever test asks first, and shared through a lock.
std::string office(const char* name) {
  const std::string dir = RELVANE_CARVE_GENERATED_DIR "/office";
  return "mkdir -p " + test::shell_quote(dir) + " && flock " + test::shell_quote(dir + "/lock") + " bash " +
         test::shell_quote((test::source_dir() / "tests/carve/make_office_files.sh").string()) + " " +
         test::shell_quote(dir) + " && cp " + test::shell_quote(dir + "/" + name) + " .";
}

const Made kMade[] = {
    {"mp4_index_at_end", "ffmpeg", ffmpeg(std::string(kVideo) + " " + kSound + " -c:v mpeg4 -c:a aac out.mp4"),
     "out.mp4", "mp4", false},
    {"mp4_faststart", "ffmpeg",
     ffmpeg(std::string(kVideo) + " " + kSound + " -c:v mpeg4 -c:a aac -movflags +faststart out.mp4"), "out.mp4",
     "mp4", false},
    {"mov", "ffmpeg", ffmpeg(std::string(kVideo) + " " + kSound + " -c:v mjpeg -c:a pcm_s16le out.mov"), "out.mov",
     "mov", false},
    {"3gp", "ffmpeg",
     ffmpeg("-f lavfi -i testsrc=d=1:s=176x144:r=10 " + std::string(kSound) +
            " -c:v h263 -c:a aac -ar 8000 -ac 1 out.3gp"),
     "out.3gp", "3gp", false},
    {"m4a", "ffmpeg", ffmpeg(std::string(kSound) + " -c:a aac out.m4a"), "out.m4a", "m4a", false},
    {"heic_heif_enc", "convert heif-enc", std::string(kPicture) + " && heif-enc -q 50 -o out.heic src.png",
     "out.heic", "heic", false},
    {"heic_imagemagick", "convert", std::string(kPicture) + " && convert src.png out.heic", "out.heic", "heic",
     false},
    {"avif_imagemagick", "convert", std::string(kPicture) + " && convert src.png out.avif", "out.avif", "avif",
     false},
    {"avi_mjpeg_pcm", "ffmpeg", ffmpeg(std::string(kVideo) + " " + kSound + " -c:v mjpeg -c:a pcm_s16le out.avi"),
     "out.avi", "avi", false},
    {"wav", "ffmpeg", ffmpeg(std::string(kSound) + " out.wav"), "out.wav", "wav", false},
    {"webp_lossy", "convert cwebp", std::string(kPicture) + " && cwebp -quiet -q 80 src.png -o out.webp",
     "out.webp", "webp", false},
    {"webp_lossless", "convert cwebp", std::string(kPicture) + " && cwebp -quiet -lossless src.png -o out.webp",
     "out.webp", "webp", false},
    {"mp3_id3v23", "ffmpeg",
     ffmpeg("-f lavfi -i sine=d=2 -c:a libmp3lame -id3v2_version 3 -metadata title=Relvane out.mp3"), "out.mp3",
     "mp3", false},
    {"m2ts", "ffmpeg",
     ffmpeg("-f lavfi -i testsrc=d=4:s=640x480:r=25 -c:v mpeg2video -b:v 4M -f mpegts -mpegts_m2ts_mode 1 out.mts"),
     "out.mts", "mts", false},
    {"pdf_text", "gs",
     "gs -q -sDEVICE=pdfwrite -o out.pdf -c '/Helvetica findfont 24 scalefont setfont 72 720 moveto (Relvane) show "
     "showpage'",
     "out.pdf", "pdf", false},
    {"pdf_with_jpeg", "convert gs",
     "convert -seed 7 -size 320x240 plasma: src.jpg && gs -q -dNOSAFER -sDEVICE=pdfwrite -o out.pdf viewjpeg.ps -c "
     "'(src.jpg) viewJPEG'",
     "out.pdf", "pdf", false},
    {"zip", "zip", "mkdir -p c/sub && echo hello > c/a.txt && seq 1 2000 > c/sub/b.txt && cd c && zip -q -X -r ../out.zip .",
     "out.zip", "zip", false},
    {"jar", "jar", "mkdir c && seq 1 2000 > c/a.txt && jar cf out.jar -C c a.txt", "out.jar", "jar", false},
    {"7z", "7z", "mkdir c && seq 1 2000 > c/a.txt && echo hi > c/b.txt && 7z a -bd out.7z ./c/a.txt ./c/b.txt > /dev/null",
     "out.7z", "7z", false},
    {"sqlite", "sqlite3",
     "sqlite3 out.db \"create table t(a, b); with recursive n(i) as (select 1 union all select i + 1 from n where "
     "i < 500) insert into t select i, printf('%0100d', i) from n;\"",
     "out.db", "db", false},
    {"docx", "soffice flock", office("doc.docx"), "doc.docx", "docx", false},
    {"odt", "soffice flock", office("doc.odt"), "doc.odt", "odt", false},
    {"doc", "soffice flock", office("doc.doc"), "doc.doc", "doc", true},
    {"epub", "soffice flock", office("doc.epub"), "doc.epub", "epub", false},
    {"xlsx", "soffice flock", office("sheet.xlsx"), "sheet.xlsx", "xlsx", false},
    {"ods", "soffice flock", office("sheet.ods"), "sheet.ods", "ods", false},
    {"xls", "soffice flock", office("sheet.xls"), "sheet.xls", "xls", true},
    {"pptx", "soffice flock", office("slides.pptx"), "slides.pptx", "pptx", false},
    {"odp", "soffice flock", office("slides.odp"), "slides.odp", "odp", false},
    {"ppt", "soffice flock", office("slides.ppt"), "slides.ppt", "ppt", true},
};

class MadeFile : public testing::TestWithParam<Made> {
 protected:
  void SetUp() override {
    std::istringstream programs(GetParam().programs);
    for (std::string program; programs >> program;)
      RELVANE_REQUIRE_PROGRAM(program);
  }

  // Runs the row's command in dir and returns the file it made.
  std::vector<std::byte> make(const test::TempDir& dir) {
    const auto made = test::run_shell("cd " + test::shell_quote(dir.path().string()) + " && " + GetParam().command);
    EXPECT_EQ(made.exit_status, 0) << made.errors;
    return made.exit_status == 0 ? test::read_bytes(dir / GetParam().file) : std::vector<std::byte>{};
  }
};

TEST_P(MadeFile, CarvedToItsExactLength) {
  const auto& c = GetParam();
  test::TempDir dir;
  const auto file = make(dir);
  ASSERT_GT(file.size(), 64u);
  const auto hit = test::carve_in_image(file);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->extension, c.extension);
  EXPECT_EQ(hit->length, file.size());
  EXPECT_EQ(hit->length_estimated, c.estimated);
}

INSTANTIATE_TEST_SUITE_P(RealPrograms, MadeFile, testing::ValuesIn(kMade),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A JPEG inside a PDF is part of the PDF: once the PDF is found, the sectors
// it covers are not offered again, so the picture is not carved on its own.
// A comment line after the PDF's header moves the picture onto a sector start,
// where it would be found if the PDF had not been.
TEST(DeepScanOrder, APictureInsideAFoundPdfIsNotCarvedAgain) {
  RELVANE_REQUIRE_PROGRAM("gs");
  RELVANE_REQUIRE_PROGRAM("convert");
  test::TempDir dir;
  const auto made = test::run_shell("cd " + test::shell_quote(dir.path().string()) +
                                    " && convert -seed 7 -size 320x240 plasma: src.jpg && gs -q -dNOSAFER "
                                    "-sDEVICE=pdfwrite -o out.pdf viewjpeg.ps -c '(src.jpg) viewJPEG'");
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  auto pdf = test::read_bytes(dir / "out.pdf");
  const auto jpeg_start = test::to_bytes("\xFF\xD8\xFF");
  const auto jpeg = std::search(pdf.begin(), pdf.end(), jpeg_start.begin(), jpeg_start.end());
  ASSERT_NE(jpeg, pdf.end());
  const auto header_end = std::find(pdf.begin(), pdf.end(), std::byte{'\n'}) + 1;
  std::size_t pad = 512 - static_cast<std::size_t>(jpeg - pdf.begin()) % 512;
  if (pad < 2) pad += 512;
  const std::size_t jpeg_at = static_cast<std::size_t>(jpeg - pdf.begin()) + pad;
  const auto comment = test::to_bytes("%" + std::string(pad - 2, 'x') + "\n");
  pdf.insert(header_end, comment.begin(), comment.end());

  constexpr std::size_t kOffset = 8 * 512;
  const auto image = test::lay_into_image(pdf, kOffset, 64 * 1024);
  const auto picture = test::carve_at(image, kOffset + jpeg_at);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->extension, "jpg");
  const auto hits = test::sweep(image);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].offset, kOffset);
  EXPECT_EQ(hits[0].hit, (CarveHit{"pdf", pdf.size(), false}));
}

}  // namespace
}  // namespace relvane

// Exact ends of videos, audio, documents, archives and databases made by the
// programs that make them in real life (ffmpeg, libheif, cwebp, Ghostscript,
// zip, jar, 7z, sqlite3, LibreOffice), each laid into an image file at a
// sector boundary between random bytes and carved through the image reader.
#include <algorithm>
#include <cstdio>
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
  CarveEnd end;           // how the structure tells the end (see each carver)
};

std::string ffmpeg(const std::string& arguments) { return std::string(kFfmpeg) + " " + arguments; }

const Made kMade[] = {
    {"mp4_index_at_end", "ffmpeg", ffmpeg(std::string(kVideo) + " " + kSound + " -c:v mpeg4 -c:a aac out.mp4"),
     "out.mp4", "mp4", CarveEnd::Proven},
    {"mp4_faststart", "ffmpeg",
     ffmpeg(std::string(kVideo) + " " + kSound + " -c:v mpeg4 -c:a aac -movflags +faststart out.mp4"), "out.mp4",
     "mp4", CarveEnd::Proven},
    {"mov_faststart", "ffmpeg",
     ffmpeg(std::string(kVideo) + " " + kSound + " -c:v mjpeg -c:a pcm_s16le -movflags +faststart out.mov"),
     "out.mov", "mov", CarveEnd::Proven},
    {"mov", "ffmpeg", ffmpeg(std::string(kVideo) + " " + kSound + " -c:v mjpeg -c:a pcm_s16le out.mov"), "out.mov",
     "mov", CarveEnd::Proven},
    {"3gp", "ffmpeg",
     ffmpeg("-f lavfi -i testsrc=d=1:s=176x144:r=10 " + std::string(kSound) +
            " -c:v h263 -c:a aac -ar 8000 -ac 1 out.3gp"),
     "out.3gp", "3gp", CarveEnd::Proven},
    {"m4a", "ffmpeg", ffmpeg(std::string(kSound) + " -c:a aac out.m4a"), "out.m4a", "m4a", CarveEnd::Proven},
    {"heic_heif_enc", "convert heif-enc", std::string(kPicture) + " && heif-enc -q 50 -o out.heic src.png",
     "out.heic", "heic", CarveEnd::FromHeader},
    {"heic_imagemagick", "convert", std::string(kPicture) + " && convert src.png out.heic", "out.heic", "heic", CarveEnd::FromHeader},
    {"avif_imagemagick", "convert", std::string(kPicture) + " && convert src.png out.avif", "out.avif", "avif", CarveEnd::FromHeader},
    {"avi_mjpeg_pcm", "ffmpeg", ffmpeg(std::string(kVideo) + " " + kSound + " -c:v mjpeg -c:a pcm_s16le out.avi"),
     "out.avi", "avi", CarveEnd::Proven},
    {"wav", "ffmpeg", ffmpeg(std::string(kSound) + " out.wav"), "out.wav", "wav", CarveEnd::Proven},
    {"webp_lossy", "convert cwebp", std::string(kPicture) + " && cwebp -quiet -q 80 src.png -o out.webp",
     "out.webp", "webp", CarveEnd::Proven},
    {"webp_lossless", "convert cwebp", std::string(kPicture) + " && cwebp -quiet -lossless src.png -o out.webp",
     "out.webp", "webp", CarveEnd::Proven},
    {"mp3_id3v23", "ffmpeg",
     ffmpeg("-f lavfi -i sine=d=2 -c:a libmp3lame -id3v2_version 3 -metadata title=Relvane out.mp3"), "out.mp3",
     "mp3", CarveEnd::Estimated},
    {"m2ts", "ffmpeg",
     ffmpeg("-f lavfi -i testsrc=d=4:s=640x480:r=25 -c:v mpeg2video -b:v 4M -f mpegts -mpegts_m2ts_mode 1 out.mts"),
     "out.mts", "mts", CarveEnd::Estimated},
    {"pdf_text", "gs",
     "gs -q -sDEVICE=pdfwrite -o out.pdf -c '/Helvetica findfont 24 scalefont setfont 72 720 moveto (Relvane) show "
     "showpage'",
     "out.pdf", "pdf", CarveEnd::Proven},
    {"pdf_with_jpeg", "convert gs",
     "convert -seed 7 -size 320x240 plasma: src.jpg && gs -q -dNOSAFER -sDEVICE=pdfwrite -o out.pdf viewjpeg.ps -c "
     "'(src.jpg) viewJPEG'",
     "out.pdf", "pdf", CarveEnd::Proven},
    {"zip", "zip", "mkdir -p c/sub && echo hello > c/a.txt && seq 1 2000 > c/sub/b.txt && cd c && zip -q -X -r ../out.zip .",
     "out.zip", "zip", CarveEnd::Proven},
    {"jar", "jar", "mkdir c && seq 1 2000 > c/a.txt && jar cf out.jar -C c a.txt", "out.jar", "jar", CarveEnd::Proven},
    {"7z", "7z", "mkdir c && seq 1 2000 > c/a.txt && echo hi > c/b.txt && 7z a -bd out.7z ./c/a.txt ./c/b.txt > /dev/null",
     "out.7z", "7z", CarveEnd::Proven},
    {"sqlite", "sqlite3",
     "sqlite3 out.db \"create table t(a, b); with recursive n(i) as (select 1 union all select i + 1 from n where "
     "i < 500) insert into t select i, printf('%0100d', i) from n;\"",
     "out.db", "db", CarveEnd::Proven},
    {"docx", "soffice flock", test::office_command("doc.docx"), "doc.docx", "docx", CarveEnd::Proven},
    {"odt", "soffice flock", test::office_command("doc.odt"), "doc.odt", "odt", CarveEnd::Proven},
    {"doc", "soffice flock", test::office_command("doc.doc"), "doc.doc", "doc", CarveEnd::Proven},
    {"epub", "soffice flock", test::office_command("doc.epub"), "doc.epub", "epub", CarveEnd::Proven},
    {"xlsx", "soffice flock", test::office_command("sheet.xlsx"), "sheet.xlsx", "xlsx", CarveEnd::Proven},
    {"ods", "soffice flock", test::office_command("sheet.ods"), "sheet.ods", "ods", CarveEnd::Proven},
    {"xls", "soffice flock", test::office_command("sheet.xls"), "sheet.xls", "xls", CarveEnd::Proven},
    {"pptx", "soffice flock", test::office_command("slides.pptx"), "slides.pptx", "pptx", CarveEnd::Proven},
    {"odp", "soffice flock", test::office_command("slides.odp"), "slides.odp", "odp", CarveEnd::Proven},
    {"ppt", "soffice flock", test::office_command("slides.ppt"), "slides.ppt", "ppt", CarveEnd::Proven},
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
  EXPECT_EQ(hit->end, c.end) << test::end_text(hit->end);
}

INSTANTIATE_TEST_SUITE_P(RealPrograms, MadeFile, testing::ValuesIn(kMade),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A JPEG inside a PDF whose end is proven is part of the PDF, so the
// picture is not carved on its own. A comment line after the PDF's header
// moves the picture onto a sector start, where it is found on its own.
// Inserts `bytes` at `at` (before its cross-reference table) into a PDF
// written with one such table, and moves every offset the table and its
// startxref give past that point, so that the file stays whole.
std::vector<std::byte> insert_into_pdf(const std::vector<std::byte>& pdf, std::size_t at,
                                       const std::vector<std::byte>& bytes) {
  std::string text(reinterpret_cast<const char*>(pdf.data()), pdf.size());
  const auto startxref = text.rfind("startxref");
  std::size_t digits = text.find_first_of("0123456789", startxref);
  const std::size_t digits_end = text.find_first_not_of("0123456789", digits);
  const std::size_t xref = std::stoul(text.substr(digits, digits_end - digits));
  EXPECT_EQ(text.compare(xref, 4, "xref"), 0);
  std::size_t p = text.find('\n', text.find('\n', xref) + 1) + 1;  // after "xref" and "0 N"
  const std::size_t count = std::stoul(text.substr(text.find(' ', xref + 4) + 1));
  for (std::size_t i = 0; i < count; ++i, p += 20) {
    const std::size_t offset = std::stoul(text.substr(p, 10));
    char moved[11];
    std::snprintf(moved, sizeof moved, "%010zu", offset + bytes.size());
    if (text[p + 17] == 'n' && offset >= at) text.replace(p, 10, moved);
  }
  text.replace(digits, digits_end - digits, std::to_string(xref + bytes.size()));
  text.insert(at, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return test::to_bytes(text);
}

// A JPEG inside a PDF whose end is proven is part of the PDF, so the picture
// is not carved on its own, though it starts a sector. A comment line after
// the PDF's header (its offsets moved along) puts the picture there.
TEST(DeepScanOrder, APictureInsideAProvenPdfBelongsToIt) {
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
  const auto header_end = static_cast<std::size_t>(std::find(pdf.begin(), pdf.end(), std::byte{'\n'}) - pdf.begin()) + 1;
  std::size_t pad = 512 - static_cast<std::size_t>(jpeg - pdf.begin()) % 512;
  if (pad < 2) pad += 512;
  const std::size_t jpeg_at = static_cast<std::size_t>(jpeg - pdf.begin()) + pad;
  pdf = insert_into_pdf(pdf, header_end, test::to_bytes("%" + std::string(pad - 2, 'x') + "\n"));

  constexpr std::size_t kOffset = 8 * 512;
  const auto image = test::lay_into_image(pdf, kOffset, 64 * 1024);
  const auto picture = test::carve_at(image, kOffset + jpeg_at);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->extension, "jpg");
  const auto hits = test::sweep(image);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (CarvedFile{kOffset, "pdf", pdf.size(), CarveEnd::Proven, false}));
}

// Index first, media data last: the media data's end is proven by the
// index's last chunk, and by nothing else. Media data one sector longer than
// its chunks (its size field grown, as damage or another writer may leave
// it) ends where that field says, unproven.
TEST(FaststartVideo, TheLastChunkProvesTheEnd) {
  RELVANE_REQUIRE_PROGRAM("ffmpeg");
  test::TempDir dir;
  const auto made = test::run_shell("cd " + test::shell_quote(dir.path().string()) + " && " +
                                    ffmpeg(std::string(kVideo) + " " + kSound +
                                           " -c:v mpeg4 -c:a aac -movflags +faststart out.mp4"));
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const auto mp4 = test::read_bytes(dir / "out.mp4");
  const auto mdat_type = test::to_bytes("mdat");
  const auto type = std::search(mp4.begin(), mp4.end(), mdat_type.begin(), mdat_type.end());
  ASSERT_NE(type, mp4.end());
  const std::size_t mdat = static_cast<std::size_t>(type - mp4.begin()) - 4;
  const auto size_at = [&](const std::vector<std::byte>& b) {
    return std::to_integer<std::uint32_t>(b[mdat]) << 24 | std::to_integer<std::uint32_t>(b[mdat + 1]) << 16 |
           std::to_integer<std::uint32_t>(b[mdat + 2]) << 8 | std::to_integer<std::uint32_t>(b[mdat + 3]);
  };
  ASSERT_EQ(mdat + size_at(mp4), mp4.size());  // media data last
  EXPECT_EQ(test::carve_in_image(mp4), (CarveHit{"mp4", mp4.size(), CarveEnd::Proven}));

  auto longer = mp4;
  longer.resize(mp4.size() + 512, std::byte{0x5A});
  const std::uint32_t grown = size_at(mp4) + 512;
  for (int i = 0; i < 4; ++i) longer[mdat + static_cast<std::size_t>(i)] = std::byte(grown >> (24 - 8 * i));
  EXPECT_EQ(test::carve_in_image(longer), (CarveHit{"mp4", longer.size(), CarveEnd::FromHeader}));
}

}  // namespace
}  // namespace relvane

// The date a photo or video was taken, read from files real tools made:
// JPEGs and TIFFs of both byte orders dated by exiftool, an MP4 dated by
// ffmpeg, HEICs from heif-enc and exiftool, and the camera raws and HEICs of
// the corpus (each compared with exiftool's own reading); and the Exif date
// text's edge cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "carve/taken.h"
#include "carve_test_util.h"

namespace relvane {
namespace {

std::optional<std::string> taken_of(const std::filesystem::path& path) {
  const std::vector<std::byte> data = test::read_bytes(path);
  const auto taken = date_taken(MemoryBytes(data));
  if (!taken) return std::nullopt;
  return taken_text(*taken);
}

// exiftool's reading of a file: DateTimeOriginal, else (a movie's) CreateDate,
// as "2005-08-03 18:59:18"; "" when it finds neither.
std::string exiftool_date(const std::filesystem::path& path) {
  const auto said = test::run_shell("exiftool -s -s -s -d '%Y-%m-%d %H:%M:%S' -DateTimeOriginal -CreateDate " +
                                    test::shell_quote(path.string()) + " | head -1");
  std::string date = said.output;
  while (!date.empty() && (date.back() == '\n' || date.back() == '\r')) date.pop_back();
  return date.substr(0, 19);
}

struct Made {
  const char* name;
  const char* command;  // in a folder holding src.ppm; makes `file`
  const char* file;
  const char* expected;
};

TEST(DateTaken, FromFilesDatedByRealTools) {
  RELVANE_REQUIRE_PROGRAM("convert");
  RELVANE_REQUIRE_PROGRAM("exiftool");
  RELVANE_REQUIRE_PROGRAM("ffmpeg");
  const Made kMade[] = {
      {"jpeg", "convert src.ppm out.jpg && exiftool -q -overwrite_original '-DateTimeOriginal=2023:07:14 18:05:09' out.jpg",
       "out.jpg", "2023-07-14 18:05:09"},
      // An Exif block after a JFIF one and an XMP one.
      {"jpeg_after_xmp", "convert src.ppm out.jpg && exiftool -q -overwrite_original -XMP:Title=x "
       "'-DateTimeOriginal=2021:02:28 23:59:59' out.jpg", "out.jpg", "2021-02-28 23:59:59"},
      {"tiff_little_endian", "convert src.ppm -define tiff:endian=lsb out.tif && exiftool -q -overwrite_original "
       "'-DateTimeOriginal=2020:02:29 06:07:08' out.tif", "out.tif", "2020-02-29 06:07:08"},
      {"tiff_big_endian", "convert src.ppm -define tiff:endian=msb out.tif && exiftool -q -overwrite_original "
       "'-DateTimeOriginal=1999:12:31 12:00:00' out.tif", "out.tif", "1999-12-31 12:00:00"},
      // Only the digitised time: it stands in for the original.
      {"jpeg_digitized_only", "convert src.ppm out.jpg && exiftool -q -overwrite_original "
       "'-CreateDate=2019:05:06 07:08:09' out.jpg", "out.jpg", "2019-05-06 07:08:09"},
      {"mp4_creation_time", "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -t 1 "
       "-metadata creation_time=2022-10-11T12:13:14Z out.mp4", "out.mp4", "2022-10-11 12:13:14"},
      {"mov_creation_time", "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -movflags faststart "
       "-metadata creation_time=2018-01-02T03:04:05Z out.mov", "out.mov", "2018-01-02 03:04:05"},
      {"jpeg_without_date", "convert src.ppm out.jpg", "out.jpg", ""},
      {"png_says_nothing", "convert src.ppm out.png", "out.png", ""},
  };
  for (const Made& m : kMade) {
    SCOPED_TRACE(m.name);
    test::TempDir dir;
    const auto made = test::run_shell("cd " + test::shell_quote(dir.path().string()) +
                                      " && convert -size 96x64 gradient: src.ppm && " + m.command);
    ASSERT_EQ(made.exit_status, 0) << made.errors;
    const auto taken = taken_of(dir.path() / m.file);
    if (std::string(m.expected).empty()) EXPECT_FALSE(taken) << *taken;
    else EXPECT_EQ(taken.value_or("none"), m.expected);
  }
}

TEST(DateTaken, CameraRawsAgreeWithExiftool) {
  RELVANE_REQUIRE_PROGRAM("exiftool");
  const auto folder = test::corpus_dir() / "exiftool-samples";
  if (!std::filesystem::exists(folder)) GTEST_SKIP() << "no exiftool samples in the corpus";
  for (const char* name : {"CanonRaw.cr2", "CanonRaw.cr3", "DNG.dng", "FujiFilm.raf", "Nikon.nef", "Panasonic.rw2",
                           "Minolta.mrw", "Olympus.jpg", "QuickTime.mov"}) {
    SCOPED_TRACE(name);
    const auto path = folder / name;
    if (!std::filesystem::exists(path)) continue;
    const std::string expected = exiftool_date(path);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(taken_of(path).value_or("none"), expected);
  }
}

// A HEIC keeps its Exif block as an item of its meta box: heif-enc copies a
// dated JPEG's, exiftool adds one to a HEIC that had none, and the corpus
// holds a phone's photo, an image sequence (dated by its movie header) and
// one without any date. Each is read as exiftool reads it; and damage
// anywhere in a small one is read safely.
TEST(DateTaken, HeicExifItemAgreesWithExiftool) {
  RELVANE_REQUIRE_PROGRAM("convert");
  RELVANE_REQUIRE_PROGRAM("exiftool");
  RELVANE_REQUIRE_PROGRAM("heif-enc");
  test::TempDir dir;
  const auto made = test::run_shell(
      "cd " + test::shell_quote(dir.path().string()) +
      " && convert -size 96x64 gradient: src.jpg && exiftool -q -overwrite_original "
      "'-DateTimeOriginal=2023:07:14 18:05:09' src.jpg && heif-enc -q 50 src.jpg -o encoded.heic && "
      "heif-enc -q 50 -o plain.heic src.jpg && exiftool -q -overwrite_original -all= plain.heic && "
      "cp plain.heic added.heic && exiftool -q -overwrite_original '-DateTimeOriginal=2021:02:28 23:59:59' added.heic");
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  std::vector<std::pair<std::filesystem::path, std::string>> files{
      {dir.path() / "encoded.heic", "2023-07-14 18:05:09"},
      {dir.path() / "added.heic", "2021-02-28 23:59:59"},
      {dir.path() / "plain.heic", ""}};
  const auto fixtures = test::corpus_dir() / "filetype-fixtures";
  for (const char* name : {"fixture-heic.heic", "fixture-msf1.heic", "fixture-mif1.heic"})
    if (std::filesystem::exists(fixtures / name)) files.emplace_back(fixtures / name, "");
  const auto sample = test::corpus_dir() / "exiftool-samples" / "QuickTime.heic";
  if (std::filesystem::exists(sample)) files.emplace_back(sample, "");
  for (const auto& [path, expected] : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string said = exiftool_date(path);
    if (!expected.empty()) {
      EXPECT_EQ(said, expected);
    }
    EXPECT_EQ(taken_of(path).value_or(""), said);
  }

  // Every byte of a small HEIC changed in turn, and every length cut short:
  // a date or none, never a read past the file.
  const std::vector<std::byte> good = test::read_bytes(dir.path() / "encoded.heic");
  ASSERT_LT(good.size(), 4096u);
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (std::byte value : {std::byte{0x00}, std::byte{0xFF}, good[at] ^ std::byte{0x01}}) {
      std::vector<std::byte> bad = good;
      bad[at] = value;
      EXPECT_NO_THROW((void)date_taken(MemoryBytes(bad))) << at;
    }
    EXPECT_NO_THROW((void)date_taken(MemoryBytes(std::span(good).first(at)))) << at;
  }
}

TEST(DateTaken, ExifDateText) {
  struct Case {
    const char* text;
    const char* expected;  // "" for no date
  };
  const Case kCases[] = {
      {"2024:03:05 07:08:09", "2024-03-05 07:08:09"},
      {"2024:02:29 00:00:00", "2024-02-29 00:00:00"},
      {"2023:02:29 00:00:00", ""},  // not a leap year
      {"0000:00:00 00:00:00", ""},  // cameras write zeros for "no clock set"
      {"    :  :     :  :  ", ""},
      {"2024:13:01 00:00:00", ""},
      {"2024:04:31 00:00:00", ""},
      {"2024:01:01 24:00:00", ""},
      {"1969:12:31 23:59:59", ""},
      {"2024:01:01 10:00", ""},  // cut short
      {"2016:12:31 23:59:60", "2016-12-31 23:59:59"},  // a leap second stays in its day
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto date = exif_date(c.text);
    EXPECT_EQ(date ? taken_text(*date) : std::string(), c.expected);
  }
  EXPECT_EQ(taken_day(*exif_date("1970:01:02 23:59:59")), 1);
}

TEST(DateTaken, HostileFieldsCostLittle) {
  // A TIFF header whose IFD claims 65535 entries at the end of the file, an
  // Exif pointer to itself, and a movie box that claims more than the file.
  const std::vector<std::uint8_t> kCases[] = {
      {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF},
      {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x87, 0x69, 0, 4, 0, 0, 0, 1, 0, 0, 0, 8},
      {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0xFF, 0xFF, 0xFF, 0xFF, 'm', 'o', 'o', 'v'},
      {0xFF, 0xD8, 0xFF, 0xE1, 0, 1},
  };
  for (const auto& bytes : kCases)
    EXPECT_FALSE(date_taken(MemoryBytes(std::as_bytes(std::span(bytes)))));
}

}  // namespace
}  // namespace relvane

namespace relvane {
namespace {

TEST(MovieFacts, LengthAndFrameSizeFromTheHeader) {
  RELVANE_REQUIRE_PROGRAM("ffmpeg");
  test::TempDir dir;
  const auto made = test::run_shell("cd " + test::shell_quote(dir.path().string()) +
                                    " && ffmpeg -loglevel error -f lavfi -i testsrc=size=320x176:rate=10 -t 2.5 "
                                    "-f lavfi -i sine -t 2.5 out.mp4");
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const std::vector<std::byte> data = test::read_bytes(dir.path() / "out.mp4");
  const auto facts = movie_facts(MemoryBytes(data));
  ASSERT_TRUE(facts);
  EXPECT_NEAR(facts->seconds, 2.5, 0.1);
  EXPECT_EQ(facts->width, 320);
  EXPECT_EQ(facts->height, 176);
  const std::vector<std::byte> jpeg(16, std::byte{0xFF});
  EXPECT_FALSE(movie_facts(MemoryBytes(jpeg)));
}

}  // namespace
}  // namespace relvane

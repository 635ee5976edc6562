// Real files of every carved format, made by the programs that make them
// (ImageMagick, exiftool, ffmpeg with x264 and x265, Ghostscript, zip, 7z,
// sqlite3 and, when installed, heif-enc, cjpeg and LibreOffice), for the carving and
// verification tests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "carve_test_util.h"
#include "support/test_support.h"

namespace relvane::test {

inline constexpr const char* kFfmpeg = "ffmpeg -v error -nostdin -y ";
inline constexpr const char* kClip = "-f lavfi -i testsrc=d=2:s=320x240:r=15 -f lavfi -i sine=d=2 ";

struct Encoded {
  const char* file;
  std::string command;  // run in order, in one folder
};

inline const Encoded kFiles[] = {
    {"photo1.jpg",
     "convert -seed 1 -size 800x600 plasma: -quality 90 photo1.jpg && convert -seed 9 -size 160x120 plasma: "
     "thumb.jpg && exiftool -q -overwrite_original -Make=Canon '-ThumbnailImage<=thumb.jpg' photo1.jpg"},
    {"photo2.jpg", "convert -seed 2 -size 640x480 plasma: -quality 85 photo2.jpg"},
    {"photo3.jpg", "convert -seed 3 -size 1024x768 plasma: -interlace Plane photo3.jpg"},
    {"image.png", "convert -seed 4 -size 400x300 plasma: image.png"},
    {"anim.gif", "convert -seed 5 -size 240x180 plasma: \\( +clone -negate \\) -loop 0 anim.gif"},
    {"picture.bmp", "convert -seed 6 -size 300x200 plasma: -type TrueColor BMP3:picture.bmp"},
    {"picture.tif", "convert -seed 7 -size 300x200 plasma: -compress lzw picture.tif"},
    {"clip.mp4", std::string(kFfmpeg) + kClip + "-c:v mpeg4 -c:a aac clip.mp4"},
    {"fast.mp4", std::string(kFfmpeg) + kClip + "-c:v mpeg4 -c:a aac -movflags +faststart fast.mp4"},
    {"h264.mp4", std::string(kFfmpeg) + kClip + "-c:v libx264 -c:a aac h264.mp4"},
    {"frag.mp4", std::string(kFfmpeg) + kClip + "-c:v libx264 -c:a aac -movflags frag_keyframe+empty_moov frag.mp4"},
    {"hevc.mp4",
     std::string(kFfmpeg) + kClip + "-c:v libx265 -x265-params log-level=error -tag:v hvc1 -c:a aac hevc.mp4"},
    {"clip.avi", std::string(kFfmpeg) + kClip + "-c:v mjpeg -c:a pcm_s16le clip.avi"},
    {"sound.wav", std::string(kFfmpeg) + "-f lavfi -i sine=d=1 sound.wav"},
    {"song.mp3", std::string(kFfmpeg) + "-f lavfi -i sine=d=3 -c:a libmp3lame song.mp3"},
    // At least 1024 packets, as a stream must have to be carved.
    {"stream.mts", std::string(kFfmpeg) +
                       "-f lavfi -i testsrc=d=4:s=640x480:r=25 -c:v mpeg2video -b:v 4M -f mpegts -mpegts_m2ts_mode 1 "
                       "stream.mts"},
    {"text.pdf",
     "gs -q -sDEVICE=pdfwrite -o text.pdf -c '/Helvetica findfont 24 scalefont setfont 72 700 moveto (First "
     "document) show showpage'"},
    {"picture.pdf", "gs -q -dNOSAFER -sDEVICE=pdfwrite -o picture.pdf viewjpeg.ps -c '(photo2.jpg) viewJPEG showpage'"},
    {"last.pdf",
     "gs -q -sDEVICE=pdfwrite -o last.pdf -c '/Helvetica findfont 24 scalefont setfont 72 700 moveto (Last "
     "document) show showpage'"},
    {"archive.zip", "seq 1 5000 > numbers.txt && zip -q -X archive.zip numbers.txt image.png"},
    {"archive.7z", "7z a -bd archive.7z numbers.txt image.png > /dev/null"},
    {"list.db",
     "sqlite3 list.db \"create table t(a, b); with recursive n(i) as (select 1 union all select i + 1 from n where "
     "i < 400) insert into t select i, printf('%0100d', i) from n;\""},
};

// The files above and, when they are installed, libheif's HEIC photo and
// LibreOffice's documents. Each test runs in a process of its own, so they
// are made once for the build tree, by whichever test asks first while the
// others wait on a lock, into a folder named after the commands (a changed
// list makes a new set).
class EncodedFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (files_) return;
    for (const char* program : {"convert", "exiftool", "ffmpeg", "gs", "zip", "7z", "sqlite3", "flock"})
      if (!test::have_program(program)) return;
    std::string commands;
    for (const auto& f : kFiles) commands += f.command + "\n";
    if (test::have_program("heif-enc")) commands += "heif-enc -q 50 image.png -o photo.heic > /dev/null\n";
    // A photo with restart markers after every row of blocks, as cameras
    // write them.
    if (test::have_program("cjpeg"))
      commands += "convert -seed 7 -size 800x600 plasma: restart.ppm; cjpeg -quality 90 -restart 1 restart.ppm > restart.jpg\n";
    if (test::have_program("soffice"))
      commands += test::office_command("doc.doc") + "\n" + test::office_command("doc.docx") + "\n";

    const std::filesystem::path generated = RELVANE_CARVE_GENERATED_DIR;
    const auto dir = generated / fmt::format("encoded-{:016x}", std::hash<std::string>{}(commands));
    const auto script = generated / (dir.filename().string() + ".sh");
    std::filesystem::create_directories(generated);
    const std::string folder = test::shell_quote(dir.string()), making = test::shell_quote(dir.string() + ".making");
    // Tests that start together write the script together: each writes its
    // own copy and renames it into place, so that a bash already reading the
    // script (bash reads as it goes) never sees it truncated and rewritten,
    // which would end it early with success and no files.
    const auto copy = generated / (script.filename().string() + "." + std::to_string(std::random_device{}()));
    test::write_text(copy, "set -e\n[ -f " + folder + "/done ] && exit 0\nrm -rf " + making + "\nmkdir " + making +
                               "\ncd " + making + "\n" + commands + "touch done\ncd /\nrm -rf " + folder + "\nmv " +
                               making + " " + folder + "\n");
    std::filesystem::rename(copy, script);
    const auto made = test::run_shell("flock " + test::shell_quote(script.string() + ".lock") + " bash " +
                                      test::shell_quote(script.string()));
    ASSERT_EQ(made.exit_status, 0) << made.errors;
    files_ = std::make_unique<std::map<std::string, std::vector<std::byte>>>();
    for (const auto& f : kFiles) (*files_)[f.file] = test::read_bytes(dir / f.file);
    for (const char* optional : {"doc.doc", "doc.docx", "photo.heic", "restart.jpg"})
      if (std::filesystem::exists(dir / optional)) (*files_)[optional] = test::read_bytes(dir / optional);
  }
  void SetUp() override {
    if (!files_) GTEST_SKIP() << "ImageMagick, exiftool, ffmpeg, Ghostscript, zip, 7z and sqlite3 are needed";
  }

  static const std::vector<std::byte>& file(const std::string& name) { return files_->at(name); }
  static std::vector<std::string> names() {
    std::vector<std::string> all;
    for (const auto& [name, bytes] : *files_) all.push_back(name);
    return all;
  }

  static inline std::unique_ptr<std::map<std::string, std::vector<std::byte>>> files_;
};

}  // namespace relvane::test

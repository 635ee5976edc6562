// relvane-cli recover --deep on a camera card that was quick-formatted: an
// exFAT card (the exFAT FUSE driver on a loop device) held photos and MP4
// videos under DCIM, camcorder streams under PRIVATE/AVCHD and documents
// under DOCS, all made by real programs. Every file comes back byte for byte,
// from its lost folder or carved.
#include <filesystem>
#include <set>
#include <string>

#include "support/test_support.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::shell_quote;

struct CardFile {
  const char* folder;  // on the card
  const char* name;
  const char* command;  // makes the file under its name in the current folder
};

const CardFile kFiles[] = {
    {"DCIM/100CANON", "IMG_0001.JPG", "convert -seed 1 -size 640x480 plasma: -quality 92 IMG_0001.JPG"},
    {"DCIM/100CANON", "IMG_0002.JPG", "convert -seed 2 -size 480x360 plasma: -quality 85 IMG_0002.JPG"},
    {"DCIM/100CANON", "MVI_0003.MP4",
     "ffmpeg -v error -nostdin -f lavfi -i testsrc=d=2:s=320x240:r=25 -f lavfi -i sine=d=2 -c:v mpeg4 -c:a aac "
     "MVI_0003.MP4"},
    {"DCIM/100CANON", "MVI_0004.MP4",
     "ffmpeg -v error -nostdin -f lavfi -i testsrc2=d=2:s=320x240:r=25 -f lavfi -i sine=f=600:d=2 -c:v mpeg4 -c:a "
     "aac -movflags +faststart MVI_0004.MP4"},
    {"PRIVATE/AVCHD/BDMV/STREAM", "00000.MTS",
     "ffmpeg -v error -nostdin -f lavfi -i testsrc=d=3:s=640x480:r=25 -f lavfi -i sine=d=3 -c:v mpeg2video -b:v 4M "
     "-c:a mp2 -f mpegts -mpegts_m2ts_mode 1 00000.MTS"},
    {"PRIVATE/AVCHD/BDMV/STREAM", "00001.MTS",
     "ffmpeg -v error -nostdin -f lavfi -i testsrc2=d=3:s=640x480:r=25 -c:v mpeg2video -b:v 5M -f mpegts "
     "-mpegts_m2ts_mode 1 00001.MTS"},
    {"DOCS", "report.pdf",
     "gs -q -sDEVICE=pdfwrite -o report.pdf -c '/Helvetica findfont 24 scalefont setfont 72 720 moveto (Report) "
     "show showpage'"},
    {"DOCS", "numbers.zip", "seq 1 30000 > numbers.txt && zip -q -X numbers.zip numbers.txt"},
    {"DOCS", "list.db",
     "sqlite3 list.db \"create table t(a, b); with recursive n(i) as (select 1 union all select i + 1 from n where "
     "i < 300) insert into t select i, printf('%0100d', i) from n;\""},
};

std::string sha256_of(const fs::path& path) {
  return run_shell("sha256sum " + shell_quote(path.string())).output.substr(0, 64);
}

TEST(CardRecovery, QuickFormattedExfatCameraCardGivesBackVideosStreamsAndDocuments) {
  for (const char* program : {"convert", "ffmpeg", "gs", "zip", "sqlite3", "mkfs.exfat", "mount.exfat-fuse", "losetup"})
    RELVANE_REQUIRE_PROGRAM(program);
  if (!test::have_fuse()) GTEST_SKIP() << "no /dev/fuse";
  test::TempDir dir;
  const std::string d = shell_quote(dir.path().string());
  std::string make = "set -e; cd " + d + "; mkdir files; cd files; ";
  std::string copy = "mkdir -p";
  for (const auto& f : kFiles) {
    make += std::string(f.command) + "; ";
    copy += std::string(" mnt/") + f.folder;
  }
  copy += "; ";
  for (const auto& f : kFiles) copy += "cp files/" + std::string(f.name) + " mnt/" + f.folder + "/; ";
  const auto made = run_shell(make);
  ASSERT_EQ(made.exit_status, 0) << made.errors;

  const std::string mount = "set -e; cd " + d + "; truncate -s 64M card.img; mkfs.exfat -c 4K card.img >/dev/null; "
                            "mkdir -p mnt; loop=$(losetup -f --show card.img); "
                            "mount.exfat-fuse $loop mnt || { losetup -d $loop; exit 77; }; " +
                            copy + "sync; umount mnt; losetup -d $loop; mkfs.exfat -c 4K card.img >/dev/null";
  const auto card = run_shell(mount);
  if (card.exit_status == 77) GTEST_SKIP() << "the loop device or FUSE mount is not available";
  ASSERT_EQ(card.exit_status, 0) << card.errors;

  const auto out = dir / "out";
  const auto run = test::run_cli({"recover", (dir / "card.img").string(), "--to", out.string(), "--deep"});
  ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
  std::set<std::string> recovered;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file()) recovered.insert(sha256_of(entry.path()));
  for (const auto& f : kFiles)
    EXPECT_TRUE(recovered.contains(sha256_of(dir / "files" / f.name))) << f.folder << "/" << f.name;
}

}  // namespace
}  // namespace relvane

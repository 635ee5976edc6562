// relvane-cli recover --deep on cards whose file list was destroyed: photos
// made by ImageMagick are copied into DCIM folders of a FAT32 card (mtools)
// and of an exFAT card (the exFAT FUSE driver on a loop device), the card is
// quick-formatted and a new file overwrites the first folders and part of
// the first photo. Photos whose folder survived come back from the lost
// folder with their names, the other intact ones as carved files; each
// photo once, byte for byte.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using test::run_cli;
using test::run_shell;
using test::shell_quote;

// Photos 1 to 4 go to DCIM/100CANON, whose folder is overwritten; 5 to 8 to
// DCIM/101CANON, which survives.
constexpr int kPhotos = 8;

std::string make_photos(const fs::path& dir) {
  std::string s = "set -e; cd " + shell_quote(dir.string()) + "; ";
  for (int i = 1; i <= kPhotos; ++i)
    s += "convert -seed " + std::to_string(i) + " -size " + std::to_string(300 + 40 * i) +
         "x240 plasma: -quality 92 IMG_000" + std::to_string(i) + ".JPG; ";
  return s;
}

std::string sha256_of(const fs::path& path) {
  return run_shell("sha256sum " + shell_quote(path.string())).output.substr(0, 64);
}

// Digest of every recovered file and where it was saved.
std::multimap<std::string, fs::path> recovered(const fs::path& out) {
  std::multimap<std::string, fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file() && entry.path().extension() != ".csv")
      found.emplace(sha256_of(entry.path()), fs::relative(entry.path(), out));
  return found;
}

// Recovers with a deep scan and checks every photo still whole in the image.
void check_recovery(const fs::path& dir) {
  const auto image = dir / "card.img";
  const auto out = dir / "out";
  const auto run = run_cli({"recover", image.string(), "--to", out.string(), "--deep"});
  ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
  const auto found = recovered(out);
  const auto card = test::read_bytes(image);
  int named = 0;
  int carved = 0;
  for (int i = 1; i <= kPhotos; ++i) {
    const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
    SCOPED_TRACE(name);
    const auto photo = test::read_bytes(dir / name);
    const bool whole = std::search(card.begin(), card.end(), photo.begin(), photo.end()) != card.end();
    const auto [first, last] = found.equal_range(sha256_of(dir / name));
    if (!whole) {
      EXPECT_TRUE(first == last) << "a damaged photo came back whole";
      continue;
    }
    ASSERT_EQ(std::distance(first, last), 1) << "listed once, byte for byte";
    const std::string path = first->second.generic_string();
    if (i > kPhotos / 2) {
      EXPECT_EQ(path.rfind("Lost folders/lost_folder_", 0), 0u) << path;
      EXPECT_EQ(first->second.filename(), name);
      ++named;
    } else {
      EXPECT_EQ(path.rfind("Carved files/jpg/carved_", 0), 0u) << path;
      ++carved;
    }
  }
  EXPECT_EQ(named, kPhotos / 2);
  EXPECT_GE(carved, kPhotos / 2 - 1);  // the first one is partly overwritten
}

TEST(DeepScanRecovery, Fat32CardQuickFormattedAndPartlyOverwritten) {
  RELVANE_REQUIRE_PROGRAM("convert");
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  RELVANE_REQUIRE_PROGRAM("mcopy");
  test::TempDir dir;
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  std::string s = make_photos(dir.path());
  // 512-byte clusters: the folders DCIM and 100CANON take clusters 3 and 4.
  s += "mkfs.fat -C -F 32 -s 1 card.img 65536 >/dev/null; ";
  s += m + "mmd -i card.img ::/DCIM ::/DCIM/100CANON; ";
  s += m + "mcopy -i card.img IMG_0001.JPG IMG_0002.JPG IMG_0003.JPG IMG_0004.JPG ::/DCIM/100CANON/; ";
  s += m + "mmd -i card.img ::/DCIM/101CANON; ";
  s += m + "mcopy -i card.img IMG_0005.JPG IMG_0006.JPG IMG_0007.JPG IMG_0008.JPG ::/DCIM/101CANON/; ";
  s += "mkfs.fat -F 32 -s 1 card.img >/dev/null; ";
  s += "head -c 9000 /dev/urandom > new.bin; " + m + "mcopy -i card.img new.bin ::/; ";
  ASSERT_EQ(run_shell(s).exit_status, 0);
  check_recovery(dir.path());
}

TEST(DeepScanRecovery, ExfatCardQuickFormattedAndPartlyOverwritten) {
  RELVANE_REQUIRE_PROGRAM("convert");
  RELVANE_REQUIRE_PROGRAM("mkfs.exfat");
  RELVANE_REQUIRE_PROGRAM("mount.exfat-fuse");
  RELVANE_REQUIRE_PROGRAM("losetup");
  if (!test::have_fuse()) GTEST_SKIP() << "no /dev/fuse";
  test::TempDir dir;
  ASSERT_EQ(run_shell(make_photos(dir.path())).exit_status, 0);
  const std::string d = shell_quote(dir.path().string());
  const auto mounted = [&](const std::string& body) {
    const std::string s = "set -e; cd " + d + "; mkdir -p mnt; loop=$(losetup -f --show card.img); "
                          "mount.exfat-fuse $loop mnt || { losetup -d $loop; exit 77; }; " +
                          body + "; sync; umount mnt; losetup -d $loop";
    return run_shell(s).exit_status;
  };
  ASSERT_EQ(run_shell("cd " + d + " && truncate -s 64M card.img && mkfs.exfat -c 4K card.img >/dev/null").exit_status,
            0);
  const int first = mounted(
      "mkdir -p mnt/DCIM/100CANON; cp IMG_0001.JPG IMG_0002.JPG IMG_0003.JPG IMG_0004.JPG mnt/DCIM/100CANON/; "
      "sync; mkdir mnt/DCIM/101CANON; cp IMG_0005.JPG IMG_0006.JPG IMG_0007.JPG IMG_0008.JPG mnt/DCIM/101CANON/");
  if (first == 77) GTEST_SKIP() << "the loop device or FUSE mount is not available";
  ASSERT_EQ(first, 0);
  ASSERT_EQ(run_shell("cd " + d + " && mkfs.exfat -c 4K card.img >/dev/null").exit_status, 0);
  ASSERT_EQ(mounted("head -c 20000 /dev/urandom > mnt/new.bin"), 0);
  check_recovery(dir.path());
}

}  // namespace
}  // namespace relvane

// The exFAT reader against a card made by mkfs.exfat and filled through the
// exFAT FUSE driver on a loop device (a plain file does not mount), checked
// against The Sleuth Kit: fls for paths, sizes and deleted state, icat for
// the bytes. Needs root, a free loop device and FUSE; skips without them.
#include <map>
#include <sstream>

#include "exfat_test_util.h"

namespace relvane {
namespace {

using test::shell_quote;

struct FlsFile {
  std::string inode;
  std::uint64_t size = 0;
  bool deleted = false;
};

// Regular files fls -r -p lists, by path, without the virtual files, the
// volume label entry and $OrphanFiles.
std::multimap<std::string, FlsFile> fls_listing(const std::filesystem::path& image) {
  const auto r = test::run_shell("fls -r -p -l " + shell_quote(image.string()));
  EXPECT_EQ(r.exit_status, 0) << r.errors;
  std::multimap<std::string, FlsFile> files;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() < 7 || fields[0].size() < 3 || fields[0][2] != 'r') continue;
    const std::string& path = fields[1];
    if (path.starts_with("$") || path.ends_with("(Volume Label Entry)")) continue;
    FlsFile f;
    f.deleted = fields[0].find(" * ") != std::string::npos;
    const auto colon = fields[0].rfind(':');
    f.inode = fields[0].substr(fields[0].rfind(' ', colon) + 1, colon - fields[0].rfind(' ', colon) - 1);
    f.size = std::stoull(fields[6]);
    files.emplace(path, f);
  }
  return files;
}

class MountedCard : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root for a loop device";
    for (const char* program : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fls", "icat"})
      RELVANE_REQUIRE_PROGRAM(program);
    if (!test::have_fuse()) GTEST_SKIP() << "no /dev/fuse";
  }
  void TearDown() override {
    if (!loop_.empty()) {
      test::run_shell("umount " + shell_quote((dir / "mnt").string()) + " 2>/dev/null; losetup -d " + loop_);
    }
  }
  // Formats the image, attaches and mounts it; false (with a skip) when the
  // machine refuses.
  bool mount(const std::string& mkfs_options, int mib) {
    const auto image = dir / "card.img";
    if (!test::shell_ok("truncate -s " + std::to_string(mib) + "M " + shell_quote(image.string()) +
                        " && mkfs.exfat " + mkfs_options + " " + shell_quote(image.string()) + " >/dev/null"))
      return false;
    const auto r = test::run_shell("losetup -f --show " + shell_quote(image.string()));
    if (r.exit_status != 0) return false;
    loop_ = r.output.substr(0, r.output.find('\n'));
    std::filesystem::create_directory(dir / "mnt");
    return test::run_shell("mount.exfat-fuse " + loop_ + " " + shell_quote((dir / "mnt").string())).exit_status == 0;
  }
  void unmount() {
    test::shell_ok("umount " + shell_quote((dir / "mnt").string()) + " && losetup -d " + loop_);
    loop_.clear();
  }
  test::TempDir dir;
  std::string loop_;
};

TEST_F(MountedCard, AgreesWithSleuthKit) {
  if (!mount("-c 4K -L RELVANE", 12)) GTEST_SKIP() << "the loop device or FUSE mount is not available";
  const std::string mnt = shell_quote((dir / "mnt").string());
  const std::string src = shell_quote((dir / "src").string());
  // A tree three deep, long and non-ASCII names, an empty file, deleted files
  // and a deleted folder, and a file written into the holes left by deleting
  // every other file of a row (so its chain is fragmented).
  ASSERT_TRUE(test::shell_ok(
      "set -e; mkdir " + src + "; cd " + src + "; head -c 13 /dev/urandom > small; head -c 9000 /dev/urandom > mid; "
      "head -c 40000 /dev/urandom > big; : > empty; cd " + mnt + "; "
      "mkdir -p DCIM/100MEDIA 'Ünïcødé Ördner/второй/三番目' Trash; "
      "cp " + src + "/small DCIM/100MEDIA/IMG_0001.JPG; cp " + src + "/mid 'DCIM/100MEDIA/A rather long photo name "
      "that goes on and on and on for quite a while.jpeg'; cp " + src + "/small 'Ünïcødé Ördner/второй/三番目/Grüße €.txt'; "
      "cp " + src + "/empty empty.txt; cp " + src + "/mid Trash/old.txt; cp " + src + "/big Trash/older.txt; "
      "for i in 1 2 3 4 5 6 7 8 9 10; do head -c 8000 /dev/urandom > row$i.bin; done; "
      "rm row2.bin row4.bin row6.bin row8.bin row10.bin; "
      "head -c 30000 /dev/urandom > fragmented.bin; rm -r Trash; rm 'DCIM/100MEDIA/IMG_0001.JPG'"));
  unmount();

  const auto image = dir / "card.img";
  auto reader = test::open_image(image);
  auto volume = test::open_exfat_at(reader);
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(volume->label, "RELVANE");
  const auto found = test::walk_exfat_root(*volume);

  const auto fls = fls_listing(image);
  std::multimap<std::string, const FoundFile*> ours;
  for (const auto& f : found) ours.emplace(test::path_of(f), &f);
  ASSERT_EQ(ours.size(), fls.size());
  int fragmented_extents = 0;
  int reused = 0;
  for (const auto& [path, theirs] : fls) {
    SCOPED_TRACE(path);
    auto it = ours.find(path);
    ASSERT_NE(it, ours.end());
    const FoundFile& f = *it->second;
    EXPECT_EQ(f.size, theirs.size);
    EXPECT_EQ(f.source == FileSource::Deleted, theirs.deleted);
    if (!theirs.deleted) {
      EXPECT_EQ(condition(f), Condition::Good);
    }
    // The holes of row 2, 4, 6, 8 went to fragmented.bin (row 2's entry too):
    // the deleted rows whose first cluster is taken again are Poor, and
    // their bytes are another file's (icat then gives only one cluster).
    if (f.space_reused) {
      EXPECT_TRUE(theirs.deleted);
      EXPECT_EQ(condition(f), Condition::Poor);
      ++reused;
      continue;
    }
    const auto extracted = dir / "icat.out";
    ASSERT_TRUE(test::shell_ok("icat " + shell_quote(image.string()) + " " + theirs.inode + " > " +
                               shell_quote(extracted.string())));
    const auto mine = test::file_bytes(*reader, f);
    const auto theirs_bytes = f.size == 0 ? std::vector<std::byte>{} : test::read_bytes(extracted);
    EXPECT_TRUE(mine == theirs_bytes) << "bytes differ from icat";
    if (path == "fragmented.bin") fragmented_extents = static_cast<int>(f.extents.size());
  }
  EXPECT_GT(fragmented_extents, 1);
  EXPECT_EQ(reused, 3);
  const auto* gone = test::find_file(found, "DCIM/100MEDIA/IMG_0001.JPG");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(test::file_bytes(*reader, *gone), test::read_bytes(dir / "src" / "small"));
}

// Two clips recorded at once (written a cluster at a time, in turn) take
// every other cluster; the first is deleted, which frees its clusters. The
// walk places it over the clusters free now and gets it whole, as icat does.
TEST_F(MountedCard, DeletedClipRecordedBesideAnotherComesBackWhole) {
  if (!mount("-c 4K", 16)) GTEST_SKIP() << "the loop device or FUSE mount is not available";
  const std::string mnt = (dir / "mnt").string();
  const std::string original = (dir / "clip_a").string();
  ASSERT_TRUE(test::shell_ok("python3 - " + shell_quote(mnt) + " " + shell_quote(original) + R"( <<'PY'
import os, random, sys
mnt, original = sys.argv[1], sys.argv[2]
rng = random.Random(7)
os.makedirs(mnt + "/DCIM/100MEDIA")
a = open(mnt + "/DCIM/100MEDIA/CLIP_A.MP4", "wb")
b = open(mnt + "/DCIM/100MEDIA/CLIP_B.MP4", "wb")
kept = b""
for _ in range(24):
    for f in (a, b):
        data = rng.randbytes(4096)
        f.write(data); f.flush(); os.fsync(f.fileno())
        if f is a: kept += data
a.write(b"end of clip a"); kept += b"end of clip a"
a.close(); b.close()
open(original, "wb").write(kept)
os.remove(mnt + "/DCIM/100MEDIA/CLIP_A.MP4")
PY
)"));
  unmount();

  const auto image = dir / "card.img";
  auto reader = test::open_image(image);
  auto volume = test::open_exfat_at(reader);
  ASSERT_TRUE(volume.has_value());
  const auto found = test::walk_exfat_root(*volume);
  const FoundFile* clip = test::find_file(found, "DCIM/100MEDIA/CLIP_A.MP4");
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->source, FileSource::Deleted);
  EXPECT_GT(clip->extents.size(), 1u);
  EXPECT_EQ(condition(*clip), Condition::Check);
  EXPECT_TRUE(test::file_bytes(*reader, *clip) == test::read_bytes(original)) << "bytes differ from the clip written";
  for (const auto& [path, theirs] : fls_listing(image)) {
    if (path == "DCIM/100MEDIA/CLIP_A.MP4") {
      EXPECT_TRUE(test::icat_bytes(image, theirs.inode) == test::read_bytes(original)) << "icat differs";
    }
  }
}

}  // namespace
}  // namespace relvane

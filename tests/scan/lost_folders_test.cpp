// Lost folders and the deep scan: cards quick-formatted after use by
// mkfs.fat and mkfs.exfat, filled with real photos (ImageMagick) and a video
// (ffmpeg), and small fixtures for the cases real tools rarely make.
#include "scan/lost_folders.h"

#include <algorithm>
#include <cstring>
#include <map>


#include <gtest/gtest.h>

#include <fmt/format.h>

#include "exfat/exfat_test_util.h"
#include "scan/deep_pass.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::TempDir;

std::string q(const std::filesystem::path& path) { return test::shell_quote(path.string()); }

void sh(const std::string& command) {
  auto r = test::run_shell("export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; set -e; " + command + " 2>&1");
  ASSERT_EQ(r.exit_status, 0) << command << "\n" << r.output;
}

ScanResult deep_scan(const std::filesystem::path& image, bool deep = true) {
  auto reader = test::open_image(image);
  return run_scan(reader, deep, std::make_shared<StopFlag>(false), std::make_shared<ScanProgress>());
}

// Photos and a video in src/, as a camera would name them.
void make_media(const std::filesystem::path& src) {
  sh(fmt::format("mkdir -p {0} && cd {0} && "
                 "for i in 1 2 3 4 5; do convert -size 200x150 plasma:fractal -seed $i IMG_000$i.JPG; done && "
                 "ffmpeg -loglevel error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -pix_fmt yuv420p "
                 "MVI_0006.MP4",
                 q(src)));
}

// Each photo and the video listed once, under lost_folder_N/100MEDIA, Check,
// with the bytes of the original.
void expect_media_back(const std::filesystem::path& image, const std::filesystem::path& src) {
  const ScanResult result = deep_scan(image);
  auto reader = test::open_image(image);
  std::map<std::string, const FoundFile*> by_name;
  for (const FoundFile& f : result.files) {
    if (f.source != FileSource::LostFolder) continue;
    EXPECT_TRUE(by_name.emplace(f.name, &f).second) << "listed twice: " << f.name;
  }
  for (const auto& entry : std::filesystem::directory_iterator(src)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    auto it = by_name.find(name);
    ASSERT_NE(it, by_name.end());
    const FoundFile& f = *it->second;
    ASSERT_EQ(f.folder.size(), 2u);
    EXPECT_TRUE(f.folder[0].starts_with("lost_folder_"));
    EXPECT_EQ(f.folder[1], "100MEDIA");
    EXPECT_EQ(condition(f), Condition::Check);
    EXPECT_TRUE(test::file_bytes(*reader, f) == test::read_bytes(entry.path())) << "bytes differ";
  }
  // DCIM holds only 100MEDIA, which is walked inside it and not again alone.
  for (const FoundFile& f : result.files)
    if (f.source == FileSource::LostFolder) {
      EXPECT_EQ(f.folder.size(), 2u) << test::path_of(f);
    }
  EXPECT_NE(std::find(result.messages.begin(), result.messages.end(),
                      fmt::format("{} files were found in folders that are no longer linked from the card's file "
                                  "list.",
                                  by_name.size())),
            result.messages.end());
}

TEST(LostFolders, QuickFormattedFat32CardGivesItsPhotosBack) {
  for (const char* program : {"mkfs.fat", "mcopy", "convert", "ffmpeg"})
    RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto image = dir / "card.img";
  make_media(dir / "src");
  sh(fmt::format("mkfs.fat -C -F 32 -s 1 {0} 40000 >/dev/null && mmd -i {0} ::DCIM ::DCIM/100MEDIA && "
                 "mcopy -i {0} {1}/* ::DCIM/100MEDIA/ && mkfs.fat -F 32 -s 1 {0} >/dev/null",
                 q(image), q(dir / "src")));
  const ScanResult quick = deep_scan(image, false);
  EXPECT_TRUE(quick.files.empty());
  EXPECT_NE(std::find(quick.messages.begin(), quick.messages.end(),
                      "Its allocation table is empty, as after a format. A deep scan looks for the folders that were "
                      "there before."),
            quick.messages.end());
  expect_media_back(image, dir / "src");
}

TEST(LostFolders, QuickFormattedExfatCardGivesItsPhotosBack) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs root for a loop device";
  for (const char* program : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "convert", "ffmpeg"})
    RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto image = dir / "card.img";
  make_media(dir / "src");
  sh(fmt::format("truncate -s 24M {} && mkfs.exfat -c 4K {} >/dev/null", q(image), q(image)));
  const auto attached = test::run_shell("losetup -f --show " + q(image));
  if (attached.exit_status != 0) GTEST_SKIP() << "no loop device";
  const std::string loop = attached.output.substr(0, attached.output.find('\n'));
  std::filesystem::create_directory(dir / "mnt");
  const bool mounted = test::run_shell("mount.exfat-fuse " + loop + " " + q(dir / "mnt")).exit_status == 0;
  if (mounted)
    sh(fmt::format("mkdir -p {0}/DCIM/100MEDIA && cp {1}/* {0}/DCIM/100MEDIA/ && umount {0}", q(dir / "mnt"),
                   q(dir / "src")));
  test::run_shell("losetup -d " + loop);
  if (!mounted) GTEST_SKIP() << "FUSE mount is not available";
  sh(fmt::format("mkfs.exfat -c 4K {} >/dev/null", q(image)));
  const ScanResult quick = deep_scan(image, false);
  EXPECT_TRUE(quick.files.empty());
  EXPECT_NE(std::find(quick.messages.begin(), quick.messages.end(),
                      "It is almost empty, as after a format. A deep scan looks for the folders that were there "
                      "before."),
            quick.messages.end());
  expect_media_back(image, dir / "src");
}

// A live card: every folder is read by the walk from the root, so the deep
// scan recognises them but lists nothing new; roots are never candidates.
TEST(LostFolders, LiveFoldersAndRootsNeverBecomeLost) {
  for (const char* program : {"mkfs.fat", "mcopy", "mkfs.exfat"})
    RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto fat = dir / "fat.img";
  sh(fmt::format("mkfs.fat -C -F 32 -s 1 {0} 40000 >/dev/null && mmd -i {0} ::A ::A/B && echo hi > {1} && "
                 "mcopy -i {0} {1} ::A/B/x.txt",
                 q(fat), q(dir / "x.txt")));
  test::ExfatCard card(dir / "exfat.img", 8, 4);
  card.add_to_root(test::make_set({u"A", 6, 4096, true, true, false}));
  card.write(card.cluster_offset(6), test::make_set({u"x.txt", 7, 3, false, true, false}));
  card.mark_used(6);
  card.mark_used(7);
  for (const auto& image : {fat, card.path()}) {
    SCOPED_TRACE(image.filename().string());
    const ScanResult deep = deep_scan(image);
    EXPECT_EQ(deep.files.size(), 1u);
    for (const FoundFile& f : deep.files) EXPECT_NE(f.source, FileSource::LostFolder);
  }
  // Detection over every sector finds the sub-folders but never a root.
  auto check = [&](ScanVolume&& volume, const std::filesystem::path& image, std::uint32_t root) {
    auto reader = test::open_image(image);
    StopFlag stop{false};
    for_each_sector(*reader, stop, [](std::uint64_t) {},
                    [&](std::uint64_t u, std::span<const std::byte> s, const DeepChunk&) {
                      detect_folder_start(volume, u, s);
                    });
    EXPECT_FALSE(volume.candidates.empty());
    // A root may read like a later cluster of a folder, never like a first one.
    EXPECT_EQ(std::count_if(volume.candidates.begin(), volume.candidates.end(),
                            [&](const FolderCluster& c) {
                              return c.cluster == root && c.kind != FolderClusterKind::Continuation;
                            }),
              0);
  };
  const auto scan_volume = [](auto volume) {
    ScanVolume v;
    v.volume = std::make_unique<std::decay_t<decltype(volume)>>(std::move(volume));
    return v;
  };
  auto fat_reader = test::open_image(fat);
  auto fat_volume = test::open_volume(fat_reader);
  check(scan_volume(*fat_volume), fat, fat_volume->params.root_cluster);
  auto exfat_volume = test::open_exfat_at(test::open_image(card.path()));
  check(scan_volume(*exfat_volume), card.path(), exfat_volume->params.root_cluster);
}

// Sectors offered to detection: only a "." entry naming its own cluster, at
// a cluster boundary of the data area, makes a FAT candidate.
TEST(LostFolders, FatFolderStartNeedsDotEntryNamingItsCluster) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  TempDir dir;
  const auto image = dir / "fat.img";
  sh(fmt::format("mkfs.fat -C -F 32 -s 2 {} 40000 >/dev/null", q(image)));
  auto reader = test::open_image(image);
  const auto volume = test::open_volume(reader);
  ASSERT_TRUE(volume);
  const std::uint64_t data = volume->params.bytes_per_sector * volume->params.first_data_sector;
  auto sector_for = [](std::uint32_t dot_cluster, std::uint8_t dot_attr) {
    std::vector<std::byte> s(512, std::byte{0});
    std::memcpy(s.data(), ".          ", 11);
    std::memcpy(s.data() + 32, "..         ", 11);
    s[11] = std::byte{dot_attr};
    s[43] = std::byte{0x10};
    s[20] = std::byte(static_cast<std::uint8_t>(dot_cluster >> 16));
    s[26] = std::byte(static_cast<std::uint8_t>(dot_cluster));
    s[27] = std::byte(static_cast<std::uint8_t>(dot_cluster >> 8));
    return s;
  };
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::vector<std::byte> sector;
    std::size_t candidates;
  };
  const std::uint64_t bpc = volume->cluster_bytes;
  const std::vector<Case> cases{
      {"its own cluster", data + 10 * bpc, sector_for(12, 0x10), 1},
      {"beyond the volume", data + 0x10000 * bpc, sector_for(0x10002, 0x10), 0},
      {"another cluster", data + 10 * bpc, sector_for(13, 0x10), 0},
      {"not a folder", data + 10 * bpc, sector_for(12, 0x20), 0},
      {"second sector of a cluster", data + 10 * bpc + 512, sector_for(12, 0x10), 0},
      {"before the data area", data - bpc, sector_for(1, 0x10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(volume->folder_cluster(c.offset, c.sector).kind == FolderClusterKind::Start, c.candidates == 1);
  }
}

// An old exFAT folder of three clusters, each beginning with an entry set
// (32 sets of four entries fill a 4 KiB cluster exactly), is one lost folder.
TEST(LostFolders, MultiClusterExfatFolderIsOneLostFolder) {
  RELVANE_REQUIRE_PROGRAM("mkfs.exfat");
  TempDir dir;
  test::ExfatCard card(dir / "card.img", 8, 4);
  std::vector<std::byte> folder;
  for (int i = 0; i < 96; ++i) {
    const std::string name = fmt::format("photo_number_{:04}.jpg", i);  // 21 units: two name entries
    auto set = test::make_set({std::u16string(name.begin(), name.end()), static_cast<std::uint32_t>(20 + i), 100,
                               false, true, false});
    folder.insert(folder.end(), set.begin(), set.end());
  }
  ASSERT_EQ(folder.size(), 3u * 4096);
  card.write(card.cluster_offset(10), folder);
  const ScanResult result = deep_scan(card.path());
  ASSERT_EQ(result.files.size(), 96u);
  for (const FoundFile& f : result.files) {
    EXPECT_EQ(f.folder, std::vector<std::string>{"lost_folder_10"});
    EXPECT_EQ(f.source, FileSource::LostFolder);
  }
}

// A camera folder of 300 photos grows a cluster at a time between the
// photos it holds. After a quick format every photo keeps its name: the
// folder's later clusters, which have no "." entry, are found by their
// entries and joined to the folder they continue.
TEST(LostFolders, FolderGrownBetweenItsPhotosKeepsEveryName) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  RELVANE_REQUIRE_PROGRAM("mcopy");
  TempDir dir;
  const auto image = dir / "card.img";
  sh(fmt::format("mkfs.fat -C -F 32 -s 1 {0} 40000 >/dev/null && mmd -i {0} ::DCIM ::DCIM/100CANON && "
                 "mkdir {1} && for i in $(seq 1000 1299); do head -c 700 /dev/urandom > {1}/IMG_$i.JPG; "
                 "mcopy -i {0} {1}/IMG_$i.JPG ::DCIM/100CANON/; done && mkfs.fat -F 32 -s 1 {0} >/dev/null",
                 q(image), q(dir / "src")));
  const ScanResult result = deep_scan(image);
  auto reader = test::open_image(image);
  std::size_t named = 0;
  for (const FoundFile& f : result.files) {
    if (f.source != FileSource::LostFolder || !f.name.starts_with("IMG_")) continue;
    ++named;
    EXPECT_EQ(test::file_bytes(*reader, f), test::read_bytes(dir / "src" / f.name)) << f.name;
    // Random bytes under a photo's name: nothing for the piece search.
    EXPECT_FALSE(f.join_failed) << f.name;
  }
  EXPECT_EQ(named, 300u);
}

// A quick format, then one new video over the first photos: every photo of
// the old folder whose clusters the video took is Poor (its bytes are the
// video's); the others come back whole and stay Check. The photos were
// copied first and moved into their folder, so the folder lies after them.
TEST(LostFolders, PhotosOverwrittenAfterAFormatArePoor) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  RELVANE_REQUIRE_PROGRAM("mcopy");
  TempDir dir;
  const auto image = dir / "card.img";
  sh(fmt::format("mkfs.fat -C -F 32 -s 1 {0} 65536 >/dev/null && mkdir {1} && "
                 "for i in $(seq 1001 1020); do head -c 40000 /dev/urandom > {1}/IMG_$i.JPG; done && "
                 "mcopy -i {0} {1}/* ::/ && mmd -i {0} ::DCIM ::DCIM/100CANON && "
                 "for i in $(seq 1001 1020); do mmove -i {0} ::/IMG_$i.JPG ::DCIM/100CANON/; done && "
                 "mkfs.fat -F 32 -s 1 {0} >/dev/null && head -c 300000 /dev/urandom > {2} && "
                 "mcopy -i {0} {2} ::NEW.MP4",
                 q(image), q(dir / "src"), q(dir / "NEW.MP4")));
  const ScanResult result = deep_scan(image);
  auto reader = test::open_image(image);
  std::size_t whole = 0;
  std::size_t overwritten = 0;
  for (const FoundFile& f : result.files) {
    if (f.source != FileSource::LostFolder || !f.name.starts_with("IMG_")) continue;
    SCOPED_TRACE(f.name);
    if (test::file_bytes(*reader, f) == test::read_bytes(dir / "src" / f.name)) {
      ++whole;
      EXPECT_EQ(condition(f), Condition::Check);
    } else {
      ++overwritten;
      EXPECT_EQ(condition(f), Condition::Poor) << notes_text(f);
    }
  }
  EXPECT_EQ(whole + overwritten, 20u);
  EXPECT_GE(overwritten, 6u);  // 300 KB of video over 40 KB photos
  EXPECT_GE(whole, 10u);
}

}  // namespace
}  // namespace relvane

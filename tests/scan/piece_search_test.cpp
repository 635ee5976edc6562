// Fragmented deleted files joined back: cards written by mtools with a
// first-free allocator (as cameras write), holding real photos
// (ImageMagick) and videos (ffmpeg) in pieces around other files.
#include "scan/piece_search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "scan/scan_job.h"
#include "fat/fat_test_util.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using test::TempDir;

std::string q(const std::filesystem::path& path) { return test::shell_quote(path.string()); }

bool sh(const std::string& command, std::string* output = nullptr) {
  auto r = test::run_shell("export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; set -e; " + command + " 2>&1");
  if (output) *output = r.output;
  EXPECT_EQ(r.exit_status, 0) << command << "\n" << r.output;
  return r.exit_status == 0;
}

std::filesystem::path tool(const char* name) { return test::source_dir() / "tests/scan/tools" / name; }

ScanResult scan(const std::filesystem::path& image, bool deep = false) {
  return run_scan(test::open_image(image), deep, std::make_shared<StopFlag>(false), std::make_shared<ScanProgress>());
}

// The scan, with every joining-phase progress it showed, sampled as a
// window would (more often, so that a short phase shows too).
ScanResult scan_watching_joins(const std::filesystem::path& image, std::vector<ScanProgressValues>& joining) {
  auto progress = std::make_shared<ScanProgress>();
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      const ScanProgressValues v = progress->snapshot();
      if (v.phase == kPhaseJoining && (joining.empty() || joining.back() != v)) joining.push_back(v);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ScanResult result = run_scan(test::open_image(image), true, std::make_shared<StopFlag>(false), progress);
  done = true;
  watcher.join();
  return result;
}

const FoundFile* deleted_named(const ScanResult& result, const std::string& name) {
  for (const FoundFile& f : result.files)
    if (f.source == FileSource::Deleted && f.name == name) return &f;
  return nullptr;
}

// The camera-like card: a photo in 2 pieces and an H.264 video in 6, both
// brought back byte for byte through the command line's scan and recovery,
// Good, and noted as joined.
TEST(PieceSearch, CameraCardGivesPhotoAndVideoBackWhole) {
  for (const char* program : {"mkfs.fat", "mcopy", "convert", "ffmpeg", "python3"}) RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  if (!sh(fmt::format("bash {} {} >/dev/null", q(tool("camera_card.sh")), q(dir.path())))) return;
  const auto image = dir.path() / "card.img";
  const auto out = dir.path() / "out";
  const auto recovered = test::run_cli({"recover", image.string(), "--to", out.string()});
  ASSERT_EQ(recovered.exit_status, 0) << recovered.output;
  std::string report;
  for (const auto& entry : std::filesystem::directory_iterator(out))
    if (entry.path().extension() == ".csv") report = test::read_text(entry.path());
  for (const auto& [original, listed, pieces] :
       {std::tuple{"x.jpg", "_.jpg", 2}, std::tuple{"v.mp4", "_.mp4", 6}}) {
    SCOPED_TRACE(original);
    EXPECT_EQ(test::sha256_of_file(out / "Deleted files" / listed), test::sha256_of_file(dir.path() / original));
    const std::string row = fmt::format("\"Deleted files\\{}\"", listed);
    const auto at = report.find(row);
    ASSERT_NE(at, std::string::npos) << report;
    const std::string line = report.substr(at, report.find('\n', at) - at);
    EXPECT_NE(line.find(fmt::format(",Good,\"joined from {} pieces\"", pieces)), std::string::npos) << line;
  }
}

// A photo written in 2, 3, 5 and 8 pieces around files deleted later (whose
// entries remain) and live ones, on FAT16 and FAT32: the joined bytes are the
// photo's and it is Good, or at worst Check, never Good with other bytes.
TEST(PieceSearch, PhotosInUpToEightPiecesComeBackWhole) {
  for (const char* program : {"mkfs.fat", "mcopy", "mshowfat", "convert", "python3"}) RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto photo = dir.path() / "photo.jpg";
  if (!sh(fmt::format("convert -seed 7 -size 1000x800 plasma:fractal -quality 93 {}", q(photo)))) return;
  const auto original = test::read_bytes(photo);
  for (const int fat : {16, 32}) {
    for (const int pieces : {2, 3, 5, 8}) {
      SCOPED_TRACE(fmt::format("FAT{} in {} pieces", fat, pieces));
      const auto work = dir.path() / fmt::format("fat{}_{}", fat, pieces);
      std::filesystem::create_directories(work);
      if (!sh(fmt::format("python3 {} {} {} pieces:{} {}", q(tool("fragment_card.py")), q(work), fat, pieces,
                          q(photo))))
        continue;
      const ScanResult result = scan(work / "card.img");
      const FoundFile* f = deleted_named(result, "_ARGET.JPG");
      if (f == nullptr) f = deleted_named(result, "_arget.jpg");
      ASSERT_NE(f, nullptr);
      const auto reader = test::open_image(work / "card.img");
      EXPECT_TRUE(test::file_bytes(*reader, *f) == original);
      EXPECT_EQ(f->joined_pieces, static_cast<std::uint32_t>(pieces));
      EXPECT_EQ(condition(*f), Condition::Good) << notes_text(*f);
    }
  }
}

// Videos in 4 pieces: a MOV with its index after the media data, an MP4
// with it first (faststart), and one whose chunk offsets are 64-bit (co64).
TEST(PieceSearch, VideosOfEveryIndexLayoutComeBackWhole) {
  for (const char* program : {"mkfs.fat", "mcopy", "mshowfat", "ffmpeg", "python3"}) RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  if (!sh(fmt::format("cd {} && ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=12:allf=t "
                      "-f lavfi -i sine=frequency=440 -t 4 -c:v libx264 -preset veryfast -b:v 900k -pix_fmt yuv420p "
                      "-c:a aac -shortest end.mov && ffmpeg -loglevel error -y -i end.mov -c copy -movflags +faststart "
                      "fast.mp4 && ffmpeg -loglevel error -y -i end.mov -c copy plain.mp4 && python3 {} plain.mp4 co64.mp4",
                      q(dir.path()), q(tool("stco_to_co64.py")))))
    return;
  for (const char* video : {"end.mov", "fast.mp4", "co64.mp4"}) {
    SCOPED_TRACE(video);
    const auto work = dir.path() / (std::string(video) + ".card");
    std::filesystem::create_directories(work);
    if (!sh(fmt::format("python3 {} {} 32 pieces:4 {}", q(tool("fragment_card.py")), q(work), q(dir.path() / video))))
      continue;
    const ScanResult result = scan(work / "card.img");
    const FoundFile* f = deleted_named(result, "_arget" + std::filesystem::path(video).extension().string());
    ASSERT_NE(f, nullptr);
    const auto reader = test::open_image(work / "card.img");
    EXPECT_TRUE(test::file_bytes(*reader, *f) == test::read_bytes(dir.path() / video));
    EXPECT_EQ(f->joined_pieces, 4u);
    EXPECT_EQ(condition(*f), Condition::Good) << notes_text(*f);
  }
}

// A quick-formatted card: the photo's folder entry is found in a lost
// folder by the deep scan (start and size known, the chain gone with the
// table), and the photo joined from its 3 pieces.
TEST(PieceSearch, PhotoInALostFolderIsJoined) {
  for (const char* program : {"mkfs.fat", "mcopy", "mshowfat", "convert", "python3"}) RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto photo = dir.path() / "photo.jpg";
  if (!sh(fmt::format("convert -seed 8 -size 900x700 plasma:fractal -quality 92 {}", q(photo)))) return;
  if (!sh(fmt::format("python3 {} {} 32 lost:3 {}", q(tool("fragment_card.py")), q(dir.path()), q(photo)))) return;
  const ScanResult result = scan(dir.path() / "card.img", true);
  const auto it = std::find_if(result.files.begin(), result.files.end(), [](const FoundFile& f) {
    return f.source == FileSource::LostFolder && f.name == "target.jpg";
  });
  ASSERT_NE(it, result.files.end());
  const auto reader = test::open_image(dir.path() / "card.img");
  EXPECT_TRUE(test::file_bytes(*reader, *it) == test::read_bytes(photo));
  EXPECT_EQ(it->joined_pieces, 3u);
}

// exFAT through exfat-fuse: two clips recorded at once (written in turns,
// so that their clusters alternate), one of them deleted: it comes back
// byte for byte.
TEST(PieceSearch, ExfatClipRecordedBesideAnotherComesBackWhole) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs root for a loop device";
  for (const char* program : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "ffmpeg", "python3"})
    RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto image = dir.path() / "card.img";
  if (!sh(fmt::format("cd {} && for s in testsrc2 testsrc; do ffmpeg -loglevel error -y -f lavfi "
                      "-i $s=size=320x240:rate=25,noise=alls=12:allf=t -t 4 -c:v libx264 -preset veryfast -b:v 900k "
                      "-pix_fmt yuv420p $s.mp4; done && truncate -s 64M card.img && mkfs.exfat -c 4K card.img >/dev/null",
                      q(dir.path()))))
    return;
  const auto attached = test::run_shell("losetup -f --show " + q(image));
  if (attached.exit_status != 0) GTEST_SKIP() << "no loop device";
  const std::string loop = attached.output.substr(0, attached.output.find('\n'));
  std::filesystem::create_directory(dir.path() / "mnt");
  const bool mounted = test::run_shell("mount.exfat-fuse " + loop + " " + q(dir.path() / "mnt")).exit_status == 0;
  if (mounted)
    sh(fmt::format("cd {} && python3 -c '"
                   "import os\n"
                   "a, b = open(\"testsrc2.mp4\", \"rb\").read(), open(\"testsrc.mp4\", \"rb\").read()\n"
                   "fa = os.open(\"mnt/A.MP4\", os.O_WRONLY | os.O_CREAT); fb = os.open(\"mnt/B.MP4\", os.O_WRONLY | os.O_CREAT)\n"
                   "for i in range(0, max(len(a), len(b)), 32768):\n"
                   "  for f, d in ((fa, a), (fb, b)):\n"
                   "    if i < len(d): os.write(f, d[i:i + 32768]); os.fsync(f)\n"
                   "' && rm mnt/A.MP4 && umount mnt",
                   q(dir.path())));
  test::run_shell("losetup -d " + loop);
  if (!mounted) GTEST_SKIP() << "FUSE mount is not available";
  const ScanResult result = scan(image);
  const FoundFile* f = deleted_named(result, "A.MP4");
  ASSERT_NE(f, nullptr);
  const auto reader = test::open_image(image);
  EXPECT_TRUE(test::file_bytes(*reader, *f) == test::read_bytes(dir.path() / "testsrc2.mp4"));
  EXPECT_GT(f->extents.size(), 1u);
  EXPECT_NE(condition(*f), Condition::Poor) << notes_text(*f);
}

// A later file written over the second piece: never Good.
TEST(PieceSearch, PhotoWithAPieceOverwrittenIsPoor) {
  for (const char* program : {"mkfs.fat", "mcopy", "mshowfat", "convert", "python3"}) RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto photo = dir.path() / "photo.jpg";
  if (!sh(fmt::format("convert -seed 8 -size 900x700 plasma:fractal -quality 92 {}", q(photo)))) return;
  if (!sh(fmt::format("python3 {} {} 32 overwrite:3 {}", q(tool("fragment_card.py")), q(dir.path()), q(photo))))
    return;
  const ScanResult result = scan(dir.path() / "card.img");
  const FoundFile* f = deleted_named(result, "_arget.jpg");
  if (f == nullptr) f = deleted_named(result, "_ARGET.JPG");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->joined_pieces, 0u);
  EXPECT_EQ(condition(*f), Condition::Poor) << notes_text(*f);
  EXPECT_NE(notes_text(*f).find("a joined version could not be found"), std::string::npos) << notes_text(*f);
}

// Two photos of one size, a.jpg and b.jpg in dir (the smaller one gets a
// comment after its start marker).
bool same_size_photos(const std::filesystem::path& dir) {
  const auto a = dir / "a.jpg";
  const auto b = dir / "b.jpg";
  if (!sh(fmt::format("convert -seed 3 -size 800x600 plasma:fractal -quality 92 {0} && "
                      "convert -seed 4 -size 800x600 plasma:fractal -quality 92 {1} && python3 -c '"
                      "import sys; a, b = sys.argv[1:]; x, y = open(a, \"rb\").read(), open(b, \"rb\").read()\n"
                      "s, l = (a, x) if len(x) < len(y) else (b, y); n = abs(len(x) - len(y))\n"
                      "n = max(n, 4) if n else 0\n"
                      "if n:\n"
                      "  pad = max(n - 4, 0); open(s, \"wb\").write(l[:2] + bytes([255, 254, (pad + 2) >> 8, (pad + 2) & 255]) + bytes(pad) + l[2:])\n"
                      "' {0} {1}",
                      q(a), q(b))))
    return false;
  return true;
}

// Photos a.jpg and b.jpg of one size in dir, each between the pieces of the
// other on dir/card.img (fragment_card.py's mode); false when they were not
// made (the test then failed or was skipped).
bool interleaved_card(const std::filesystem::path& dir, const char* mode) {
  if (!same_size_photos(dir)) return false;
  const auto a = dir / "a.jpg";
  const auto b = dir / "b.jpg";
  if (std::filesystem::file_size(a) != std::filesystem::file_size(b)) {
    [] { GTEST_SKIP() << "photos of one size not made"; }();
    return false;
  }
  return sh(fmt::format("python3 {} {} 32 {} {} {}", q(tool("fragment_card.py")), q(dir), mode, q(a), q(b)));
}

// Two deleted photos of the same size, each lying between the pieces of the
// other: each comes back exact, or is labelled Check; never Good with the
// other's bytes.
TEST(PieceSearch, InterleavedPhotosOfOneSizeAreNeverSwapped) {
  for (const char* program : {"mkfs.fat", "mcopy", "mshowfat", "convert", "python3"}) RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto a = dir.path() / "a.jpg";
  const auto b = dir.path() / "b.jpg";
  if (!interleaved_card(dir.path(), "interleave")) return;
  const ScanResult result = scan(dir.path() / "card.img");
  const auto reader = test::open_image(dir.path() / "card.img");
  int seen = 0;
  for (const FoundFile& f : result.files) {
    if (f.source != FileSource::Deleted || f.name != "_.jpg") continue;
    ++seen;
    const auto bytes = test::file_bytes(*reader, f);
    const bool is_a = bytes == test::read_bytes(a);
    const bool is_b = bytes == test::read_bytes(b);
    // Listed in the folder's order: a first, then b.
    const bool exact = seen == 1 ? is_a : is_b;
    if (!exact) {
      EXPECT_NE(condition(f), Condition::Good) << notes_text(f);
    }
  }
  EXPECT_EQ(seen, 2);
}

// The same two photos after a quick format: the deep scan carves both
// starts, neither of which its carver can follow, and joins them by their
// content only. A joining that is Good holds one photo exactly.
TEST(PieceSearch, InterleavedCarvedPhotosAreNeverGoodWithOtherBytes) {
  for (const char* program : {"mkfs.fat", "mcopy", "mshowfat", "convert", "python3"}) RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto a = dir.path() / "a.jpg";
  const auto b = dir.path() / "b.jpg";
  if (!interleaved_card(dir.path(), "interleave+format")) return;
  const ScanResult result = scan(dir.path() / "card.img", true);
  const auto reader = test::open_image(dir.path() / "card.img");
  const auto original_a = test::read_bytes(a);
  const auto original_b = test::read_bytes(b);
  int joined = 0;
  for (const FoundFile& f : result.files) {
    if (f.source != FileSource::Carved) continue;
    joined += f.joined_pieces != 0;
    const auto bytes = test::file_bytes(*reader, f);
    if (condition(f) == Condition::Good) {
      EXPECT_TRUE(bytes == original_a || bytes == original_b) << f.name << ": " << notes_text(f);
    }
  }
  EXPECT_GE(joined, 1);
}

// A camera wrote a photo into the gaps earlier deletions left, around
// other photos that stay whole between its pieces; then the card was
// quick-formatted. The photo's start breaks where the next photo starts, so
// the carver cannot follow it: the deep scan joins it after the photos
// between, byte for byte and Good, and carves those whole too.
TEST(PieceSearch, CarvedPhotoAroundOtherPhotosIsJoined) {
  for (const char* program : {"mkfs.fat", "mcopy", "mshowfat", "convert", "python3"}) RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto photo = dir.path() / "photo.jpg";
  std::vector<std::filesystem::path> between;
  for (int i = 0; i < 2; ++i) between.push_back(dir.path() / fmt::format("between{}.jpg", i));
  if (!sh(fmt::format("convert -seed 8 -size 900x700 plasma:fractal -quality 92 {} && "
                      "convert -seed 9 -size 640x480 plasma:fractal -quality 90 {} && "
                      "convert -seed 10 -size 500x400 plasma:fractal -quality 90 {}",
                      q(photo), q(between[0]), q(between[1]))))
    return;
  // Then with no filesystem left at all: the cluster size is guessed.
  for (const auto& [around, how] : {std::pair<std::size_t, const char*>{1, "format"}, {2, "format"}, {1, "wiped"}}) {
    SCOPED_TRACE(fmt::format("{} photos between, {}", around, how));
    const auto work = dir.path() / fmt::format("card{}{}", around, how);
    std::filesystem::create_directories(work);
    std::string others;
    for (std::size_t i = 0; i < around; ++i) others += " " + q(between[i]);
    if (!sh(fmt::format("python3 {} {} 32 around+{} {}{}", q(tool("fragment_card.py")), q(work), how, q(photo),
                        others)))
      return;
    const ScanResult result = scan(work / "card.img", true);
    const auto reader = test::open_image(work / "card.img");
    const auto carved_as = [&](const std::filesystem::path& original) -> const FoundFile* {
      const auto bytes = test::read_bytes(original);
      for (const FoundFile& f : result.files)
        if (f.source == FileSource::Carved && test::file_bytes(*reader, f) == bytes) return &f;
      return nullptr;
    };
    const FoundFile* joined = carved_as(photo);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(joined->joined_pieces, around + 1);
    EXPECT_EQ(condition(*joined), Condition::Good) << notes_text(*joined);
    EXPECT_EQ(notes_text(*joined), fmt::format("joined from {} pieces", around + 1));
    for (std::size_t i = 0; i < around; ++i) EXPECT_NE(carved_as(between[i]), nullptr) << between[i];
  }
}

// A photo whose folder entry is gone (the card quick-formatted) and that
// lay in two pieces around a text file deleted before the format: the deep
// scan carves it and joins its second piece across the gap, byte for byte.
TEST(PieceSearch, CarvedPhotoInTwoPiecesIsJoined) {
  for (const char* program : {"mkfs.fat", "mcopy", "mdel", "convert", "python3"}) RELVANE_REQUIRE_PROGRAM(program);
  TempDir dir;
  const auto photo = dir.path() / "photo.jpg";
  if (!sh(fmt::format("cd {} && convert -seed 5 -size 500x400 plasma:fractal -quality 92 photo.jpg && "
                      "yes 'first file written' | head -c 16000 > a.txt && "
                      "yes 'the file between the pieces' | head -c 12000 > gap.txt && "
                      "mkfs.fat -C -F 16 -s 8 card.img 32768 >/dev/null && "
                      "mcopy -i card.img a.txt gap.txt :: && mdel -i card.img ::a.txt && "
                      "mcopy -i card.img photo.jpg :: && mdel -i card.img ::gap.txt && "
                      "mkfs.fat -F 16 -s 8 card.img >/dev/null",
                      q(dir.path()))))
    return;
  const ScanResult result = scan(dir.path() / "card.img", true);
  const auto reader = test::open_image(dir.path() / "card.img");
  const auto original = test::read_bytes(photo);
  const auto it = std::find_if(result.files.begin(), result.files.end(), [&](const FoundFile& f) {
    return f.source == FileSource::Carved && f.extents.size() == 2 && test::file_bytes(*reader, f) == original;
  });
  ASSERT_NE(it, result.files.end());
  EXPECT_EQ(it->joined_pieces, 2u);
  EXPECT_EQ(condition(*it), Condition::Good) << notes_text(*it);
  EXPECT_EQ(notes_text(*it), "joined from 2 pieces");

  // With the second piece written over by other data (all but its end, so
  // that the carve still ends at the photo's end marker),
  // nothing else is joined in its place and the carved file stays Check,
  // its notes saying that no joining was found.
  const std::uint64_t second = it->extents[1].offset;
  // Seeded bytes without FF, so that no marker ends the decode early and
  // every run reads the same.
  if (!sh(fmt::format("cd {} && cp card.img over.img && python3 -c 'import random, sys; r = random.Random(7); "
                      "sys.stdout.buffer.write(bytes(r.randrange(255) for _ in range({})))' | "
                      "dd of=over.img bs=4096 seek={} conv=notrunc status=none",
                      q(dir.path()), it->extents[1].length / 4096 * 4096 - 4096, second / 4096)))
    return;
  std::vector<ScanProgressValues> joining;
  const ScanResult over = scan_watching_joins(dir.path() / "over.img", joining);
  // The search, which goes on until its time or its probes run out, shows
  // how many files it looked at, of how many.
  ASSERT_FALSE(joining.empty());
  for (const ScanProgressValues& v : joining) {
    EXPECT_EQ(v.unit, ProgressUnit::Files);
    EXPECT_GE(v.total, 1u);
    EXPECT_LT(v.done, v.total);
  }
  int carved = 0;
  for (const FoundFile& f : over.files) {
    carved += f.source == FileSource::Carved;
    EXPECT_EQ(f.joined_pieces, 0u) << f.name;
    EXPECT_NE(condition(f), Condition::Good) << f.name;
    if (f.source == FileSource::Carved) {
      EXPECT_EQ(notes_text(f), "a joined version could not be found; found by signature") << f.name;
    }
  }
  EXPECT_EQ(carved, 1);
}

}  // namespace
}  // namespace relvane

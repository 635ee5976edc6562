// The scan job on images partitioned, formatted and filled by real tools.
#include "scan/scan_job.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/test_support.h"

namespace relvane {
namespace {

using test::TempDir;

std::string q(const std::filesystem::path& path) { return test::shell_quote(path.string()); }

void sh(const std::string& command) {
  auto r = test::run_shell("export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; " + command + " 2>&1");
  ASSERT_EQ(r.exit_status, 0) << command << "\n" << r.output;
}

std::shared_ptr<const ImageReader> open(const std::filesystem::path& image, ByteRanges unreadable = {}) {
  auto reader = ImageReader::open(image, std::move(unreadable));
  EXPECT_TRUE(reader);
  return reader ? *reader : nullptr;
}

ScanResult scan(const std::shared_ptr<const ImageReader>& reader, bool stop = false,
                ScanProgressValues* last_progress = nullptr) {
  auto flag = std::make_shared<StopFlag>(stop);
  auto progress = std::make_shared<ScanProgress>();
  ScanResult result = run_scan(reader, false, flag, progress);
  if (last_progress) *last_progress = progress->snapshot();
  return result;
}

std::string path_of(const FoundFile& file) {
  std::string path;
  for (const auto& folder : file.folder) path += folder + "/";
  return path + file.name;
}

// A 64 MiB disk: FAT32 at 1 MiB, and FAT16 and FAT12 logical partitions in
// an extended partition, each holding a few files.
std::filesystem::path make_filled_disk(const TempDir& dir) {
  const auto disk = dir / "disk.img";
  sh(fmt::format("truncate -s 64M {}", q(disk)));
  sh(fmt::format(
      "printf 'label: dos\\nstart=2048, size=81920, type=c\\nstart=83968, type=5\\n"
      "start=86016, size=16384, type=6\\nstart=104448, size=8192, type=1\\n' | sfdisk -q {}",
      q(disk)));
  sh(fmt::format("mkfs.fat -F 32 -s 1 -h 2048 --offset 2048 {} 40960", q(disk)));
  sh(fmt::format("mkfs.fat -F 16 -s 1 -h 86016 --offset 86016 {} 8192", q(disk)));
  sh(fmt::format("mkfs.fat -F 12 -s 4 -h 104448 --offset 104448 {} 4096", q(disk)));
  sh(fmt::format("head -c 70000 /dev/urandom > {}", q(dir / "photo.jpg")));
  sh(fmt::format("printf 'notes' > {}", q(dir / "notes.txt")));
  sh(fmt::format("mmd -i {0}@@1M ::DCIM && mcopy -i {0}@@1M {1} ::DCIM/ && mcopy -i {0}@@1M {2} ::DCIM/gone.txt && "
                 "mdel -i {0}@@1M ::DCIM/gone.txt",
                 q(disk), q(dir / "photo.jpg"), q(dir / "notes.txt")));
  sh(fmt::format("mcopy -i {}@@{} {} ::", q(disk), 86016 * 512, q(dir / "notes.txt")));
  sh(fmt::format("mcopy -i {}@@{} {} ::", q(disk), 104448 * 512, q(dir / "photo.jpg")));
  return disk;
}

class FilledDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto program : {"sfdisk", "mkfs.fat", "mcopy"})
      if (!test::have_program(program)) return;
    dir_ = new TempDir;
    disk_ = make_filled_disk(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "sfdisk, mkfs.fat or mtools is not installed";
  }
  static inline TempDir* dir_ = nullptr;
  static inline std::filesystem::path disk_;
};

TEST_F(FilledDisk, MessagesFilesAndProgressOfAQuickScan) {
  ScanProgressValues progress;
  const ScanResult result = scan(open(disk_), false, &progress);
  EXPECT_EQ(result.messages, (std::vector<std::string>{
                                 "FAT32 filesystem at 1.00 MB, found by boot sector.",
                                 "FAT16 filesystem at 42.0 MB, found by boot sector.",
                                 // Its one file takes a single cluster: fewer than three are in use.
                                 "Its allocation table is empty, as after a format. A deep scan looks for the "
                                 "folders that were there before.",
                                 "FAT12 filesystem at 51.0 MB, found by boot sector.",
                             }));
  EXPECT_FALSE(result.stopped);

  std::vector<std::string> listed;
  for (const auto& file : result.files)
    listed.push_back(fmt::format("{} {} {} {}", source_label(file.source), path_of(file), file.size,
                                 condition_label(condition(file))));
  // Sorted by source, folder, then name; the three volumes share one list.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "Existing notes.txt 5 Good",
                        "Existing photo.jpg 70000 Good",
                        "Existing DCIM/photo.jpg 70000 Good",
                        "Deleted DCIM/_one.txt 5 Check",
                    }));
  EXPECT_EQ(progress, (ScanProgressValues{kPhaseDone, 1, 1, 4}));
}

TEST_F(FilledDisk, UnreadableAreasAreReportedAndMarkThePoorFiles) {
  const ScanResult clean = scan(open(disk_));
  const FoundFile* photo = nullptr;
  for (const auto& file : clean.files)
    if (path_of(file) == "DCIM/photo.jpg") photo = &file;
  ASSERT_TRUE(photo);
  ASSERT_FALSE(photo->extents.empty());
  const std::uint64_t last_byte = photo->extents.back().offset + photo->extents.back().length - 1;

  // 1536 bytes never rescued: the last byte of the photo, and the MBR's
  // sector (which is still read as a partition table).
  const ScanResult damaged = scan(open(disk_, {{0, 1535}, {last_byte, last_byte + 1}}));
  ASSERT_FALSE(damaged.messages.empty());
  EXPECT_EQ(damaged.messages.front(),
            "1.50 KB of the card could not be read. Files touching those areas are marked Poor.");
  for (const auto& file : damaged.files) {
    const bool is_photo = path_of(file) == "DCIM/photo.jpg" && file.source == FileSource::Existing;
    EXPECT_EQ(file.includes_unreadable, is_photo) << path_of(file);
    if (is_photo) {
      EXPECT_EQ(notes_text(file), "includes unreadable areas of the card");
    }
  }
}

TEST_F(FilledDisk, StopBeforeTheWalkStillReportsAndSaysSo) {
  ScanProgressValues progress;
  const ScanResult result = scan(open(disk_), true, &progress);
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(result.files.empty());
  ASSERT_EQ(result.messages.size(), 5u);
  EXPECT_EQ(result.messages.back(), "The scan was stopped early. The list is incomplete.");
  EXPECT_EQ(progress, (ScanProgressValues{kPhaseDone, 1, 1, 0}));
}

TEST_F(FilledDisk, WorkerThreadReturnsTheSameResult) {
  auto reader = open(disk_);
  auto progress = std::make_shared<ScanProgress>();
  EXPECT_EQ(progress->snapshot().phase, "");
  ScanWorker worker = ScanWorker::spawn(reader, false, std::make_shared<StopFlag>(false), progress);
  auto result = worker.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(worker.finished());
  EXPECT_EQ(result->files, scan(reader).files);
  EXPECT_EQ(progress->snapshot().phase, kPhaseDone);
}

TEST(ScanJob, ImageWithoutFilesystem) {
  TempDir dir;
  test::write_bytes(dir / "zeros.img", std::vector<std::byte>(3 << 20));
  const ScanResult result = scan(open(dir / "zeros.img", {{0, 1023}}));
  // Zeros all over: blank data first, and nothing found because of it.
  ASSERT_EQ(result.messages.size(), 4u);
  EXPECT_TRUE(result.messages[0].starts_with("The card returned only blank data")) << result.messages[0];
  EXPECT_EQ(std::vector<std::string>(result.messages.begin() + 1, result.messages.end()),
            (std::vector<std::string>{"1023 B of the card could not be read. Files touching those areas are marked Poor.",
                                      "No FAT or exFAT filesystem was found. Files can still be found by signature in "
                                      "a deep scan, without names or dates.",
                                      "Nothing was found: the card gave only blank data, so there are no files to find."}));
  EXPECT_TRUE(result.files.empty());
}

TEST(ScanJob, FreshFormatAndUnopenableFatAreReported) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  TempDir dir;
  const auto card = dir / "card.img";
  sh(fmt::format("mkfs.fat -C -F 16 -s 1 {} 8192", q(card)));
  EXPECT_EQ(scan(open(card)).messages,
            (std::vector<std::string>{"FAT16 filesystem at 0 B, found by boot sector at the start of the card.",
                                      "Its allocation table is empty, as after a format. A deep scan looks for the "
                                      "folders that were there before.",
                                      "Nothing was found. The quick scan looked for FAT and exFAT filesystems and the files and deleted files "
                                      "they list. Try a deep scan: it also rebuilds lost folders and finds photos, videos and "
                                      "documents by their contents anywhere on the card."}));

  // A FAT32 boot sector that claims a 1.5 GiB FAT.
  const auto big = dir / "big.img";
  sh(fmt::format("mkfs.fat -C -F 32 -s 1 {} 40960", q(big)));
  {
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    const unsigned char fat_sectors[4] = {0x00, 0x00, 0x30, 0x00};     // 0x300000 sectors
    const unsigned char total[4] = {0x00, 0x00, 0x00, 0xF0};           // 0xF0000000 sectors
    f.seekp(13), f.put(static_cast<char>(64));                          // sectors per cluster
    f.seekp(32), f.write(reinterpret_cast<const char*>(total), 4);
    f.seekp(36), f.write(reinterpret_cast<const char*>(fat_sectors), 4);
  }
  EXPECT_EQ(scan(open(big)).messages,
            (std::vector<std::string>{"FAT32 filesystem at 0 B could not be opened: FAT is too large to load.",
                                      "Nothing was found. The quick scan looked for FAT and exFAT filesystems and the files and deleted files "
                                      "they list. Try a deep scan: it also rebuilds lost folders and finds photos, videos and "
                                      "documents by their contents anywhere on the card."}));
}

FoundFile file_at(FileSource source, std::string name, std::vector<Extent> extents) {
  FoundFile file;
  file.source = source;
  file.name = std::move(name);
  for (const auto& e : extents) file.size += e.length;
  file.extents = std::move(extents);
  return file;
}

TEST(ScanJob, DeduplicationKeepsTheFirstOfEqualListings) {
  std::vector<FoundFile> files = {
      file_at(FileSource::Deleted, "a", {{4096, 100}}),
      file_at(FileSource::LostFolder, "a-again", {{4096, 100}}),   // same start and size: dropped
      file_at(FileSource::Existing, "b", {{4096, 50}}),            // same start, other size: kept
      file_at(FileSource::Existing, "empty", {}),                  // kept
      file_at(FileSource::Deleted, "empty-deleted", {}),           // dropped
      file_at(FileSource::Deleted, "split", {{8192, 10}, {4096, 90}}),  // first extent differs: kept
  };
  deduplicate_found_files(files);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "empty", "split"}));
}

TEST(ScanJob, CarvedHitsInsideListedFilesAreDropped) {
  std::vector<FoundFile> files = {file_at(FileSource::LostFolder, "x.jpg", {{4096, 1000}, {5096, 24}})};
  const std::vector<CarvedFile> hits = {
      {4096, "jpg", 5000, CarveEnd::Proven, false},     // starts inside the listed file
      {6144, "jpg", 3000, CarveEnd::Estimated, false},  // starts where the file's extents end
      {5119, "png", 10, CarveEnd::Proven, false},       // last byte of the file
  };
  EXPECT_EQ(add_carved_files(files, hits), 1u);
  ASSERT_EQ(files.size(), 2u);
  const FoundFile& carved = files[1];
  EXPECT_EQ(carved.name, "carved_0000000012.jpg");
  EXPECT_EQ(carved.folder, std::vector<std::string>{"jpg"});
  EXPECT_EQ(carved.extents, (std::vector<Extent>{{6144, 3000}}));
  EXPECT_EQ(carved.size, 3000u);
  EXPECT_TRUE(carved.length_estimated);
  EXPECT_EQ(carved.source, FileSource::Carved);
}

TEST(ScanJob, UnreadableMarkingLooksAtEveryExtent) {
  TempDir dir;
  test::write_bytes(dir / "card.img", std::vector<std::byte>(8192));
  auto reader = open(dir / "card.img", {{1000, 2000}});
  std::vector<FoundFile> files = {
      file_at(FileSource::Existing, "ends-at-range", {{0, 1000}}),
      file_at(FileSource::Existing, "one-byte-in", {{0, 1001}}),
      file_at(FileSource::Existing, "second-extent", {{4000, 10}, {1500, 10}}),
      file_at(FileSource::Existing, "empty", {}),
  };
  mark_unreadable(files, *reader);
  EXPECT_FALSE(files[0].includes_unreadable);
  EXPECT_TRUE(files[1].includes_unreadable);
  EXPECT_TRUE(files[2].includes_unreadable);
  EXPECT_FALSE(files[3].includes_unreadable);
}

}  // namespace
}  // namespace relvane

namespace relvane {
namespace {

// A counterfeit card of 8 MiB that stores 2 MiB: its image is the same FAT
// volume four times over. The scan says so first and keeps to the first
// copy, so the deep pass does not carve the photo again from the copies.
TEST(ScanJob, CounterfeitCardIsScannedOverItsRealCapacityOnly) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  RELVANE_REQUIRE_PROGRAM("mcopy");
  RELVANE_REQUIRE_PROGRAM("convert");
  TempDir dir;
  const auto real = dir / "real.img";
  sh(fmt::format("mkfs.fat -C -F 12 {} 2048 >/dev/null", q(real)));
  sh(fmt::format("convert -size 64x48 plasma:fractal -quality 85 {}", q(dir / "photo.jpg")));
  sh(fmt::format("mcopy -i {} {} ::/PHOTO.JPG", q(real), q(dir / "photo.jpg")));
  const auto bytes = test::read_bytes(real);
  ASSERT_EQ(bytes.size(), 2u << 20);
  std::vector<std::byte> wrapped;
  for (int copy = 0; copy < 4; ++copy) wrapped.insert(wrapped.end(), bytes.begin(), bytes.end());
  test::write_bytes(dir / "card.img", wrapped);

  const ScanResult result = run_scan(open(dir / "card.img"), true, std::make_shared<StopFlag>(false),
                                     std::make_shared<ScanProgress>());
  ASSERT_FALSE(result.messages.empty());
  EXPECT_TRUE(result.messages.front().starts_with(
      "This card reports 8 MB but stores only 2 MB: data beyond 2 MB was never kept."))
      << result.messages.front();
  ASSERT_EQ(result.files.size(), 1u) << "the photo was found again in the wrapped copies";
  EXPECT_EQ(result.files[0].name, "PHOTO.JPG");
  EXPECT_EQ(result.files[0].source, FileSource::Existing);
}

}  // namespace
}  // namespace relvane

// The recovery job against a small image written by the test: where files
// land, how names are claimed, what the report says, and how stops and
// failures leave the destination.
#include "recover/recovery.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/file.h"
#include "support/test_support.h"
#include "util/text.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// 2024-03-05T07:08:09Z
const std::string kNotJpeg = "the file does not begin as a photo does";
constexpr FileTime kMarch5 = kUnixEpochAsFileTime + 1709622489ULL * 10'000'000ULL;

std::vector<std::byte> pattern(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((i * 31 + i / 251) & 0xFF);
  return bytes;
}

FoundFile found(std::vector<std::string> folder, std::string name, std::vector<Extent> extents,
                FileSource source = FileSource::Existing) {
  FoundFile file;
  file.folder = std::move(folder);
  file.name = std::move(name);
  file.extents = std::move(extents);
  for (const Extent& e : file.extents) file.size += e.length;
  file.source = source;
  return file;
}

std::string sha256sum(const fs::path& path) { return test::sha256_of_file(path); }

std::vector<std::string> report_lines(const fs::path& report) {
  std::string text = test::read_text(report);
  std::vector<std::string> lines;
  EXPECT_TRUE(text.starts_with(kBom));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  text.erase(0, kBom.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "last line without LF";
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// An image of known bytes in a temporary folder, and a destination beside it.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = pattern(kImageSize);
    test::write_bytes(dir_ / "card.img", bytes_);
    auto opened = ImageReader::open(dir_ / "card.img", {});
    ASSERT_TRUE(opened) << opened.error().text();
    image_ = *opened;
    dest_ = dir_ / "out";
  }

  Result<RecoverySummary> recover(const std::vector<FoundFile>& files) { return recover_into(dest_, files); }
  Result<RecoverySummary> recover_into(const fs::path& destination, const std::vector<FoundFile>& files) {
    std::vector<std::reference_wrapper<const FoundFile>> refs(files.begin(), files.end());
    return run_recovery(*image_, refs, destination, stop_, progress_);
  }

  std::vector<std::byte> slice(std::uint64_t offset, std::uint64_t length) const {
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes_.begin() + static_cast<std::ptrdiff_t>(offset + length)};
  }

  static constexpr std::size_t kImageSize = 3 * 1024 * 1024 + 1000;
  TempDir dir_;
  std::vector<std::byte> bytes_;
  std::shared_ptr<const ImageReader> image_;
  fs::path dest_;
  std::atomic<bool> stop_{false};
  SharedRecoveryProgress progress_;
};

TEST_F(RecoveryTest, NoTickedFilesLeavesOnlyTheHeader) {
  auto run = recover({});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->files_saved, 0u);
  EXPECT_EQ(run->bytes_saved, 0u);
  EXPECT_FALSE(run->stopped);
  EXPECT_TRUE(run->failures.empty());
  EXPECT_EQ(run->destination, dest_);
  EXPECT_EQ(run->report_path.parent_path(), dest_);
  const std::string name = run->report_path.filename().string();
  EXPECT_TRUE(name.starts_with("Relvane report ") && name.ends_with(".csv")) << name;
  EXPECT_EQ(name.size(), std::string("Relvane report 20240305-070809.csv").size());
  EXPECT_EQ(test::read_text(run->report_path), std::string(kBom) + std::string(kReportHeader) + "\n");
}

TEST_F(RecoveryTest, SavesFilesBelowTheirSourceFolderWithTheirBytesDateAndRow) {
  FoundFile photo = found({"DCIM", "100CANON"}, "IMG_0001.JPG", {{4096, 3000}, {1024 * 1024 + 7, 1024 * 1024 + 100}});
  photo.modified = kMarch5;
  photo.taken = kMarch5 - 3600ULL * 10'000'000;  // the camera's clock, an hour earlier
  FoundFile deleted = found({}, "notes.txt", {{100, 50}}, FileSource::Deleted);
  FoundFile carved = found({"jpg"}, "carved_0000000008.jpg", {{4096, 10}}, FileSource::Carved);
  carved.length_estimated = true;
  FoundFile lost = found({"OLD"}, "a.mp4", {{0, 5}}, FileSource::LostFolder);
  auto run = recover({photo, deleted, carved, lost});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->files_saved, 4u);
  EXPECT_EQ(run->bytes_saved, photo.size + 50 + 10 + 5);

  const fs::path saved = dest_ / "Existing files" / "DCIM" / "100CANON" / "IMG_0001.JPG";
  std::vector<std::byte> expected = slice(4096, 3000);
  const auto tail = slice(1024 * 1024 + 7, 1024 * 1024 + 100);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(test::read_bytes(saved), expected);
  EXPECT_EQ(test::read_bytes(dest_ / "Deleted files" / "notes.txt"), slice(100, 50));
  EXPECT_TRUE(fs::exists(dest_ / "Carved files" / "jpg" / "carved_0000000008.jpg"));
  EXPECT_TRUE(fs::exists(dest_ / "Lost folders" / "OLD" / "a.mp4"));

  const auto when = std::chrono::file_clock::to_sys(fs::last_write_time(saved));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count(), 1709622489);

  const auto lines = report_lines(run->report_path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], kReportHeader);
  // The photo's bytes are no JPEG: laid out well, but damaged inside, so
  // not Good; the text file has no verifier.
  EXPECT_EQ(lines[1], "\"Existing files\\DCIM\\100CANON\\IMG_0001.JPG\",1051676,Existing,Poor,\"damaged: " + kNotJpeg +
                          "\",\"DCIM\\100CANON\",\"IMG_0001.JPG\",2024-03-05T07:08:09Z,4096," + sha256sum(saved) +
                          ",\"damaged: " + kNotJpeg + "\",2024-03-05 06:08:09");
  // The last cell, the date taken, is empty for a file that does not say it.
  EXPECT_EQ(lines[2], "\"Deleted files\\notes.txt\",50,Deleted,Check,\"deleted, assumed stored in one run\",\"\","
                      "\"notes.txt\",,100," + sha256sum(dest_ / "Deleted files" / "notes.txt") + ",\"not checked\",");
  EXPECT_TRUE(lines[3].starts_with("\"Carved files\\jpg\\carved_0000000008.jpg\",10,Carved,Check,"
                                   "\"length estimated from file contents; found by signature, assumed stored in one piece\""));
  EXPECT_TRUE(lines[4].starts_with("\"Lost folders\\OLD\\a.mp4\",5,Lost folder,Check,\"\",\"OLD\",\"a.mp4\",,0,"));

  const RecoveryProgress p = progress_.snapshot();
  EXPECT_EQ(p.files_done, 4u);
  EXPECT_EQ(p.files_total, 4u);
  EXPECT_EQ(p.bytes_done, run->bytes_saved);
  EXPECT_EQ(p.bytes_total, run->bytes_saved);
  EXPECT_EQ(p.current_file, "a.mp4");
}

TEST_F(RecoveryTest, ClaimsSuffixedNamesAndKeepsHostileNamesInsideTheDestination) {
  struct Case {
    std::vector<std::string> folder;
    std::string name;
    fs::path expected;  // relative to the destination
  };
  const std::vector<Case> cases = {
      {{}, "a:b.txt", "Existing files/a_b.txt"},
      {{}, "a?b.txt", "Existing files/a_b (2).txt"},
      {{}, "README", "Existing files/README"},
      {{}, "README", "Existing files/README (2)"},
      {{}, ".hidden", "Existing files/.hidden"},
      {{}, ".hidden", "Existing files/.hidden (2)"},
      {{}, "con.txt", "Existing files/_con.txt"},
      {{}, "con.txt", "Existing files/_con (2).txt"},
      {{}, "CON .txt", "Existing files/_CON .txt"},
      {{}, "archive.tar.gz", "Existing files/archive.tar.gz"},
      {{}, "archive.tar.gz", "Existing files/archive.tar (2).gz"},
      {{"..", "..", "x/y"}, "../../escape.txt", "Existing files/_/_/x_y/.._.._escape.txt"},
      // The card folder "." also sanitises to "_", which the card folder ".."
      // holds already, so it gets a folder of its own.
      {{"."}, "..", "Existing files/_ (2)/_"},
      {{"C:\\Windows"}, "/etc/passwd", "Existing files/C__Windows/_etc_passwd"},
  };
  std::vector<FoundFile> files;
  for (const Case& c : cases) files.push_back(found(c.folder, c.name, {{0, 3}}));
  auto run = recover(files);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->failures.empty());
  EXPECT_EQ(run->files_saved, cases.size());
  for (const Case& c : cases) EXPECT_TRUE(fs::is_regular_file(dest_ / c.expected)) << c.expected;
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    if (entry.is_regular_file()) ++count;
  EXPECT_EQ(count, cases.size() + 2) << "saved files, the report and the image, nothing elsewhere";
}

TEST_F(RecoveryTest, RelativeDestinationsAreComparedByPlace) {
  const fs::path before = fs::current_path();
  fs::create_directories(dir_ / "work" / "sub");
  fs::current_path(dir_ / "work" / "sub");
  auto here = recover_into(".", {found({"A"}, "a.bin", {{0, 3}})});
  auto up = recover_into("../up", {found({}, "b.bin", {{0, 3}})});
  fs::current_path(before);
  ASSERT_TRUE(here) << here.error();
  ASSERT_TRUE(up) << up.error();
  EXPECT_TRUE(here->failures.empty());
  EXPECT_TRUE(up->failures.empty());
  EXPECT_TRUE(fs::exists(dir_ / "work" / "sub" / "Existing files" / "A" / "a.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "work" / "up" / "Existing files" / "b.bin"));
  EXPECT_TRUE(report_lines(dir_ / "work" / "sub" / here->report_path.filename())[1].starts_with("\"Existing files\\A\\a.bin\","));
  EXPECT_TRUE(report_lines(dir_ / "work" / "up" / up->report_path.filename())[1].starts_with("\"Existing files\\b.bin\","));
}

// A verdict the list already holds (the window verifies from the same image
// bytes) goes into the report as it is; --no-verify keeps it too.
TEST_F(RecoveryTest, AVerdictAlreadyFoundStands) {
  FoundFile photo = found({}, "IMG_0001.JPG", {{0, 10}});
  photo.verdict = Verdict{VerifyOutcome::Damaged, "grey from row 8 of 16"};
  for (const bool verify : {true, false}) {
    const fs::path to = dest_ / (verify ? "verified" : "unverified");
    const std::vector<std::reference_wrapper<const FoundFile>> files{photo};
    auto run = run_recovery(*image_, files, to, stop_, progress_, verify);
    ASSERT_TRUE(run) << run.error();
    const auto lines = report_lines(run->report_path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("\"Existing files\\IMG_0001.JPG\",10,Existing,Poor,\"damaged: grey from row 8 of 16\""))
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(",\"damaged: grey from row 8 of 16\",")) << lines[1];
  }
}

TEST_F(RecoveryTest, FileWithoutExtentsIsEmptyWithoutOffset) {
  auto run = recover({found({}, "empty.dat", {})});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(fs::file_size(dest_ / "Existing files" / "empty.dat"), 0u);
  const auto lines = report_lines(run->report_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "\"Existing files\\empty.dat\",0,Existing,Good,\"\",\"\",\"empty.dat\",,," + std::string(kEmptySha) +
                          ",\"not checked\",");
}

TEST_F(RecoveryTest, ExtentsPastTheImageFailTheFileAndLeaveNothingBehind) {
  // The first 1 MiB chunk lies within the image, the second does not.
  const std::uint64_t start = kImageSize - kRecoveryChunkBytes - 100;
  auto run = recover({found({}, "short.bin", {{start, 2 * kRecoveryChunkBytes}}), found({}, "far.bin", {{~0ULL - 10, 20}}),
                      found({}, "ok.bin", {{0, 10}})});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->files_saved, 1u);
  ASSERT_EQ(run->failures.size(), 2u);
  EXPECT_EQ(run->failures[0], (RecoveryFailure{"short.bin", "the image file ended early"}));
  EXPECT_EQ(run->failures[1], (RecoveryFailure{"far.bin", "the image file ended early"}));
  EXPECT_FALSE(fs::exists(dest_ / "Existing files" / "short.bin"));
  EXPECT_FALSE(fs::exists(dest_ / "Existing files" / "far.bin"));
  EXPECT_EQ(progress_.snapshot().bytes_done, kRecoveryChunkBytes + 10) << "the copied chunk still counts";
  const auto lines = report_lines(run->report_path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("\"Existing files\\ok.bin\",10,"));
  EXPECT_EQ(lines[2], "\"short.bin\",,,NOT RECOVERED,\"the image file ended early\",,,,,,,");
  EXPECT_EQ(lines[3], "\"far.bin\",,,NOT RECOVERED,\"the image file ended early\",,,,,,,");
  const RecoveryProgress p = progress_.snapshot();
  EXPECT_EQ(p.files_done, 3u);
}

TEST(CsvText, QuotesDoublesInnerQuotesAndDisarmsFormulas) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=1+1", "\"'=1+1\""},
      {"+x", "\"'+x\""},
      {"-x", "\"'-x\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"=\"x\"", "\"'=\"\"x\"\"\""},
      {"a=b", "\"a=b\""},
      {" =x", "\" =x\""},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(csv_text(text), cell) << text;
}

TEST_F(RecoveryTest, NamesWithCommasQuotesAndFormulasStayTwelveCellsWide) {
  FoundFile odd = found({"a,b", "say \"x\""}, "=HYPERLINK(\"http://x\",\"y\"),1.txt", {{0, 4}}, FileSource::Deleted);
  auto run = recover({odd, found({}, "-2+3.txt", {{~0ULL - 1, 4}})});
  ASSERT_TRUE(run) << run.error();
  const auto lines = report_lines(run->report_path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("\"Deleted files\\a,b\\say _x_\\=HYPERLINK(_http___x_,_y_),1.txt\",4,Deleted,Check,"
                                   "\"deleted, assumed stored in one run\",\"a,b\\say \"\"x\"\"\","
                                   "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\"),1.txt\",,0,"))
      << lines[1];
  EXPECT_EQ(lines[2], "\"'-2+3.txt\",,,NOT RECOVERED,\"the image file ended early\",,,,,,,");
  // An independent reader agrees on the shape: twelve cells per row.
  RELVANE_REQUIRE_PROGRAM("python3");
  auto shape = test::run_shell("python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1],encoding=\"utf-8-sig\",newline=\"\")));"
                               " print(\",\".join(str(len(x)) for x in r)); print(r[1][6])' " +
                               test::shell_quote(run->report_path.string()));
  EXPECT_EQ(shape.output, "12,12,12\n'=HYPERLINK(\"http://x\",\"y\"),1.txt\n") << shape.errors;
}

TEST_F(RecoveryTest, StopBeforeTheFirstFileSavesNothing) {
  stop_ = true;
  auto run = recover({found({}, "a.bin", {{0, 10}}), found({}, "b.bin", {{0, 10}})});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->stopped);
  EXPECT_EQ(run->files_saved, 0u);
  EXPECT_TRUE(run->failures.empty());
  EXPECT_FALSE(fs::exists(dest_ / "Existing files"));
  EXPECT_EQ(report_lines(run->report_path).size(), 1u);
}

TEST_F(RecoveryTest, StopDuringAFileDeletesItAndReturnsStopped) {
  stop_ = true;
  fs::create_directories(dest_);
  std::vector<std::byte> buffer(kRecoveryChunkBytes);
  FolderClaims folders(dest_, kLinuxPathLimits);
  const SaveOutcome outcome = save_found_file(*image_, found({"D"}, "big.bin", {{0, 2 * 1024 * 1024}}), dest_,
                                              folders, buffer, stop_, progress_);
  EXPECT_EQ(outcome.status, SaveStatus::Stopped);
  EXPECT_TRUE(fs::is_directory(dest_ / "Existing files" / "D"));
  EXPECT_TRUE(fs::is_empty(dest_ / "Existing files" / "D"));
  EXPECT_EQ(progress_.snapshot().bytes_done, 0u);
}

// The stop arrives while the second file is being copied: the first keeps its
// row, the second leaves nothing behind, the third is neither saved nor failed.
TEST(RecoveryStop, StopDuringTheSecondFileOfARun) {
  TempDir dir;
  const std::uint64_t big = 256ULL * 1024 * 1024;
  {
    std::vector<std::byte> head = pattern(4096);
    test::write_bytes(dir / "card.img", head);
    fs::resize_file(dir / "card.img", big);  // sparse: reads are quick
  }
  auto image = ImageReader::open(dir / "card.img", {});
  ASSERT_TRUE(image);
  std::vector<FoundFile> files = {found({}, "broken.bin", {{big, 1}}),
                                  found({}, "first.bin", {{0, 4096}}, FileSource::Existing),
                                  found({}, "second.bin", {{0, big}}, FileSource::Existing),
                                  found({}, "third.bin", {{0, 10}}, FileSource::Deleted)};
  std::vector<std::reference_wrapper<const FoundFile>> refs(files.begin(), files.end());
  std::atomic<bool> stop{false};
  SharedRecoveryProgress progress;
  std::thread watcher([&] {
    while (!stop) {
      const RecoveryProgress p = progress.snapshot();
      if (p.current_file == "second.bin" && p.bytes_done > 4096) stop = true;
    }
  });
  auto run = run_recovery(**image, refs, dir / "out", stop, progress);
  stop = true;
  watcher.join();
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->stopped);
  EXPECT_EQ(run->files_saved, 1u);
  ASSERT_EQ(run->failures.size(), 1u);
  EXPECT_EQ(run->failures[0].name, "broken.bin");
  EXPECT_TRUE(fs::exists(dir / "out" / "Existing files" / "first.bin"));
  EXPECT_FALSE(fs::exists(dir / "out" / "Existing files" / "second.bin"));
  EXPECT_FALSE(fs::exists(dir / "out" / "Deleted files"));
  EXPECT_EQ(progress.snapshot().files_done, 2u);
  const auto lines = report_lines(run->report_path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("\"Existing files\\first.bin\","));
  EXPECT_TRUE(lines[2].starts_with("\"broken.bin\",,,NOT RECOVERED,"));
}

TEST_F(RecoveryTest, ASecondRunInTheSameSecondFailsBeforeSavingAnything) {
  // Both stamps that "now" can have during the run are taken already.
  const FileTime now = platform::precise_system_time();
  fs::create_directories(dest_);
  for (FileTime t : std::array<FileTime, 2>{now, now + 10'000'000})
    test::write_text(dest_ / ("Relvane report " + compact_timestamp_text(t) + ".csv"), "earlier run");
  auto run = recover({found({}, "a.bin", {{0, 10}})});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("(os error "), std::string::npos) << run.error();
  EXPECT_FALSE(fs::exists(dest_ / "Existing files"));
}

TEST_F(RecoveryTest, WorkerWrapsRunErrorsAndReturnsSummaries) {
  auto files = std::make_shared<const std::vector<FoundFile>>(
      std::vector<FoundFile>{found({}, "a.bin", {{0, 10}}), found({}, "b.bin", {{10, 10}})});
  {
    RecoveryWorker worker = start_recovery_worker(image_, files, {1}, dest_);
    const RecoveryResult result = worker.take_result();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->files_saved, 1u);
    EXPECT_TRUE(fs::exists(dest_ / "Existing files" / "b.bin"));
    EXPECT_FALSE(fs::exists(dest_ / "Existing files" / "a.bin"));
    EXPECT_EQ(worker.progress()->snapshot().files_total, 1u);
  }
  test::write_text(dir_ / "plain", "a file where a folder should be");
  RecoveryWorker worker = start_recovery_worker(image_, files, {0, 1}, dir_ / "plain" / "out");
  while (!worker.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const RecoveryResult result = worker.take_result();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not save files: ")) << result.error();
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
}

}  // namespace
}  // namespace relvane

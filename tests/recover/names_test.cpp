// Saved names and folders: candidates cut to the platform's limits, folders
// of the card claimed like file names, and deep or long-named trees saved
// whole, against small images and the hostile images of the shared corpus.
#include "recover/names.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "platform/file.h"
#include "recover/recovery.h"
#include "scan/scan_job.h"
#include "support/test_support.h"
#include "util/text.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string kCjk = "\xe6\x97\xa5";         // 3 bytes, 1 UTF-16 unit
const std::string kEmoji = "\xf0\x9f\x98\x80";   // 4 bytes, 2 UTF-16 units

TEST(CandidateName, FitsTheLimitOnACharacterBoundary) {
  struct Case {
    std::string n;
    int k;
    std::size_t max;
    TextUnit unit;
    std::string expected;
  };
  const auto bytes = TextUnit::Utf8Byte;
  const auto utf16 = TextUnit::Utf16;
  const std::vector<Case> cases = {
      {"IMG_0001.JPG", 1, 255, bytes, "IMG_0001.JPG"},
      {"IMG_0001.JPG", 2, 255, bytes, "IMG_0001 (2).JPG"},
      {"README", 3, 255, bytes, "README (3)"},
      {".hidden", 2, 255, bytes, ".hidden (2)"},
      {"archive.tar.gz", 2, 255, bytes, "archive.tar (2).gz"},
      // 180 CJK characters are 540 bytes: cut to 85 characters plus the extension.
      {repeat(kCjk, 176) + ".jpg", 1, 255, bytes, repeat(kCjk, 83) + ".jpg"},
      {repeat(kCjk, 176) + ".jpg", 12, 255, bytes, repeat(kCjk, 82) + " (12).jpg"},
      // Windows counts UTF-16 units: the same name fits whole.
      {repeat(kCjk, 176) + ".jpg", 1, 255, utf16, repeat(kCjk, 176) + ".jpg"},
      // Emoji take two units each on Windows; a cut never splits one.
      {repeat(kEmoji, 180), 1, 255, utf16, repeat(kEmoji, 127)},
      {repeat(kEmoji, 180), 1, 255, bytes, repeat(kEmoji, 63)},
      {"a" + repeat(kEmoji, 100), 1, 255, bytes, "a" + repeat(kEmoji, 63)},
      // An extension longer than a quarter of the room goes with the cut.
      {repeat("s", 100) + "." + repeat("e", 70), 1, 100, bytes, repeat("s", 100)},
      {repeat("s", 100) + "." + repeat("e", 20), 2, 100, bytes, repeat("s", 75) + " (2)." + repeat("e", 20)},
      // A cut that would end the name in dots or spaces drops them, or gives "_".
      {repeat("a", 10) + " . " + repeat("b", 300), 1, 13, bytes, repeat("a", 10)},
      {repeat(".", 20) + repeat("x", 300), 1, 16, bytes, "_"},
      {repeat(".", 20) + repeat("x", 300), 2, 16, bytes, repeat(".", 12) + " (2)"},
  };
  for (const Case& c : cases) {
    const std::string name = candidate_name(c.n, c.k, c.max, c.unit);
    EXPECT_EQ(name, c.expected) << c.n << " k=" << c.k;
    EXPECT_LE(text_length(name, c.unit), c.max) << name;
    EXPECT_TRUE(is_valid_utf8(name)) << name;
  }
}

FoundFile found(std::vector<std::string> folder, std::string name, std::uint64_t offset, std::uint64_t length,
                FileSource source = FileSource::Deleted) {
  FoundFile file;
  file.folder = std::move(folder);
  file.name = std::move(name);
  file.extents = {{offset, length}};
  file.size = length;
  file.source = source;
  return file;
}

// Where each file of a run was saved, by its report row's original name.
struct Saved {
  std::string recovered;  // "Recovered file", with backslashes
  std::string folder;     // "Original folder"
  std::string name;       // "Original name"
};

// The report's rows after the header, read as RFC 4180 text: quoted cells
// may hold commas, doubled quotes and line ends.
std::vector<Saved> saved_rows(const fs::path& report) {
  std::string text = test::read_text(report);
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 3; i < text.size(); ++i) {  // after the byte-order mark
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        cell += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',' || c == '\n') {
      rows.back().push_back(std::move(cell));
      cell.clear();
      if (c == '\n') rows.emplace_back();
    } else {
      cell += c;
    }
  }
  rows.pop_back();  // after the last line end
  std::vector<Saved> out;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].size(), 12u);
    if (rows[r].size() == 12) out.push_back({rows[r][0], rows[r][5], rows[r][6]});
  }
  return out;
}

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::byte> bytes(64 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7 + i / 256);
    test::write_bytes(dir_ / "card.img", bytes);
    image_ = *ImageReader::open(dir_ / "card.img", {});
  }

  Result<RecoverySummary> recover(const std::vector<FoundFile>& files) {
    std::vector<std::reference_wrapper<const FoundFile>> refs(files.begin(), files.end());
    std::atomic<bool> stop{false};
    SharedRecoveryProgress progress;
    return run_recovery(*image_, refs, dest(), stop, progress);
  }

  fs::path dest() const { return dir_ / "out"; }

  TempDir dir_;
  std::shared_ptr<const ImageReader> image_;
};

// Each case is one run; every file must be saved, in the expected place.
TEST_F(NamesTest, CardFoldersClaimTheirOwnSavedFolders) {
  struct Case {
    const char* what;
    std::vector<FoundFile> files;
    std::vector<std::string> expected;  // "Recovered file" of each, in order
  };
  const std::vector<Case> cases = {
      {"a deleted file, then a deleted folder of the same sanitised name",
       {found({}, "photos.", 0, 10), found({"photos"}, "a.jpg", 10, 10), found({"photos"}, "b.jpg", 20, 10)},
       {"Deleted files\\photos", "Deleted files\\photos (2)\\a.jpg", "Deleted files\\photos (2)\\b.jpg"}},
      {"the folder first, then the file",
       {found({"photos"}, "a.jpg", 10, 10), found({}, "photos.", 0, 10), found({"photos"}, "b.jpg", 20, 10)},
       {"Deleted files\\photos\\a.jpg", "Deleted files\\photos (2)", "Deleted files\\photos\\b.jpg"}},
      {"two card folders that sanitise alike keep their files apart",
       {found({"a:b"}, "x.txt", 0, 5), found({"a?b"}, "x.txt", 5, 5), found({"a:b"}, "y.txt", 10, 5)},
       {"Deleted files\\a_b\\x.txt", "Deleted files\\a_b (2)\\x.txt", "Deleted files\\a_b\\y.txt"}},
      {"names that differ only in case get separate folders",
       {found({"DCIM"}, "1.jpg", 0, 5), found({"dcim"}, "1.jpg", 5, 5)},
       {"Deleted files\\DCIM\\1.jpg", "Deleted files\\dcim (2)\\1.jpg"}},
      {"nested folders of the same name below different parents",
       {found({"a", "b"}, "f", 0, 5), found({"b"}, "f", 5, 5), found({"a", "b."}, "g", 10, 5)},
       {"Deleted files\\a\\b\\f", "Deleted files\\b\\f", "Deleted files\\a\\b (2)\\g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest());
    auto run = recover(c.files);
    ASSERT_TRUE(run) << run.error();
    for (const RecoveryFailure& f : run->failures) ADD_FAILURE() << f.name << ": " << f.error;
    const std::vector<Saved> rows = saved_rows(run->report_path);
    ASSERT_EQ(rows.size(), c.expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].recovered, c.expected[i]);
  }
}

TEST_F(NamesTest, ASecondRunUsesTheSameFoldersAndSuffixesTheFiles) {
  const std::vector<FoundFile> files = {found({"DCIM"}, "a.jpg", 0, 5), found({"DCIM"}, "b.jpg", 5, 5)};
  ASSERT_TRUE(recover(files));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new report name
  auto again = recover(files);
  ASSERT_TRUE(again) << again.error();
  const std::vector<Saved> rows = saved_rows(again->report_path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].recovered, "Deleted files\\DCIM\\a (2).jpg");
  EXPECT_EQ(rows[1].recovered, "Deleted files\\DCIM\\b (2).jpg");
}

constexpr const char* kWineLimits =
    "Wine keeps files in Linux folders (names of 255 bytes, paths of 4,095), shorter than the Windows limits this "
    "test fills";

std::size_t longest_component(const fs::path& path) {
  std::size_t most = 0;
  for (const fs::path& part : path) most = std::max(most, part.native().size());
  return most;
}

// Long CJK names and a deep tree of long names: every file is saved within
// Linux's limits, under a unique name, and the report keeps the originals.
TEST_F(NamesTest, LongNamesAndDeepTreesFitThePlatformLimits) {
  if (test::under_wine()) GTEST_SKIP() << kWineLimits;
  const std::string long_cjk = repeat(kCjk, 180);
  std::vector<std::string> deep;
  for (int level = 0; level < 60; ++level) deep.push_back(fmt::format("{:03}", level) + repeat("d", 117));
  std::vector<FoundFile> files = {
      found({}, long_cjk + "1.jpg", 0, 10),
      found({}, long_cjk + "2.jpg", 10, 10),  // the same once cut
      found({long_cjk}, long_cjk, 20, 10),
      found(deep, repeat("f", 200) + ".txt", 30, 10),
      found(deep, repeat("f", 200) + ".txt", 40, 10),
      found(std::vector<std::string>(deep.begin(), deep.begin() + 30), "mid.txt", 50, 10),
  };
  // One file in the deepest folder of every level.
  for (std::size_t level = 1; level <= deep.size(); level += 7)
    files.push_back(found(std::vector<std::string>(deep.begin(), deep.begin() + static_cast<std::ptrdiff_t>(level)),
                          "level.txt", 60 + level, 10));
  auto run = recover(files);
  ASSERT_TRUE(run) << run.error();
  for (const RecoveryFailure& f : run->failures) ADD_FAILURE() << f.name << ": " << f.error;
  EXPECT_EQ(run->files_saved, files.size());

  const std::vector<Saved> rows = saved_rows(run->report_path);
  ASSERT_EQ(rows.size(), files.size());
  std::set<std::string> places;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string relative = rows[i].recovered;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path saved = fs::absolute(dest() / relative);
    EXPECT_TRUE(fs::is_regular_file(saved)) << relative;
    EXPECT_LE(saved.native().size(), 4095u);
    EXPECT_LE(longest_component(saved), 255u);
    EXPECT_TRUE(is_valid_utf8(platform::path_to_utf8(saved)));
    EXPECT_TRUE(places.insert(relative).second) << "two files in one place: " << relative;
    std::string original_folder;
    for (const std::string& part : files[i].folder) original_folder += (original_folder.empty() ? "" : "\\") + part;
    EXPECT_EQ(rows[i].folder, original_folder);
    EXPECT_EQ(rows[i].name, files[i].name);
  }
  // The deep tree keeps more than half of its levels.
  const std::string deepest = rows[3].recovered;
  EXPECT_GT(std::count(deepest.begin(), deepest.end(), '\\'), 30) << deepest;
}

// The hostile images of the shared corpus, scanned and recovered whole.
class HostileImageRecovery : public ::testing::TestWithParam<const char*> {};

TEST_P(HostileImageRecovery, EveryListedFileIsSavedWithItsBytes) {
  const fs::path packed = test::corpus_dir().empty() ? fs::path() : test::corpus_dir() / "hostile" / GetParam();
  if (packed.empty() || !fs::exists(packed)) GTEST_SKIP() << "the shared corpus is absent";
  RELVANE_REQUIRE_PROGRAM("xz");
  if (test::under_wine() && std::string_view(GetParam()) != "deleted_collision.img.xz") GTEST_SKIP() << kWineLimits;
  TempDir dir;
  const fs::path image_path = dir / "card.img";
  ASSERT_EQ(test::run_shell("xz -dc " + test::shell_quote(packed.string()) + " > " +
                            test::shell_quote(image_path.string())).exit_status, 0);
  auto image = ImageReader::open(image_path, {});
  ASSERT_TRUE(image) << image.error().text();
  const ScanResult scan = run_scan(*image, false, std::make_shared<StopFlag>(false), std::make_shared<ScanProgress>());
  ASSERT_FALSE(scan.files.empty());

  std::vector<std::reference_wrapper<const FoundFile>> refs(scan.files.begin(), scan.files.end());
  std::atomic<bool> stop{false};
  SharedRecoveryProgress progress;
  auto run = run_recovery(**image, refs, dir / "out", stop, progress);
  ASSERT_TRUE(run) << run.error();
  for (const RecoveryFailure& f : run->failures) ADD_FAILURE() << f.name << ": " << f.error;
  EXPECT_EQ(run->files_saved, scan.files.size());

  const std::vector<Saved> rows = saved_rows(run->report_path);
  ASSERT_EQ(rows.size(), scan.files.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string relative = rows[i].recovered;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path saved = dir / "out" / platform::path_from_utf8(relative);
    ASSERT_TRUE(fs::is_regular_file(saved)) << relative;
    EXPECT_LE(fs::absolute(saved).native().size(), 4095u);
    EXPECT_EQ(fs::file_size(saved), scan.files[i].size) << relative;
    // A name that looks like a formula has a quote mark in front.
    const std::string name = to_valid_utf8(scan.files[i].name);
    EXPECT_TRUE(rows[i].name == name || rows[i].name == "'" + name) << rows[i].name;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileImageRecovery,
                         ::testing::Values("deleted_collision.img.xz", "names.img.xz", "deep60_long.img.xz"),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace relvane

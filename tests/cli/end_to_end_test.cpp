// relvane-cli as a user runs it, from a failing card to recovered files: a
// FAT32 card made by mkfs.fat and mtools holding files made by ImageMagick,
// ffmpeg and zip, some deleted; imaged through the simulated card with bad
// sectors inside one photo; scanned and recovered; the copies compared with
// the originals by SHA-256 and the report read by Python's csv module.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using test::run_cli;
using test::run_shell;
using test::shell_quote;

// Checks a whole image and recover run against files whose exact bytes are known. The suite's
// fixture builds one card and one rescue session, and the tests then run relvane-cli on that
// session, saving under names of their own in the shared work folder. The first test follows
// originals() through the report row by row; the others cover the filters and the exit statuses.
// The card size matters too: with one 512-byte sector per cluster, 48 MiB gives over 90,000
// clusters, above the 65,525 that FAT32 needs.
constexpr std::uint64_t kCardBytes = 48ULL * 1024 * 1024;

// Ties a source file to its place on the card. The local copy stays in the work folder, so its
// checksum can still be taken after the copy on the card has been deleted or partly lost.
struct Original {
  std::string local;   // file name in the work folder
  std::string folder;  // on the card, backslash-joined as in the report
  std::string name;    // on the card
  bool deleted = false;
};

const std::vector<Original>& originals() {
  static const std::vector<Original> files = {
      {"photo1.jpg", "DCIM\\100TEST", "IMG_0001.JPG", false},
      {"photo2.jpg", "DCIM\\100TEST", "IMG_0002.JPG", false},
      {"clip.mp4", "", "clip.mp4", false},
      {"notes.txt", "", "Notes, part 1.txt", false},
      {"chart.png", "", "chart.png", true},
      {"docs.zip", "", "docs.zip", true},
  };
  return files;
}

// The photo whose sectors the simulated card cannot read.
constexpr const char* kDamagedName = "IMG_0001.JPG";

// sha256sum prints 64 hex digits before the file name, and the cut keeps just those. With no
// output the result is an empty string, not an exception.
std::string sha256_of(const fs::path& path) {
  return run_shell("sha256sum " + shell_quote(path.string())).output.substr(0, 64);
}

// Pads to at least eight uppercase digits, so 1024 becomes 0x00000400; larger values simply grow
// wider.
std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

// The report's rows as Python's csv module reads them.
std::vector<std::vector<std::string>> read_report(const fs::path& report) {
  // The utf-8-sig codec drops a leading byte order mark, which would otherwise stick to the first
  // header cell. Cells are joined with the unit separator 0x1F because a comma can be part of a
  // cell, as in "Notes, part 1.txt".
  const std::string script =
      "import csv,sys\n"
      "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
      "    for row in csv.reader(f):\n"
      "        print('\\x1f'.join(row))\n";
  auto r = run_shell("python3 -c " + shell_quote(script) + " " + shell_quote(report.string()));
  EXPECT_EQ(r.exit_status, 0) << r.errors;
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < r.output.size()) {
    const std::size_t end = r.output.find('\n', start);
    // Without a closing newline, end is npos and the huge count is clipped to the rest of the
    // text; the check below then ends the loop.
    const std::string line = r.output.substr(start, end - start);
    std::vector<std::string> cells;
    std::size_t from = 0;
    for (;;) {
      const std::size_t sep = line.find('\x1f', from);
      // Empty cells are kept, since the Notes column may be blank and later columns are read by
      // index: a, 0x1F, 0x1F, b gives three cells, the middle one empty.
      cells.push_back(line.substr(from, sep - from));
      if (sep == std::string::npos) break;
      from = sep + 1;
    }
    rows.push_back(cells);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

// The report joins folders with backslashes, which are ordinary characters in a Linux file name,
// so they must become slashes before the path can be opened.
fs::path saved_path(const fs::path& destination, std::string relative) {
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return destination / relative;
}

// One card, made and imaged once for the whole suite.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* program : {"mkfs.fat", "mcopy", "mdel", "convert", "ffmpeg", "zip", "python3", "sha256sum"})
      if (!test::have_program(program)) {
        // Returning here leaves session_ empty as well; SetUp looks at missing_ first to tell a
        // skip from a failure.
        missing_ = program;
        return;
      }
    dir_ = new test::TempDir();
    const std::string d = shell_quote(dir_->path().string());
    // The deletions come last: a later copy could reuse the freed clusters, and the deleted files
    // could then not come back byte for byte. The && chain stops at the first failing tool, so its
    // status reaches the assertion below.
    auto made = run_shell(
        "cd " + d + " && export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 && set -e && "
        "convert -size 480x360 plasma:fractal -quality 90 photo1.jpg && "
        "convert -size 640x480 gradient:navy-gold -quality 85 photo2.jpg && "
        "convert -size 300x200 gradient:red-blue chart.png && "
        "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=320x240:rate=10 -pix_fmt yuv420p clip.mp4 && "
        "seq 1 4000 | sed 's/^/line /' > notes.txt && "
        "zip -q -X docs.zip notes.txt chart.png && "
        "mkfs.fat -F 32 -s 1 -n RELVANE -C card.img " + std::to_string(kCardBytes / 1024) + " >/dev/null && "
        "mmd -i card.img ::/DCIM ::/DCIM/100TEST && "
        "mcopy -i card.img photo1.jpg ::/DCIM/100TEST/IMG_0001.JPG && "
        "mcopy -i card.img photo2.jpg ::/DCIM/100TEST/IMG_0002.JPG && "
        "mcopy -i card.img chart.png clip.mp4 docs.zip ::/ && "
        "mcopy -i card.img notes.txt '::/Notes, part 1.txt' && "
        "mdel -i card.img ::/chart.png ::/docs.zip");
    ASSERT_EQ(made.exit_status, 0) << made.errors;

    // Two bad sectors inside the first photo, wherever mtools put it.
    const auto card = test::read_bytes(dir_->path() / "card.img");
    const auto photo = test::read_bytes(dir_->path() / "photo1.jpg");
    // The bad range covers bytes 4096 to 5119 of the photo, so the photo must reach well past it.
    ASSERT_GT(photo.size(), 8192u);
    const auto at = std::search(card.begin(), card.end(), photo.begin(), photo.begin() + 4096);
    ASSERT_NE(at, card.end());
    // Skipping the 4096 matched bytes leaves the start of the JPEG readable. A photo found at
    // 0x00100000 gives bad = 0x00101000. The check below makes sure the range covers two whole
    // sectors, not parts of three.
    const std::uint64_t bad = static_cast<std::uint64_t>(at - card.begin()) + 4096;
    ASSERT_EQ(bad % 512, 0u);
    // After the status line come three blocks that must cover the card without gaps: good, 1024
    // bad bytes, good. For bad = 0x00101000 the last block starts at 0x00101400 and is 0x02EFEC00
    // long, ending at 48 MiB.
    test::write_text(dir_->path() / "faults.map",
                     "# Mapfile. Created by hand\n"
                     "0x00000000     ?               1\n"
                     "0x00000000  " + hex(bad) + "  +\n" + hex(bad) + "  0x00000400  -\n" + hex(bad + 1024) + "  " +
                         hex(kCardBytes - bad - 1024) + "  +\n");

    auto imaged = run_cli({"image", "--simulate", (dir_->path() / "card.img").string(), "--faults",
                           (dir_->path() / "faults.map").string(), "--into", (dir_->path() / "rescues").string()});
    ASSERT_EQ(imaged.exit_status, 0) << imaged.output << imaged.errors;
    // The first line printed is the rescue folder. session_ is set only once imaging has
    // succeeded, so an earlier failed assertion leaves it empty for SetUp to notice.
    session_ = fs::path(imaged.output.substr(0, imaged.output.find('\n'))) / "card.relvane.json";
    ASSERT_TRUE(fs::exists(session_)) << imaged.output;
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A fatal assertion in SetUpTestSuite only leaves that function, so the state it left behind is
  // checked again before each test.
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_ << " is not installed";
    ASSERT_FALSE(session_.empty()) << "the card could not be made and imaged";
  }

  // Looks at the top level of the destination only. A count other than one fails the test without
  // stopping it, and an empty path is returned when there is no report, as front() on an empty
  // vector is undefined.
  static fs::path only_report(const fs::path& destination) {
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(destination))
      if (entry.path().filename().string().starts_with("Relvane report ")) reports.push_back(entry.path());
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? fs::path() : reports.front();
  }

  // Static because the suite shares them between tests. TempDir is held by pointer so that it can
  // be created in SetUpTestSuite and destroyed in TearDownTestSuite; the pointer stays null when a
  // program is missing.
  static inline test::TempDir* dir_ = nullptr;
  static inline fs::path session_;
  static inline std::string missing_;
};

TEST_F(EndToEnd, RecoversEveryFileAndMarksTheDamagedPhotoPoor) {
  const fs::path out = dir_->path() / "recovered";
  auto run = run_cli({"recover", session_.string(), "--to", out.string()});
  ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("Files saved\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" saved to " + out.string() + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Open the files and check them before you reuse or format the card."), std::string::npos);

  const fs::path report = only_report(out);
  EXPECT_NE(run.output.find("Report: " + report.string()), std::string::npos) << run.output;
  const auto rows = read_report(report);
  // At least the header and the six originals, seven rows; the scan may list more finds than
  // these.
  ASSERT_GE(rows.size(), 1u + originals().size());
  // Pins the column order that the numeric indexes below depend on, such as 3 for Condition and 9
  // for SHA-256.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Recovered file", "Bytes", "Found as", "Condition", "Notes",
                                               "Original folder", "Original name", "Modified (UTC)",
                                               "Offset in image", "SHA-256", "Verified", "Taken"}));
  // Fatal, because the checks below index up to column 10 without looking at the row's length.
  for (const auto& row : rows) ASSERT_EQ(row.size(), 12u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_NE(rows[i][3], "NOT RECOVERED") << rows[i][0];
    EXPECT_EQ(sha256_of(saved_path(out, rows[i][0])), rows[i][9]) << "the report's checksum is of the saved bytes";
  }

  for (const Original& original : originals()) {
    const std::string want = sha256_of(dir_->path() / original.local);
    SCOPED_TRACE(original.name);
    // The search runs by checksum, so a hit already proves that the contents are complete.
    if (original.deleted) {
      // Deleted entries lose part of their name on FAT; their bytes identify them.
      const auto row = std::find_if(rows.begin() + 1, rows.end(),
                                    [&](const auto& r) { return r[2] == "Deleted" && r[9] == want; });
      EXPECT_NE(row, rows.end()) << "deleted " << original.local << " did not come back byte for byte";
      // The expectation above does not stop the test, so the end iterator must not be dereferenced
      // here.
      if (row != rows.end()) {
        // Deleted files are rated Check even when their bytes match.
        EXPECT_EQ((*row)[3], "Check");
        EXPECT_EQ((*row)[10], "verified") << "an intact deleted PNG and ZIP decode whole";
      }
      continue;
    }
    const auto row = std::find_if(rows.begin() + 1, rows.end(), [&](const auto& r) {
      return r[2] == "Existing" && r[6] == original.name && r[5] == original.folder;
    });
    ASSERT_NE(row, rows.end());
    // Files in the card's root get no folder part: "Existing files\clip.mp4", against "Existing
    // files\DCIM\100TEST\IMG_0001.JPG".
    EXPECT_EQ((*row)[0], "Existing files\\" + (original.folder.empty() ? "" : original.folder + "\\") + original.name);
    // Holds for the damaged photo too: unreadable sectors are filled with zeros, not left out, so
    // the length stays the same.
    EXPECT_EQ((*row)[1], std::to_string(fs::file_size(dir_->path() / original.local)));
    // The time depends on when the card was made, so only the length of the format, 20 characters,
    // is compared.
    EXPECT_EQ((*row)[7].size(), std::string("2024-03-05T07:08:09Z").size());
    if (original.name == kDamagedName) {
      EXPECT_EQ((*row)[3], "Poor");
      EXPECT_NE((*row)[4].find("includes unreadable areas of the card"), std::string::npos) << (*row)[4];
      EXPECT_NE((*row)[9], want) << "the unreadable sectors read as zeros";
      EXPECT_TRUE((*row)[10].starts_with("damaged: the photo's data is corrupt")) << (*row)[10];
    } else {
      EXPECT_EQ((*row)[3], "Good");
      EXPECT_EQ((*row)[4], "");
      EXPECT_EQ((*row)[9], want);
      // Only the photos must be verified here; for the video and the text file it is enough that
      // they are not called damaged.
      if (original.name.ends_with(".JPG")) {
        EXPECT_EQ((*row)[10], "verified");
      } else {
        EXPECT_FALSE((*row)[10].starts_with("damaged")) << (*row)[10];
      }
    }
  }
}

TEST_F(EndToEnd, FiltersTickOnlyTheMatchingFiles) {
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> saved;  // relative to the destination
  };
  // The damaged photo is saved by the first case and dropped by --hide-poor in the second. That
  // second search also has to ignore the outer spaces and letter case to match DCIM\100TEST. Each
  // saved list must be in sorted order.
  const std::vector<Case> cases = {
      {{"--type", "photos", "--source", "existing"},
       {"Existing files/DCIM/100TEST/IMG_0001.JPG", "Existing files/DCIM/100TEST/IMG_0002.JPG"}},
      {{"--search", "  DCIM\\100t ", "--hide-poor"}, {"Existing files/DCIM/100TEST/IMG_0002.JPG"}},
      {{"--type", "video"}, {"Existing files/clip.mp4"}},
      {{"--search", "notes,"}, {"Existing files/Notes, part 1.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh folder per case, filtered0 to filtered3, keeps one case's files out of the next
    // one's listing.
    const fs::path out = dir_->path() / ("filtered" + std::to_string(n++));
    std::vector<std::string> args = {"recover", session_.string(), "--to", out.string()};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    auto run = run_cli(args);
    ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
    std::vector<std::string> saved;
    for (const auto& entry : fs::recursive_directory_iterator(out))
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("Relvane report "))
        saved.push_back(fs::relative(entry.path(), out).string());
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, c.saved) << c.filters.front();
  }
}

TEST_F(EndToEnd, NothingToRecoverSaysSoAndExitsWithOne) {
  auto none = run_cli({"recover", session_.string(), "--to", (dir_->path() / "none").string(), "--search", "no such"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_NE(none.output.find("No files pass the filters, so there is nothing to recover."), std::string::npos)
      << none.output << none.errors;
  // A run that saves nothing must not leave an empty destination folder behind.
  EXPECT_FALSE(fs::exists(dir_->path() / "none"));
}

TEST_F(EndToEnd, ErrorsThatEndTheRunExitWithTwo) {
  // A plain file stands where the destination needs a parent folder, so "a file/out" cannot be
  // created.
  test::write_text(dir_->path() / "a file", "in the way");
  auto blocked = run_cli({"recover", session_.string(), "--to", (dir_->path() / "a file" / "out").string()});
  EXPECT_EQ(blocked.exit_status, 2);
  // Found before anything is saved.
  EXPECT_NE(blocked.errors.find((dir_->path() / "a file").string() + " is a file, not a folder."), std::string::npos)
      << blocked.output << blocked.errors;

  auto missing = run_cli({"recover", (dir_->path() / "no such image.img").string(), "--to", (dir_->path() / "x").string()});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_FALSE(missing.errors.empty());
}

}  // namespace
}  // namespace relvane

// "Export list…": the found files written as CSV (the report's columns) and
// JSON before anything is saved, with the verdicts and conditions the window
// shows, from the button through the chooser to the files on disk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/list_export.h"
#include "app/pages.h"
#include "app_harness.h"
#include "recover/recovery.h"
#include "support/test_support.h"

namespace relvane::app {
namespace {

using test::FakeComputer;
using test::Gui;

FoundFile whole_file(std::string name, std::uint64_t size, std::uint64_t offset) {
  FoundFile f;
  f.name = std::move(name);
  f.size = size;
  f.extents = {{offset, size}};
  return f;
}

// Three files: a plain one with a date taken, one whose name a spreadsheet
// would run as a formula, with commas and quotes, and one the verifier found
// damaged (laid out well, so the scan alone calls it Good).
struct Exported {
  Exported() {
    state = gui.start(computer);
    state.image_reader = ImageReader::from_bytes({});
    auto result = std::make_shared<ScanResult>();
    result->files.push_back(whole_file("IMG_0001.JPG", 1000, 4096));
    result->files.back().taken = kUnixEpochAsFileTime + 1'709'622'489ULL * 10'000'000ULL;  // 2024-03-05 07:08:09
    result->files.push_back(whole_file("=cmd,\"x\".jpg", 2000, 8192));
    result->files.push_back(whole_file("IMG_0003.JPG", 3000, 16384));
    state.scan_result = result;
    state.ticks.assign(result->files.size(), false);
    state.verdicts.assign(result->files.size(), Verdict{});
    state.verdicts[2] = Verdict{VerifyOutcome::Damaged, "the photo's data breaks off at 63 %"};
    state.verdicts[0] = Verdict{VerifyOutcome::Verified, ""};
    state.rows_stale = true;
    state.step = Step::Recover;
  }
  FakeComputer computer;
  Gui gui;
  AppState state;
  relvane::test::TempDir dir;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(ListExport, WritesTheReportsColumnsAndTheJsonWithTheShownVerdictsAndConditions) {
  Exported e;
  auto written = write_found_list(shown_list(e.state), e.dir.path());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, e.dir / kExportCsvName);

  const std::vector<std::string> csv = lines_of(relvane::test::read_text(e.dir / kExportCsvName));
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0], "\xEF\xBB\xBF" + std::string(kReportHeader));
  EXPECT_EQ(csv[1],
            ",1000,Existing,Good,\"\",\"\",\"IMG_0001.JPG\",,4096,,\"verified\",2024-03-05 07:08:09");
  // One inert cell: quotes doubled, a quote mark in front of the "=".
  EXPECT_NE(csv[2].find(",\"'=cmd,\"\"x\"\".jpg\","), std::string::npos) << csv[2];
  // The verifier's damage makes a well laid-out file Poor, as the list shows it.
  EXPECT_NE(csv[3].find(",Poor,"), std::string::npos) << csv[3];
  EXPECT_NE(csv[3].find("damaged: the photo's data breaks off at 63 %"), std::string::npos) << csv[3];

  const auto json = nlohmann::json::parse(relvane::test::read_text(e.dir / kExportJsonName));
  ASSERT_EQ(json["files"].size(), 3u);
  EXPECT_EQ(json["files"][0]["taken"], "2024-03-05 07:08:09");
  EXPECT_EQ(json["files"][0]["verified"], "verified");
  EXPECT_EQ(json["files"][1]["name"], "=cmd,\"x\".jpg");
  EXPECT_TRUE(json["files"][1]["taken"].is_null());
  EXPECT_EQ(json["files"][2]["condition"], "Poor");
  EXPECT_EQ(json["files"][2]["extents"][0][0], 16384);
}

TEST(ListExport, TheButtonAsksForAFolderAndWritesInTheBackground) {
  Exported e;
  e.computer.folder_answer = e.dir.path();
  e.gui.frame(e.state);
  e.gui.click(e.state, "Export list…");
  for (int i = 0; i < 300 && !e.state.export_message; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.gui.frame(e.state);
  }
  ASSERT_TRUE(e.state.export_message);
  EXPECT_TRUE(e.state.export_message->written) << e.state.export_message->text;
  EXPECT_TRUE(std::filesystem::exists(e.dir / kExportCsvName));
  EXPECT_TRUE(std::filesystem::exists(e.dir / kExportJsonName));
  EXPECT_EQ(e.state.recover_folder, std::nullopt);  // the save folder is another choice
}

TEST(ListExport, AFolderThatCannotBeWrittenIsASentenceNotAFile) {
  Exported e;
  auto written = write_found_list(shown_list(e.state), e.dir / "missing" / "folder");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("Could not write"), std::string::npos) << written.error();
}

}  // namespace
}  // namespace relvane::app

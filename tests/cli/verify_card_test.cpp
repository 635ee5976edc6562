// Verification as a user meets it: a FAT32 card made by mkfs.fat and mtools
// where a deleted photo's clusters were taken again by a newer file, beside
// a deleted photo left intact and a live one. The recovery report's last
// column and `scan --verify` say which photos decode whole.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::run_cli;
using test::run_shell;
using test::shell_quote;

class VerifyCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* program : {"mkfs.fat", "mcopy", "mdel", "mdir", "convert", "python3"})
      if (!test::have_program(program)) {
        missing_ = program;
        return;
      }
    dir_ = new test::TempDir();
    // DCIM/B.JPG is deleted; the card is full but for its clusters, so the
    // next files land in them: S.BIN in its first cluster (deleted again, so
    // the photo's start looks free) and NEW.BIN in the ones after. Its folder
    // entry stays, as the new entries go to the root folder.
    auto made = run_shell(
        "cd " + shell_quote(dir_->path().string()) + " && export MTOOLS_SKIP_CHECK=1 LC_ALL=C && set -e && "
        "convert -seed 1 -size 800x600 plasma: -quality 90 a.jpg && "
        "convert -seed 2 -size 800x600 plasma: -quality 90 b.jpg && "
        "convert -seed 3 -size 640x480 plasma: -quality 85 c.jpg && "
        "head -c 512 /dev/urandom > s.bin && head -c 60000 /dev/urandom > new.bin && "
        "mkfs.fat -F 32 -s 1 -n VERIFY -C card.img 40960 >/dev/null && "
        "mcopy -i card.img a.jpg ::/A.JPG && mcopy -i card.img c.jpg ::/C.JPG && mmd -i card.img ::/DCIM && mcopy -i card.img b.jpg ::/DCIM/B.JPG && "
        "free=$(mdir -i card.img ::/ | awk '/bytes free/ { gsub(/[^0-9]/, \"\"); print }') && "
        "head -c \"$free\" /dev/zero > fill.bin && mcopy -i card.img fill.bin ::/FILL.BIN && "
        "mdel -i card.img ::/DCIM/B.JPG && mcopy -i card.img s.bin ::/S.BIN && mcopy -i card.img new.bin ::/NEW.BIN && "
        "mdel -i card.img ::/S.BIN ::/A.JPG");
    ASSERT_EQ(made.exit_status, 0) << made.errors;
    card_ = dir_->path() / "card.img";
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_ << " is not installed";
    ASSERT_FALSE(card_.empty()) << "the card could not be made";
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline fs::path card_;
  static inline std::string missing_;
};

std::vector<std::vector<std::string>> read_csv(const fs::path& report) {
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
    const std::string line = r.output.substr(start, end - start);
    std::vector<std::string> cells;
    for (std::size_t from = 0;;) {
      const std::size_t sep = line.find('\x1f', from);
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

TEST_F(VerifyCard, TheReportSaysWhichPhotosDecodeWhole) {
  const fs::path out = dir_->path() / "recovered";
  auto run = run_cli({"recover", card_.string(), "--to", out.string()});
  ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
  fs::path report;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().filename().string().starts_with("Relvane report ")) report = entry.path();
  const auto rows = read_csv(report);
  ASSERT_GE(rows.size(), 2u);
  ASSERT_EQ(rows[0][10], "Verified");
  ASSERT_EQ(rows[0].back(), "Taken");
  auto row_of = [&](const std::string& suffix, const std::string& source) -> const std::vector<std::string>* {
    for (std::size_t i = 1; i < rows.size(); ++i)
      if (rows[i].size() == 12 && rows[i][2] == source && rows[i][6].ends_with(suffix)) return &rows[i];
    return nullptr;
  };
  // FAT keeps a deleted entry's name but its first character; the folders
  // tell the two photos apart.
  const std::vector<std::string>* reused = nullptr;
  const std::vector<std::string>* intact = nullptr;
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].size() == 12 && rows[i][2] == "Deleted" && rows[i][6].ends_with("JPG"))
      (rows[i][5] == "DCIM" ? reused : intact) = &rows[i];
  ASSERT_NE(reused, nullptr);
  ASSERT_NE(intact, nullptr);
  ASSERT_NE(reused, intact);
  EXPECT_TRUE((*reused)[3] == "Check" || (*reused)[3] == "Poor") << (*reused)[3];
  EXPECT_TRUE((*reused)[10].starts_with("damaged: ")) << (*reused)[10];
  EXPECT_EQ((*intact)[3], "Check");
  EXPECT_EQ((*intact)[10], "verified");
  const auto* live = row_of("C.JPG", "Existing");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ((*live)[3], "Good");
  EXPECT_EQ((*live)[10], "verified");
  const auto* other = row_of("NEW.BIN", "Existing");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ((*other)[10], "not checked") << "no verifier knows .bin";
}

TEST_F(VerifyCard, ScanVerifyListsTheVerdicts) {
  const fs::path json_path = dir_->path() / "scan.json";
  auto plain = run_cli({"scan", card_.string()});
  ASSERT_EQ(plain.exit_status, 0) << plain.errors;
  EXPECT_EQ(plain.output.find("\tverified"), std::string::npos) << "without --verify the listing keeps four columns";

  auto run = run_cli({"scan", card_.string(), "--verify", "--json", json_path.string()});
  ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("C.JPG\t" + std::to_string(fs::file_size(dir_->path() / "c.jpg")) +
                            "\tExisting\tGood\tverified\n"),
            std::string::npos)
      << run.output;
  const Json result = Json::parse(test::read_text(json_path));
  int damaged = 0, verified = 0;
  for (const auto& file : result["files"]) {
    ASSERT_TRUE(file.contains("verified")) << file.dump();
    ASSERT_TRUE(file.contains("condition")) << "the earlier fields stay";
    const std::string verdict = file["verified"];
    if (verdict.starts_with("damaged: ")) {
      damaged += 1;
      EXPECT_NE(file["condition"], "Good");
    }
    if (verdict == "verified") verified += 1;
  }
  EXPECT_EQ(damaged, 1);
  EXPECT_EQ(verified, 2);
}

}  // namespace
}  // namespace relvane

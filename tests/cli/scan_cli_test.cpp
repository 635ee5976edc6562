// relvane-cli scan on a FAT32 card made by mkfs.fat and filled by mtools with
// long and non-ASCII names, nested and deleted folders, deleted files and a
// file fragmented by writing into the holes that deleting left. The listing
// is checked against The Sleuth Kit's fls and the live files' bytes against
// what mcopy extracts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Json = nlohmann::json;

std::string q(const fs::path& path) { return test::shell_quote(path.string()); }

const char* kMtools = "export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; ";

void sh(const std::string& command) {
  auto r = test::run_shell(kMtools + command + " 2>&1");
  ASSERT_EQ(r.exit_status, 0) << command << "\n" << r.output;
}

test::CommandResult scan_cli(const std::string& args) {
  // FAT times are local times: with TZ=UTC they read as The Sleuth Kit shows them.
  return test::run_shell("TZ=UTC " + q(test::cli_path()) + " scan " + args);
}

void make_card(const TempDir& dir, const fs::path& card) {
  const auto w = [&](const std::string& name) { return q(dir / name); };
  sh(fmt::format("mkfs.fat -C -F 32 -s 1 {} 40960 >/dev/null", q(card)));
  const std::string i = "-i " + q(card);
  sh(fmt::format("mmd {} ::DCIM ::DCIM/100CANON ::DCIM/100CANON/Sub ::frag", i));
  for (int n = 0; n < 10; ++n) {
    sh(fmt::format("head -c {} /dev/urandom > {}", 2000 + 100 * n, w(fmt::format("f{}.bin", n))));
    sh(fmt::format("mcopy {} {} ::frag/", i, w(fmt::format("f{}.bin", n))));
  }
  for (int n : {1, 3, 5, 7}) sh(fmt::format("mdel {} ::frag/f{}.bin", i, n));
  // mtools fills the holes only once the FSInfo next-free hint is reset.
  sh(fmt::format("printf '\\377\\377\\377\\377' | dd of={} bs=1 seek={} conv=notrunc status=none", q(card), 512 + 492));
  sh(fmt::format("head -c 12000 /dev/urandom > {} && mcopy {} {} ::frag/big.bin", w("big"), i, w("big")));

  sh(fmt::format("convert -size 64x48 gradient:blue-yellow {}", w("photo.jpg")));
  sh(fmt::format("mcopy {} {} ::DCIM/100CANON/IMG_0001.JPG", i, w("photo.jpg")));
  sh(fmt::format("mcopy {} {} '::DCIM/100CANON/Sub/Fotografía añeja de la playa.jpg'", i, w("photo.jpg")));
  sh(fmt::format("printf 'x' > {} && mcopy {} {} ::日本語のメモ.txt", w("memo"), i, w("memo")));
  sh(fmt::format(": > {} && mcopy {} {} ::empty.txt", w("empty"), i, w("empty")));
  sh(fmt::format("mcopy {} {} '::A rather long name, with spaces.txt'", i, w("f2.bin")));

  // A deleted long name, then a deleted folder whose files keep their names.
  // The folder goes last: mtools now writes into the lowest free cluster,
  // which would be the deleted folder's own.
  sh(fmt::format("mcopy {0} {1} '::DCIM/Gone with a long name.txt' && mdel {0} '::DCIM/Gone with a long name.txt'", i,
                 w("memo")));
  sh(fmt::format("mmd {0} ::Old && mcopy {0} {1} ::Old/kept.bin && mcopy {0} {2} '::Old/Long deleted name.bin'", i,
                 w("f4.bin"), w("f6.bin")));
  sh(fmt::format("mdeltree {} ::Old", i));
}

class ScanCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto program : {"mkfs.fat", "mcopy", "fls", "convert"})
      if (!test::have_program(program)) return;
    dir_ = new TempDir;
    card_ = dir_->path() / "card.img";
    make_card(*dir_, card_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "mkfs.fat, mtools, fls or ImageMagick is not installed";
  }
  static Json scan_json(const fs::path& image, const std::string& extra = "") {
    TempDir out;
    auto r = scan_cli(fmt::format("{} --quiet --json {} {}", q(image), q(out / "scan.json"), extra));
    EXPECT_EQ(r.exit_status, 0) << r.output << r.errors;
    return Json::parse(test::read_text(out / "scan.json"));
  }
  static inline TempDir* dir_ = nullptr;
  static inline fs::path card_;
};

std::string joined_path(const Json& file) {
  std::string path;
  for (const auto& folder : file["folder"]) path += folder.get<std::string>() + "/";
  return path + file["name"].get<std::string>();
}

TEST_F(ScanCli, ListingAgreesWithSleuthKit) {
  const Json result = scan_json(card_);

  // "deleted? path size mtime" for every regular file of both listings.
  std::multiset<std::string> ours, theirs;
  for (const auto& file : result["files"]) {
    const std::string source = file["source"];
    ASSERT_TRUE(source == "Existing" || source == "Deleted") << source;
    std::string modified = file["modified"].is_null() ? "none" : file["modified"].get<std::string>();
    if (modified.size() == 20) modified = modified.substr(0, 10) + " " + modified.substr(11, 8);
    ours.insert(fmt::format("{} {} {} {}", source == "Deleted" ? "*" : "-", joined_path(file),
                            file["size"].get<std::uint64_t>(), modified));
  }
  auto fls = test::run_shell("fls -r -p -l " + q(card_));
  ASSERT_EQ(fls.exit_status, 0);
  std::istringstream lines(fls.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("r/r ", 0) != 0) continue;  // folders and the virtual $MBR, $FAT1, ... entries
    const bool deleted = line.find(" * ") != std::string::npos && line.find(" * ") < line.find('\t');
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    ASSERT_GE(fields.size(), 7u) << line;
    const std::string mtime = fields[2].substr(0, 19);
    theirs.insert(fmt::format("{} {} {} {}", deleted ? "*" : "-", fields[1], fields[6],
                              mtime.rfind("0000", 0) == 0 ? "none" : mtime));
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), 18u);
  EXPECT_EQ(result["messages"], Json::array({"FAT32 filesystem at 0 B, found by boot sector at the start of the card."}));
  EXPECT_EQ(result["stopped"], false);
}

TEST_F(ScanCli, LiveFilesHoldWhatMcopyExtracts) {
  const Json result = scan_json(card_);
  std::ifstream image(card_, std::ios::binary);
  TempDir out;
  int live = 0, fragmented = 0;
  for (const auto& file : result["files"]) {
    if (file["source"] != "Existing") continue;
    ++live;
    std::string ours;
    for (const auto& extent : file["extents"]) {
      std::string part(extent[1].get<std::size_t>(), '\0');
      image.seekg(extent[0].get<std::streamoff>());
      image.read(part.data(), static_cast<std::streamsize>(part.size()));
      ours += part;
    }
    if (file["extents"].size() > 1) ++fragmented;
    const fs::path copy = out / fmt::format("{}.out", live);
    sh(fmt::format("mcopy -n -i {} {} {}", q(card_), q("::" + joined_path(file)), q(copy)));
    EXPECT_EQ(ours, test::read_text(copy)) << joined_path(file);
    EXPECT_EQ(file["condition"], "Good") << joined_path(file);
  }
  EXPECT_EQ(live, 12);
  EXPECT_EQ(fragmented, 1);  // big.bin, written into the holes
}

TEST_F(ScanCli, TextReportHasMessagesCountsAndOneLinePerFile) {
  auto r = scan_cli(q(card_));
  ASSERT_EQ(r.exit_status, 0) << r.errors;
  std::istringstream lines(r.output);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_GE(all.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 7),
            (std::vector<std::string>{"FAT32 filesystem at 0 B, found by boot sector at the start of the card.",
                                      "Existing: 12", "Deleted: 6", "Lost folder: 0", "Carved: 0", "Marked poor: 3",
                                      "A rather long name, with spaces.txt\t2200\tExisting\tGood"}));
  EXPECT_EQ(all.size(), 6u + 18u) << r.output;
  for (const char* line : {"Old/Long deleted name.bin\t2600\tDeleted\tCheck", "frag/_3.bin\t2300\tDeleted\tPoor",
                           "DCIM/100CANON/Sub/Fotografía añeja de la playa.jpg\t586\tExisting\tGood"})
    EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;

  auto quiet = scan_cli(q(card_) + " --quiet --deep");
  ASSERT_EQ(quiet.exit_status, 0);
  EXPECT_EQ(quiet.output, fmt::format("{}\n", fmt::join(std::vector<std::string>(all.begin(), all.begin() + 6), "\n")));
}

TEST_F(ScanCli, MapBesideTheImageMarksUnreadableAreas) {
  TempDir rescue;
  const fs::path image = rescue / "card.img";
  fs::copy_file(card_, image);
  const std::uint64_t length = fs::file_size(image);
  // The first FAT copy starts after 32 reserved sectors; its first sector was never read.
  test::write_text(rescue / "card.map", fmt::format("# Mapfile. Created by GNU ddrescue version 1.27\n"
                                                    "# current_pos  current_status  current_pass\n"
                                                    "0x00004000     +               1\n"
                                                    "#      pos        size  status\n"
                                                    "0x00000000  0x00004000  +\n"
                                                    "0x00004000  0x00000200  -\n"
                                                    "0x00004200  0x{:08X}  +\n",
                                                    length - 0x4200));
  const Json damaged = scan_json(image);
  const Json clean = scan_json(card_);
  EXPECT_EQ(damaged["messages"][0], "512 B of the card could not be read. Files touching those areas are marked Poor.");
  // The second FAT copy is used, so the listing is unchanged.
  EXPECT_EQ(damaged["files"], clean["files"]);
}

TEST(ScanCliErrors, UnopenablePathAndEmptyCard) {
  TempDir dir;
  auto missing = test::run_cli({"scan", (dir / "absent.img").string()});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_TRUE(missing.output.empty());
  EXPECT_EQ(missing.errors, "There is no file at " + (dir / "absent.img").string() + ".\n");

  test::write_bytes(dir / "blank.img", std::vector<std::byte>(1 << 20));
  auto blank = test::run_cli({"scan", (dir / "blank.img").string()});
  EXPECT_EQ(blank.exit_status, 0);
  EXPECT_TRUE(blank.output.starts_with("The card returned only blank data: every byte read as 00 or FF."))
      << blank.output;
  EXPECT_TRUE(blank.output.ends_with(
      "No FAT or exFAT filesystem was found. Files can still be found by signature in a deep scan, without "
      "names or dates.\nNothing was found: the card gave only blank data, so there are no files to find.\n"
      "Existing: 0\nDeleted: 0\nLost folder: 0\nCarved: 0\nMarked poor: 0\n"))
      << blank.output;
}

// A map beside an image made elsewhere that cannot be read is not used, and
// the scan says so first: the conditions it gives may be too good.
TEST(ScanCliErrors, UnreadableMapBesideTheImageIsSaid) {
  TempDir dir;
  test::write_bytes(dir / "blank.img", std::vector<std::byte>(1 << 20));
  test::write_text(dir / "blank.map", "0x0 ? 1\n0x0 0x80000 +\n0x80000 0x400");  // cut off
  auto scan = test::run_cli({"scan", (dir / "blank.img").string(), "--quiet"});
  EXPECT_EQ(scan.exit_status, 0) << scan.errors;
  EXPECT_TRUE(scan.output.starts_with("The map file blank.map beside the image could not be read (bad map line: "
                                      "0x80000 0x400). The whole image is taken as rescued, so the conditions may "
                                      "be too good: files over areas that were never read can be marked Good.\n"))
      << scan.output;
}

}  // namespace
}  // namespace relvane

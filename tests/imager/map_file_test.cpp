#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imager/rescue_map.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using S = BlockStatus;
using test::read_text;
using test::run_shell;
using test::shell_quote;
using test::TempDir;
using test::write_text;

constexpr const char* kHeader =
    "# Mapfile. Created by Relvane (Talvik). GNU ddrescue mapfile format.\n"
    "# current_pos  current_status  current_pass\n";

Result<RescueMap> read_text_as_map(const std::string& text) {
  TempDir dir;
  write_text(dir / "card.map", text);
  return read_map_file(dir / "card.map");
}

// The region lines of a map file text: everything after the column line.
std::vector<std::string> region_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  int non_comment = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (non_comment++ > 0) lines.push_back(line);
  }
  return lines;
}

// Entries as ddrescue wrote them, read with sscanf; '/' counts as FailedOnce.
std::vector<MapEntry> entries_by_sscanf(const std::string& text) {
  std::vector<MapEntry> out;
  for (const std::string& line : region_lines(text)) {
    unsigned long long pos = 0, size = 0;
    char c = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "%llx %llx %c", &pos, &size, &c), 3) << line;
    const std::map<char, S> status = {{'?', S::NotRead}, {'*', S::FailedOnce}, {'/', S::FailedOnce},
                                      {'-', S::Unreadable}, {'+', S::Rescued}};
    const S s = status.at(c);
    if (!out.empty() && out.back().status == s) out.back().size += size;
    else out.push_back(MapEntry{pos, size, s});
  }
  return out;
}

// Byte totals from `ddrescuelog -t`: non-tried, rescued, non-trimmed,
// non-scraped, bad-sector. Only plain byte figures ("B") are accepted.
std::array<std::uint64_t, 5> ddrescuelog_totals(const std::string& text) {
  std::array<std::uint64_t, 5> totals{};
  const std::array<const char*, 5> names = {"non-tried:", "rescued:", "non-trimmed:", "non-scraped:", "bad-sector:"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto at = text.find(names[i]);
    EXPECT_NE(at, std::string::npos) << names[i];
    if (at == std::string::npos) continue;
    unsigned long long bytes = 0;
    char unit[8] = {};
    EXPECT_EQ(std::sscanf(text.c_str() + at + std::string(names[i]).size(), "%llu %7s", &bytes, unit), 2);
    EXPECT_STREQ(unit, "B,") << "figure too large for this check";
    totals[i] = bytes;
  }
  return totals;
}

void expect_totals(const RescueMap& map, const std::array<std::uint64_t, 5>& t) {
  EXPECT_EQ(map.bytes_with(S::NotRead), t[0]);
  EXPECT_EQ(map.bytes_with(S::Rescued), t[1]);
  EXPECT_EQ(map.bytes_with(S::FailedOnce), t[2] + t[3]);
  EXPECT_EQ(map.bytes_with(S::Unreadable), t[4]);
}

TEST(MapFileText, NewRescueOfASixteenGigabyteCard) {
  const RescueMap map = RescueMap::new_blank(15'931'539'456ULL);
  EXPECT_EQ(map_file_text(map, 0, '?', 1), std::string(kHeader) +
                                               "0x00000000     ?               1\n"
                                               "#      pos        size  status\n"
                                               "0x00000000  0x3B5980000  ?\n");
}

TEST(MapFileText, EveryStatusAndWidePositions) {
  RescueMap map = RescueMap::new_blank(0x1'0000'0000ULL + 0x3000);
  map.mark(0, 0x1000, S::Rescued);
  map.mark(0x1000, 0x1000, S::FailedOnce);
  map.mark(0x1'0000'0000ULL, 0x1000, S::Unreadable);
  EXPECT_EQ(map_file_text(map, 0x1'2345'6789ULL, '/', 4294967295u),
            std::string(kHeader) +
                "0x123456789     /               4294967295\n"
                "#      pos        size  status\n"
                "0x00000000  0x00001000  +\n"
                "0x00001000  0x00001000  *\n"
                "0x00002000  0xFFFFE000  ?\n"
                "0x100000000  0x00001000  -\n"
                "0x100001000  0x00002000  ?\n");
  EXPECT_EQ(map_file_text(RescueMap::new_blank(0), 0, '?', 1),
            std::string(kHeader) + "0x00000000     ?               1\n#      pos        size  status\n");
}

TEST(MapFile, WriteThenReadGivesTheSameMap) {
  TempDir dir;
  RescueMap map = RescueMap::new_blank(0x2'0000'0000ULL);
  map.mark(0, 0x1'0000'0000ULL, S::Rescued);
  map.mark(0x1'0000'0200ULL, 0x200, S::Unreadable);
  map.mark(0x1'8000'0000ULL, 0x10000, S::FailedOnce);
  ASSERT_TRUE(write_map_file(map, dir / "card.map", 0x1'0000'0400ULL, '-', 2));
  EXPECT_FALSE(std::filesystem::exists(dir / "card.map.tmp"));
  auto back = read_map_file(dir / "card.map");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, map);
  EXPECT_EQ(back->total_size(), 0x2'0000'0000ULL);

  // A second save replaces the first.
  map.mark(0, 0x2'0000'0000ULL, S::Rescued);
  ASSERT_TRUE(write_map_file(map, dir / "card.map", 0, '+', 1));
  EXPECT_EQ(*read_map_file(dir / "card.map"), map);
}

TEST(MapFile, TemporaryNameReplacesTheExtension) {
  TempDir dir;
  const RescueMap map = RescueMap::new_blank(512);
  // The temporary file is in the way as a folder, so the save fails and shows
  // which name it used; the map file stays as it was.
  for (const auto& [name, temp] : std::vector<std::pair<std::string, std::string>>{
           {"card.map", "card.map.tmp"}, {"disk.log", "disk.map.tmp"}, {"plain", "plain.map.tmp"}}) {
    write_text(dir / name, "before");
    std::filesystem::create_directory(dir / temp);
    EXPECT_FALSE(write_map_file(map, dir / name, 0, '?', 1)) << name;
    EXPECT_EQ(read_text(dir / name), "before");
    std::filesystem::remove(dir / temp);
    EXPECT_TRUE(write_map_file(map, dir / name, 0, '?', 1)) << name;
  }
}

TEST(MapFileReader, AcceptsWhatTheFormatAllows) {
  const std::string text =
      "# a comment\r\n"
      "   anything at all as the status line\r\n"
      "\t0 16 +   # decimal, with a comment after the fields\r\n"
      "  0x10   0x0a  ?\n"
      "# comment between regions\n"
      "\n"
      "0X1a 0x+06 +x\n"
      "\xc2\xa0" "32 010 /\n"  // NO-BREAK SPACE is white space; 010 is ten
      "42 0 -\n"
      "0x2a 0XfF -\n"
      "+297 3 *";
  auto map = read_text_as_map(text);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->entries(), (std::vector<MapEntry>{{0, 16, S::Rescued},
                                                   {16, 10, S::NotRead},
                                                   {26, 6, S::Rescued},
                                                   {32, 10, S::FailedOnce},
                                                   {42, 255, S::Unreadable},
                                                   {297, 3, S::FailedOnce}}));
  EXPECT_EQ(map->total_size(), 300u);
}

TEST(MapFileReader, OnlyAStatusLineGivesAnEmptyMap) {
  for (const std::string text : {"0x00000000     ?               1\n", "# c\n0x0  0x100  +\n"}) {
    auto map = read_text_as_map(text);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->total_size(), 0u);
    EXPECT_TRUE(map->entries().empty());
  }
}

TEST(MapFileReader, ErrorsInTheOrderOfTheChecks) {
  const std::string st = "0x0 ? 1\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "map file has no status line"},
      {"# only\n  # comments\n\n", "map file has no status line"},
      {st + "0x0 0x10\n", "bad map line: 0x0 0x10"},
      {st + "  0x0\t0x10  \n", "bad map line: 0x0\t0x10"},
      {st + "0x 0x10 +\n", "bad number in map file: 0x"},
      {st + "-1 0x10 +\n", "bad number in map file: -1"},
      {st + "0 12a +\n", "bad number in map file: 12a"},
      {st + "0 0x10g +\n", "bad number in map file: 0x10g"},
      {st + "0 + +\n", "bad number in map file: +"},
      {st + "0 ++1 +\n", "bad number in map file: ++1"},
      {st + "+0x10 1 +\n", "bad number in map file: +0x10"},
      {st + "0 18446744073709551616 +\n", "bad number in map file: 18446744073709551616"},
      {st + "0 0x10000000000000000 +\n", "bad number in map file: 0x10000000000000000"},
      {st + "zz yy x\n", "bad number in map file: zz"},
      {st + "5 yy x\n", "bad number in map file: yy"},
      {st + "0x0 0x10 x\n", "bad status in map line: 0x0 0x10 x"},
      {st + "0x5 0x10 x\n", "bad status in map line: 0x5 0x10 x"},
      {st + "0x5 0x10 +\n", "map file regions are not contiguous"},
      {st + "0 0x10 +\n0x20 0x10 -\n", "map file regions are not contiguous"},
      {st + "0 0 +\n1 0x10 +\n", "map file regions are not contiguous"},
      {st + "0 0x10 +\n0x10 0xFFFFFFFFFFFFFFFF -\n", "map file region overflows"},
      {st + "5 0xFFFFFFFFFFFFFFFF -\n", "map file regions are not contiguous"},
      {st + "0 x +\n0 0 z\n", "bad number in map file: x"},
      // Lines and numbers of any length are shown by their start only.
      {st + std::string(5000, '7') + " 1 +\n", "bad number in map file: " + std::string(40, '7') + "..."},
      {st + "0 1 " + std::string(5000, 'x') + "\n", "bad status in map line: 0 1 " + std::string(36, 'x') + "..."},
  };
  for (const auto& [text, message] : cases) {
    auto map = read_text_as_map(text);
    ASSERT_FALSE(map) << text;
    EXPECT_EQ(map.error(), message) << text;
  }
}

// Maps saved by editors on other systems: a byte-order mark, CR LF or CR
// alone at the ends of lines.
TEST(MapFileReader, ByteOrderMarkAndAnyLineEnd) {
  const std::string lines[] = {"# comment", "0x0  ?  1", "0x0  0x200  +", "0x200  0x400  -", "0x600  0x200  ?"};
  const std::vector<MapEntry> expected{{0, 512, S::Rescued}, {512, 1024, S::Unreadable}, {1536, 512, S::NotRead}};
  for (const std::string bom : {"", "\xEF\xBB\xBF"})
    for (const std::string end : {"\n", "\r\n", "\r"}) {
      std::string text = bom;
      for (const std::string& line : lines) text += line + end;
      auto map = read_text_as_map(text);
      ASSERT_TRUE(map) << map.error() << " with line end " << end.size() << " and BOM " << bom.size();
      EXPECT_EQ(map->entries(), expected);
    }
  // A byte-order mark is taken only at the very start.
  EXPECT_FALSE(read_text_as_map("0x0 ? 1\n\xEF\xBB\xBF" "0x0 0x200 +\n"));
}

TEST(MapFileReader, ReadsTheDdrescueTestSuiteMaps) {
  const auto corpus = test::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not present";
  const auto dir = corpus / "ddrescue-testsuite";
  for (const char* name : {"mapfile1", "mapfile2", "mapfile3", "mapfile4", "mapfile5", "mapfile6", "mapfile6j",
                           "mapfile_blank"}) {
    SCOPED_TRACE(name);
    auto map = read_map_file(dir / name);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->total_size(), 72'776u);
    EXPECT_EQ(map->entries(), entries_by_sscanf(read_text(dir / name)));
    expect_totals(*map, ddrescuelog_totals(read_text(dir / (std::string(name) + ".ddrescuelog-t.txt"))));
  }
  auto gaps = read_map_file(dir / "mapfile2i");
  ASSERT_FALSE(gaps);
  EXPECT_EQ(gaps.error(), "map file regions are not contiguous");
}

class DdrescueMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("ddrescue") || !test::have_program("ddrescuelog"))
      GTEST_SKIP() << "GNU ddrescue is not installed";
    // The test mode map says which parts of the source read well ('+') and
    // which fail ('-'): two damaged spots in a 256 KiB source.
    write_text(dir_ / "bad.map",
               "0 + 1\n"
               "0x00000000  0x00010000  +\n"
               "0x00010000  0x00000400  -\n"
               "0x00010400  0x0001FC00  +\n"
               "0x00030000  0x00008000  -\n"
               "0x00038000  0x00008000  +\n");
    ASSERT_EQ(run_shell("head -c 262144 /dev/urandom >" + shell_quote((dir_ / "src.bin").string())).exit_status, 0);
  }

  // Runs ddrescue with options that leave it unfinished and returns its map.
  std::filesystem::path run_ddrescue(const std::string& name, const std::string& options) {
    const auto map = dir_ / name;
    const auto result = run_shell("cd " + shell_quote(dir_.path().string()) + " && ddrescue -q -H bad.map " + options +
                                  " src.bin " + name + ".img " + name);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    return map;
  }

  TempDir dir_;
};

TEST_F(DdrescueMaps, InterruptedRunsReadWithEveryStatus) {
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"copy_only", "--cpass=1 -n -N -s 200000"},  // leaves '*' and '?'
      {"no_scrape", "-n"},                          // leaves '/' and '-'
      {"full", ""},                                 // '-' only
  };
  std::map<char, int> seen;
  for (const auto& [name, options] : runs) {
    SCOPED_TRACE(name);
    const auto path = run_ddrescue(name, options);
    const std::string text = read_text(path);
    for (const std::string& line : region_lines(text)) seen[line.back()]++;
    auto map = read_map_file(path);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->total_size(), 262'144u);
    EXPECT_EQ(map->entries(), entries_by_sscanf(text));
    const auto totals = run_shell("ddrescuelog -t " + shell_quote(path.string()));
    ASSERT_EQ(totals.exit_status, 0) << totals.errors;
    expect_totals(*map, ddrescuelog_totals(totals.output));

    // The next save writes '/' as '*'.
    ASSERT_TRUE(write_map_file(*map, path, 0, '?', 1));
    EXPECT_EQ(read_text(path).find(" /\n"), std::string::npos);
    EXPECT_EQ(*read_map_file(path), *map);
  }
  for (char c : {'?', '*', '/', '-', '+'}) EXPECT_GT(seen[c], 0) << "no area left as " << c;
}

TEST_F(DdrescueMaps, DdrescuelogAcceptsOurFiles) {
  RescueMap map = RescueMap::new_blank(0x1'0000'0000ULL + 0x20000);
  map.mark(0, 0x8000, S::Rescued);
  map.mark(0x8000, 0x200, S::Unreadable);
  map.mark(0x8200, 0x7E00, S::FailedOnce);
  map.mark(0x1'0000'0000ULL, 0x10000, S::Rescued);
  const auto path = dir_ / "ours.map";
  ASSERT_TRUE(write_map_file(map, path, 0x8200, '*', 1));

  const auto result = run_shell("ddrescuelog -a '+,+' " + shell_quote(path.string()));
  ASSERT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(region_lines(result.output), region_lines(read_text(path)));
  EXPECT_EQ(region_lines(read_text(path)).size(), 6u);

  const auto blank = dir_ / "blank.map";
  ASSERT_TRUE(write_map_file(RescueMap::new_blank(15'931'539'456ULL), blank, 0, '?', 1));
  const auto blank_result = run_shell("ddrescuelog -a '+,+' " + shell_quote(blank.string()));
  ASSERT_EQ(blank_result.exit_status, 0) << blank_result.errors;
  EXPECT_EQ(region_lines(blank_result.output), region_lines(read_text(blank)));
}

}  // namespace
}  // namespace relvane

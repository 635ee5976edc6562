// What relvane-cli prints about hostile cards: names with control and escape
// characters are shown escaped in the listing, and a card without files says
// so plainly instead of asking to tick one.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string q(const fs::path& path) { return test::shell_quote(path.string()); }

TEST(CliRecover, ACardWithoutFilesHasNothingToRecover) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  TempDir dir;
  ASSERT_EQ(test::run_shell("mkfs.fat -C " + q(dir / "empty.img") + " 2048 >/dev/null").exit_status, 0);
  auto run = test::run_cli({"recover", (dir / "empty.img").string(), "--to", (dir / "out").string()});
  EXPECT_EQ(run.exit_status, 1) << run.output << run.errors;
  EXPECT_NE(run.output.find("No files were found to recover.\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.errors.find("Tick"), std::string::npos) << run.errors;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// mtools refuses control characters in names, so the long name is patched
// afterwards (its checksum covers only the short name). Its first five
// characters lie side by side in the entry, in UTF-16.
TEST(CliScan, ControlCharactersInALongNameAreShownEscaped) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  RELVANE_REQUIRE_PROGRAM("mcopy");
  TempDir dir;
  const fs::path card = dir / "card.img";
  test::write_text(dir / "x", "x");
  ASSERT_EQ(test::run_shell("mkfs.fat -C " + q(card) + " 1024 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i " + q(card) +
                            " " + q(dir / "x") + " '::aQbQc.txt'").exit_status, 0);
  std::vector<std::byte> bytes = test::read_bytes(card);
  const std::string ascii = "aQbQc";
  std::vector<std::byte> utf16;
  for (char c : ascii) utf16.insert(utf16.end(), {static_cast<std::byte>(c), std::byte{0}});
  auto at = std::search(bytes.begin(), bytes.end(), utf16.begin(), utf16.end());
  ASSERT_NE(at, bytes.end());
  const char patched[] = {'\x1b', '\n'};
  std::size_t next = 0;
  for (std::size_t i = 0; i < ascii.size(); ++i)
    if (ascii[i] == 'Q') at[static_cast<std::ptrdiff_t>(2 * i)] = static_cast<std::byte>(patched[next++]);
  test::write_bytes(card, bytes);

  auto run = test::run_cli({"scan", card.string()});
  ASSERT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_NE(run.output.find("\na\\x1bb\\nc.txt\t"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
}

TEST(CliScan, CardNamesAreEscapedInTheListing) {
  const fs::path packed = test::corpus_dir().empty() ? fs::path() : test::corpus_dir() / "hostile" / "names.img.xz";
  if (packed.empty() || !fs::exists(packed)) GTEST_SKIP() << "the shared corpus is absent";
  RELVANE_REQUIRE_PROGRAM("xz");
  TempDir dir;
  ASSERT_EQ(test::run_shell("xz -dc " + q(packed) + " > " + q(dir / "names.img")).exit_status, 0);
  auto run = test::run_cli({"scan", (dir / "names.img").string(), "--json", (dir / "names.json").string()});
  ASSERT_EQ(run.exit_status, 0) << run.errors;

  // Only line ends and the column tabs remain as control characters.
  for (unsigned char c : run.output)
    EXPECT_TRUE(c >= 0x20 ? c != 0x7F : c == '\n' || c == '\t') << "control byte " << int(c);
  EXPECT_EQ(run.output.find("\xc2\x9b"), std::string::npos) << "a C1 escape introducer";

  const auto json = nlohmann::json::parse(test::read_text(dir / "names.json"));
  std::size_t with_controls = 0;
  std::size_t listed = 0;
  for (const auto& file : json["files"]) {
    const std::string name = file["name"];
    if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) ++with_controls;
  }
  std::size_t start = 0;
  while (start < run.output.size()) {
    const std::size_t end = run.output.find('\n', start);
    const std::string line = run.output.substr(start, end - start);
    // A file line has exactly four tab-separated columns.
    if (line.find('\t') != std::string::npos) {
      EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
      ++listed;
    }
    start = end + 1;
  }
  EXPECT_GT(with_controls, 0u) << "the image holds names with control characters";
  EXPECT_EQ(listed, json["files"].size()) << "one listing line per file, none forged";
  EXPECT_NE(run.output.find("\\x1b"), std::string::npos) << "the escape character, shown escaped";
}

}  // namespace
}  // namespace relvane

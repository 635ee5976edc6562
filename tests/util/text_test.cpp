#include "util/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace relvane {
namespace {

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::size_t scalar_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(SizeText, FollowsTheUnitAndDecimalRules) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {10'239, "10.00 KB"},  // 9.999 rounds up but keeps the two decimals of a value below 10
      {10'240, "10.0 KB"},
      {1'048'575, "1024 KB"},
      {1'048'576, "1.00 MB"},
      {10'485'760, "10.0 MB"},
      {157'286'400, "150 MB"},
      {15'931'539'456ULL, "14.8 GB"},
      {1'099'511'627'776ULL, "1.00 TB"},
      {1'125'899'906'842'624ULL, "1024 TB"},
      {18'446'744'073'709'551'615ULL, "16777216 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(SanitiseName, TableOfCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"holiday.jpg", "holiday.jpg"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("tab\there\x01\x1f", 10) + "\x7f", "tab_here___"},
      {"\xc2\x80\xc2\x9f\xc2\xa0x", "__\xc2\xa0x"},  // C1 controls go, NO-BREAK SPACE stays
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt"},
      {" a.b. ", "a.b"},
      {"name . .", "name"},
      {"...hidden", "...hidden"},
      {". . .", "_"},
      {"", "_"},
      {"   ", "_"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"Lpt1", "_Lpt1"},
      {"COM0", "_COM0"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"aux ", "_aux"},
      // Windows ignores spaces before the extension and reads superscript
      // digits as digits: these would name devices too.
      {"CON .txt", "_CON .txt"},
      {"nul  .tar.gz", "_nul  .tar.gz"},
      {"COM\xc2\xb9.log", "_COM\xc2\xb9.log"},
      {"lpt\xc2\xb3", "_lpt\xc2\xb3"},
      {"COM\xc2\xb4", "COM\xc2\xb4"},
      {" CON", "_CON"},
      {"C ON.txt", "C ON.txt"},
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"LPT", "LPT"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitise_name(in), out) << in;
}

TEST(SanitiseName, LongNamesKeepAShortExtension) {
  const std::string long_jpeg = repeat("x", 195) + ".jpeg";
  EXPECT_EQ(sanitise_name(long_jpeg), repeat("x", 175) + ".jpeg");

  const std::string long_extension = repeat("y", 186) + "." + repeat("e", 13);
  EXPECT_EQ(sanitise_name(long_extension), repeat("y", 180));

  const std::string twelve = repeat("z", 187) + "." + repeat("e", 12);
  EXPECT_EQ(sanitise_name(twelve), repeat("z", 167) + "." + repeat("e", 12));

  // Characters, not bytes: 190 two-byte letters are cut to 180 letters.
  const std::string wide = repeat("\xc3\xa9", 190);
  EXPECT_EQ(sanitise_name(wide), repeat("\xc3\xa9", 180));
  EXPECT_EQ(sanitise_name(repeat("\xc3\xa9", 180)), repeat("\xc3\xa9", 180));

  // A reserved name that is also too long is marked, then cut.
  EXPECT_EQ(scalar_count(sanitise_name("con." + repeat("q", 200))), 180u);
}

TEST(SanitiseName, CutNeverEndsInADotOrSpace) {
  // Cutting at 180 would leave "... ." at the end, which Windows would drop.
  const std::string name = repeat("a", 178) + " ." + repeat("b", 20);
  EXPECT_EQ(sanitise_name(name), repeat("a", 178));
}

TEST(SanitiseName, NeverEmptyAfterTheCut) {
  // The first 180 characters are all dots and the tail is too long to keep.
  const std::vector<std::string> cases = {repeat(".", 181) + repeat("n", 14), repeat(". ", 100) + repeat("x", 30),
                                          repeat(".", 200)};
  for (const std::string& name : cases) EXPECT_EQ(sanitise_name(name), "_") << name;
}

TEST(SanitiseName, IllFormedUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(sanitise_name("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

TEST(UtcTimestamp, RendersProlepticGregorianDates) {
  constexpr FileTime second = 10'000'000;
  auto at_unix = [](std::uint64_t seconds) { return kUnixEpochAsFileTime + seconds * second; };
  const std::vector<std::tuple<FileTime, std::string, std::string>> cases = {
      {at_unix(1'709'622'489), "2024-03-05T07:08:09Z", "20240305-070809"},
      {at_unix(1'709'622'489) + second - 1, "2024-03-05T07:08:09Z", "20240305-070809"},
      {kUnixEpochAsFileTime, "1970-01-01T00:00:00Z", "19700101-000000"},
      {0, "1970-01-01T00:00:00Z", "19700101-000000"},
      {kUnixEpochAsFileTime - 1, "1970-01-01T00:00:00Z", "19700101-000000"},
      {at_unix(951'782'400), "2000-02-29T00:00:00Z", "20000229-000000"},
      {at_unix(4'107'542'399), "2100-02-28T23:59:59Z", "21000228-235959"},
      {at_unix(4'107'542'400), "2100-03-01T00:00:00Z", "21000301-000000"},
      {at_unix(253'402'300'799), "9999-12-31T23:59:59Z", "99991231-235959"},
  };
  for (const auto& [instant, iso, compact] : cases) {
    EXPECT_EQ(utc_timestamp_text(instant), iso) << instant;
    EXPECT_EQ(compact_timestamp_text(instant), compact) << instant;
  }
}

TEST(HexLower, TwoDigitsPerByte) {
  const std::array<std::byte, 4> bytes = {std::byte{0x00}, std::byte{0x0f}, std::byte{0xA0}, std::byte{0xff}};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Utf8, ValidityAndReplacement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},              // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe2\x82", "\xef\xbf\xbd"},                         // cut short: one replacement
      {"a\x80z", "a\xef\xbf\xbdz"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_valid_utf8(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
  // Per byte, a sequence cut short takes one replacement for each of its bytes.
  EXPECT_EQ(to_valid_utf8("\xe2\x82 \xe2\x82\xac", Replacement::PerByte),
            "\xef\xbf\xbd\xef\xbf\xbd \xe2\x82\xac");
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80", Replacement::PerByte), to_valid_utf8("\xed\xa0\x80"));
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\xe3\x80\x80 x y\xc2\xa0\r\n"), "x y");
  EXPECT_EQ(trim_white_space("\xc2\xa0"), "");
  EXPECT_EQ(trim_white_space("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(white_space_at("a\xe3\x80\x80", 1), 3u);
  EXPECT_EQ(white_space_at("a\xe3\x80\x80", 0), 0u);
  EXPECT_EQ(white_space_at("\xe3\x80", 0), 0u);  // cut short
  for (const char* blank : {"", " ", "\t\r\n", "\xe3\x80\x80\xc2\xa0"}) EXPECT_TRUE(is_blank(blank)) << blank;
  for (const char* text : {"x", " x ", "\xff", "\xe3\x80"}) EXPECT_FALSE(is_blank(text)) << text;
}

// Lengths as Linux (bytes) and Windows (UTF-16 units) count them, and cuts
// that never split a character.
TEST(Utf8, LengthsAndPrefixesByUnit) {
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t bytes, utf16;                 // text_length
    std::string byte_prefix, utf16_prefix;    // text_prefix at max
  };
  const std::string cjk = "\xe6\x97\xa5";        // 3 bytes, 1 unit
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes, 2 units
  const std::vector<Case> cases = {
      {"abc", 2, 3, 3, "ab", "ab"},
      {"", 0, 0, 0, "", ""},
      {cjk + cjk, 4, 6, 2, cjk, cjk + cjk},
      {cjk + cjk, 2, 6, 2, "", cjk + cjk},
      {emoji + "a", 3, 5, 3, "", emoji + "a"},
      {emoji + emoji, 3, 8, 4, "", emoji},
      {"a\xff" "b", 2, 3, 3, "a\xff", "a\xff"},  // in UTF-16 the bad byte becomes one U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_length(c.text, TextUnit::Utf8Byte), c.bytes) << c.text;
    EXPECT_EQ(text_length(c.text, TextUnit::Utf16), c.utf16) << c.text;
    EXPECT_EQ(text_prefix(c.text, c.max, TextUnit::Utf8Byte), c.byte_prefix) << c.text;
    EXPECT_EQ(text_prefix(c.text, c.max, TextUnit::Utf16), c.utf16_prefix) << c.text;
  }
}

}  // namespace
}  // namespace relvane

// What an image's bytes say of the card: blank data, and a counterfeit card
// whose image repeats itself below the size it reports.
#include "scan/card_content.h"

#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/test_support.h"

namespace relvane {
namespace {

constexpr std::uint64_t MiB = 1'048'576;

std::vector<std::byte> noise(std::uint64_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::byte> bytes(size);
  for (auto& b : bytes) b = static_cast<std::byte>(random() & 0xFF);
  return bytes;
}

std::vector<std::byte> repeating(std::uint64_t size, std::uint64_t every) {
  std::vector<std::byte> bytes = noise(every, 3);
  bytes.resize(size);
  for (std::uint64_t i = every; i < size; ++i) bytes[i] = bytes[i % every];
  return bytes;
}

struct ContentCase {
  const char* name;
  std::vector<std::byte> bytes;
  ByteRanges unreadable;
  bool blank;
  std::optional<std::uint64_t> real_capacity;
};

std::vector<ContentCase> content_cases() {
  std::vector<ContentCase> cases;
  cases.push_back({"Zeros", std::vector<std::byte>(8 * MiB), {}, true, std::nullopt});
  std::vector<std::byte> erased(8 * MiB, std::byte{0xFF});
  for (std::uint64_t i = 0; i < erased.size(); i += 3) erased[i] = std::byte{0};
  cases.push_back({"ZerosAndFFs", erased, {}, true, std::nullopt});
  // One byte of data anywhere in a small image is found.
  std::vector<std::byte> one(8 * MiB);
  one[5 * MiB + 77] = std::byte{0x42};
  cases.push_back({"OneByteOfData", one, {}, false, std::nullopt});
  // Nothing rescued is not blank data: there is nothing to judge.
  cases.push_back({"NothingRescued", std::vector<std::byte>(4 * MiB), {{0, 4 * MiB}}, false, std::nullopt});
  cases.push_back({"Wraps2MiBIn16", repeating(16 * MiB, 2 * MiB), {}, false, 2 * MiB});
  cases.push_back({"Wraps4MiBIn32", repeating(32 * MiB, 4 * MiB), {}, false, 4 * MiB});
  // Repeating at 3 MiB is no power of two: not a wrapped card (every power of
  // two boundary then falls in the middle of a copy).
  cases.push_back({"RepeatsAtThreeMiB", repeating(12 * MiB, 3 * MiB), {}, false, std::nullopt});
  // The same photo every 128 KiB repeats at every boundary: a card full of
  // copies, not a wrapped one.
  cases.push_back({"ShortPeriodContentIsNoWrap", repeating(16 * MiB, 128 * 1024), {}, false, std::nullopt});
  // The same small photo every 128 KiB, zeros between: few windows hold data.
  std::vector<std::byte> copies(16 * MiB);
  const auto photo = noise(1600, 8);
  for (std::uint64_t at = 0; at < copies.size(); at += 128 * 1024) std::copy(photo.begin(), photo.end(), copies.begin() + at);
  cases.push_back({"SparseCopiesAreNoWrap", copies, {}, false, std::nullopt});
  cases.push_back({"GenuineNoise", noise(16 * MiB, 5), {}, false, std::nullopt});
  // A freshly formatted genuine card: structures at the start, blank after.
  std::vector<std::byte> formatted(16 * MiB);
  const auto head = noise(256 * 1024, 6);
  std::copy(head.begin(), head.end(), formatted.begin());
  cases.push_back({"FormattedGenuineCard", formatted, {}, false, std::nullopt});
  // Copies that all differ from the first in one byte are no wrap: a
  // differing window outweighs any number of equal ones.
  auto almost = repeating(16 * MiB, 4 * MiB);
  for (std::uint64_t copy = 4 * MiB; copy < almost.size(); copy += 4 * MiB) almost[copy + 3] = ~almost[3];
  cases.push_back({"CopiesDifferInOneByte", almost, {}, false, std::nullopt});
  // Unrescued areas say nothing either way: the rest still shows the wrap.
  cases.push_back({"WrapsAroundAHole", repeating(16 * MiB, 2 * MiB), {{2 * MiB, 3 * MiB}}, false, 2 * MiB});
  return cases;
}

class CardContentCases : public ::testing::TestWithParam<ContentCase> {};

TEST_P(CardContentCases, AreJudged) {
  const ContentCase& c = GetParam();
  auto image = ImageReader::from_bytes(c.bytes, c.unreadable);
  const CardContent content = inspect_card_content(*image);
  EXPECT_EQ(content.reported_size, c.bytes.size());
  EXPECT_EQ(content.blank, c.blank);
  EXPECT_EQ(content.real_capacity, c.real_capacity);
}

INSTANTIATE_TEST_SUITE_P(Cases, CardContentCases, ::testing::ValuesIn(content_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A nearly empty FAT32 volume past a first MiB the card never gave (zeros
// in the image, as unread areas are): that MiB and the spread samples miss
// the few bytes the volume holds, yet the card is not blank.
TEST(CardContent, FewFilesPastAnUnreadStartAreNotBlank) {
  for (const char* program : {"sfdisk", "mkfs.fat", "mcopy"})
    if (auto missing = test::missing_program(program); !missing.empty()) GTEST_SKIP() << missing;
  test::TempDir dir;
  const auto image_path = dir.path() / "card.img";
  const auto file = dir.path() / "file.bin";
  const test::CommandResult made = test::run_shell(fmt::format(
      "truncate -s 100M {0} && printf 'label: dos\nstart=2048, size=100000, type=c\n' | sfdisk -q {0} && "
      "mkfs.fat -F 32 -s 1 -h 0 --offset 2048 {0} 50000 >/dev/null && head -c 1111 /dev/urandom > {1} && "
      "MTOOLS_SKIP_CHECK=1 mcopy -i {0}@@1048576 {1} ::/FILE.BIN && "
      "dd if=/dev/zero of={0} bs=1M count=1 conv=notrunc status=none",
      test::shell_quote(image_path.string()), test::shell_quote(file.string())));
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  auto image = ImageReader::open(image_path, {{0, MiB}});
  ASSERT_TRUE(image.has_value());
  EXPECT_FALSE(inspect_card_content(**image).blank);
}

TEST(CardContent, MessagesSayWhatTheContentMeans) {
  CardContent counterfeit{128ULL << 30, false, 8ULL << 30};
  const auto said = card_content_messages(counterfeit);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], ::testing::StartsWith(
                           "This card reports 128 GB but stores only 8 GB: data beyond 8 GB was never kept."));
  CardContent blank{64ULL << 30, true, std::nullopt};
  EXPECT_THAT(card_content_messages(blank).at(0), ::testing::StartsWith("The card returned only blank data"));
  EXPECT_TRUE(card_content_messages(CardContent{64ULL << 30, false, std::nullopt}).empty());
  EXPECT_THAT(nothing_found_message(false, {}), ::testing::HasSubstr("Try a deep scan"));
  EXPECT_THAT(nothing_found_message(true, {}), ::testing::HasSubstr("a different card reader"));
  EXPECT_THAT(nothing_found_message(true, blank), ::testing::HasSubstr("only blank data"));
}

// A terabyte card, sparse: the samples stay few whatever the size, and a
// stop request ends the look at once, judging neither.
TEST(CardContent, TerabyteImageIsSampledAndAStopEndsIt) {
  test::TempDir dir;
  const std::uint64_t tera = 1ULL << 40;
  {
    auto file = platform::File::create_new(dir / "card.img");
    ASSERT_TRUE(file);
    if (!file->set_length(tera)) GTEST_SKIP() << "this filesystem takes no sparse file of 1 TiB";
    const auto head = noise(MiB, 7);
    ASSERT_TRUE(file->write_at(0, head));
    // The same data again at 256 GiB: a card that stores 256 GiB.
    ASSERT_TRUE(file->write_at(256ULL << 30, head));
  }
  auto image = ImageReader::open(dir / "card.img", {});
  ASSERT_TRUE(image);
  const CardContent content = inspect_card_content(**image);
  EXPECT_FALSE(content.blank);
  EXPECT_EQ(content.real_capacity, std::optional<std::uint64_t>(256ULL << 30));

  std::atomic<bool> stop{true};
  const CardContent stopped = inspect_card_content(**image, &stop);
  EXPECT_FALSE(stopped.blank);
  EXPECT_FALSE(stopped.real_capacity);
}

}  // namespace
}  // namespace relvane

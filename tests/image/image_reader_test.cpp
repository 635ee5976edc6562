#include "image/image_reader.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace relvane {
namespace {

using test::TempDir;

// An image of n bytes whose byte i is (i % 251) + 1, so no real byte is zero.
std::shared_ptr<const ImageReader> open_image(const TempDir& dir, std::size_t n, ByteRanges unreadable = {}) {
  std::vector<std::byte> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::byte>(i % 251 + 1);
  test::write_bytes(dir / "card.img", bytes);
  auto reader = ImageReader::open(dir / "card.img", std::move(unreadable));
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().text());
  return reader ? *reader : nullptr;
}

std::byte expected_at(std::uint64_t i) { return static_cast<std::byte>(i % 251 + 1); }

TEST(ImageReader, ReadAtFillsPastTheEndWithZerosAndCountsRealBytes) {
  TempDir dir;
  auto reader = open_image(dir, 4096);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->length(), 4096u);

  std::vector<std::byte> buffer(100, std::byte{0x77});
  EXPECT_EQ(reader->read_at(4096, buffer), 0u);
  EXPECT_EQ(buffer, std::vector<std::byte>(100));
  EXPECT_EQ(reader->read_at(UINT64_MAX - 3, buffer), 0u);

  std::fill(buffer.begin(), buffer.end(), std::byte{0x77});
  EXPECT_EQ(reader->read_at(4000, buffer), 96u);
  for (std::size_t i = 0; i < 96; ++i) ASSERT_EQ(buffer[i], expected_at(4000 + i));
  for (std::size_t i = 96; i < 100; ++i) ASSERT_EQ(buffer[i], std::byte{0});

  // A large read, crossing several of the system's read sizes.
  std::vector<std::byte> all(4096);
  EXPECT_EQ(reader->read_at(0, all), 4096u);
  EXPECT_EQ(all[4095], expected_at(4095));
}

TEST(ImageReader, ReadRangeGivesOnlyWholeRanges) {
  TempDir dir;
  auto reader = open_image(dir, 4096);
  ASSERT_TRUE(reader);
  auto last = reader->read_range(4096 - 512, 512);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->front(), expected_at(4096 - 512));
  EXPECT_EQ(last->back(), expected_at(4095));
  EXPECT_FALSE(reader->read_range(4096 - 511, 512));
  EXPECT_FALSE(reader->read_range(UINT64_MAX - 10, 512));  // offset + count overflows
  EXPECT_FALSE(reader->read_range(10, UINT64_MAX));
  auto empty = reader->read_range(4096, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ImageReader, OverlapsUnreadableIsHalfOpen) {
  TempDir dir;
  // Given out of order: open sorts them.
  auto reader = open_image(dir, 16, {{5000, 6000}, {1000, 2000}});
  ASSERT_TRUE(reader);
  struct Case {
    std::uint64_t offset, count;
    bool overlaps;
  };
  const Case cases[] = {
      {0, 1000, false}, {0, 1001, true},  {2000, 3000, false}, {1999, 1, true}, {6000, 10, false},
      {2000, 3001, true}, {5999, 1, true}, {0, UINT64_MAX, true}, {UINT64_MAX - 1, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reader->overlaps_unreadable(c.offset, c.count), c.overlaps) << c.offset << "+" << c.count;
  EXPECT_EQ(reader->unreadable_total(), 2000u);
}

TEST(ImageReader, FullyRescuedImageHasNothingUnreadable) {
  TempDir dir;
  auto reader = open_image(dir, 1024);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->unreadable_total(), 0u);
  EXPECT_FALSE(reader->overlaps_unreadable(0, UINT64_MAX));
}

TEST(ImageReader, MissingFileIsAnOsError) {
  TempDir dir;
  auto reader = ImageReader::open(dir / "absent.img", {});
  ASSERT_FALSE(reader);
  EXPECT_NE(reader.error().text().find("(os error "), std::string::npos);
}

TEST(ImageReader, SeveralThreadsReadAtOnce) {
  TempDir dir;
  auto reader = open_image(dir, 1 << 20);
  ASSERT_TRUE(reader);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::byte> buffer(4096);
      for (std::uint64_t pos = static_cast<std::uint64_t>(t) * 4096; pos < (1 << 20); pos += 4 * 4096) {
        reader->read_at(pos, buffer);
        if (buffer[17] != expected_at(pos + 17)) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace relvane

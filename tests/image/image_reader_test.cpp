// The image reader in both its forms, an image file and bytes in memory: the
// same cases must give the same answers, so that tests and fuzz targets that
// use the memory form see what the scan sees.
#include "image/image_reader.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace relvane {
namespace {

using test::TempDir;

std::byte expected_at(std::uint64_t i) { return static_cast<std::byte>(i % 251 + 1); }

enum class Form { File, Memory };

class ImageReaderForms : public ::testing::TestWithParam<Form> {
 protected:
  // An image of n bytes whose byte i is (i % 251) + 1, so no real byte is zero.
  std::shared_ptr<const ImageReader> image(std::size_t n, ByteRanges unreadable = {}) {
    std::vector<std::byte> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = expected_at(i);
    if (GetParam() == Form::Memory) return ImageReader::from_bytes(std::move(bytes), std::move(unreadable));
    test::write_bytes(dir_ / "card.img", bytes);
    auto reader = ImageReader::open(dir_ / "card.img", std::move(unreadable));
    EXPECT_TRUE(reader) << (reader ? "" : reader.error().text());
    return reader ? *reader : nullptr;
  }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(, ImageReaderForms, ::testing::Values(Form::File, Form::Memory),
                         [](const auto& param_info) { return param_info.param == Form::File ? "File" : "Memory"; });

TEST_P(ImageReaderForms, ReadAtFillsPastTheEndWithZerosAndCountsRealBytes) {
  auto reader = image(4096);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->length(), 4096u);

  std::vector<std::byte> buffer(100, std::byte{0x77});
  EXPECT_EQ(reader->read_at(4096, buffer), 0u);
  EXPECT_EQ(buffer, std::vector<std::byte>(100));
  EXPECT_EQ(reader->read_at(UINT64_MAX - 3, buffer), 0u);
  EXPECT_EQ(reader->read_at(0, std::span<std::byte>()), 0u);

  std::fill(buffer.begin(), buffer.end(), std::byte{0x77});
  EXPECT_EQ(reader->read_at(4000, buffer), 96u);
  for (std::size_t i = 0; i < 96; ++i) ASSERT_EQ(buffer[i], expected_at(4000 + i));
  for (std::size_t i = 96; i < 100; ++i) ASSERT_EQ(buffer[i], std::byte{0});

  // A large read, crossing several of the system's read sizes.
  std::vector<std::byte> all(4096);
  EXPECT_EQ(reader->read_at(0, all), 4096u);
  EXPECT_EQ(all[4095], expected_at(4095));
}

TEST_P(ImageReaderForms, ReadRangeGivesOnlyWholeRanges) {
  auto reader = image(4096);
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

TEST_P(ImageReaderForms, UnreadableAndMissingBytesAreHalfOpen) {
  // Given out of order: the reader sorts them. The image ends at 8000, inside
  // no unreadable range, so lacking parts past the end start there.
  auto reader = image(8000, {{5000, 6000}, {1000, 2000}});
  ASSERT_TRUE(reader);
  struct Case {
    std::uint64_t offset, count;
    bool overlaps;  // overlaps_unreadable
    bool lacks;     // lacks_bytes
    ByteRanges parts;
  };
  const Case cases[] = {
      {0, 1000, false, false, {}},
      {0, 1001, true, true, {{1000, 1001}}},
      {2000, 3000, false, false, {}},
      {1999, 1, true, true, {{0, 1}}},
      {6000, 10, false, false, {}},
      {2000, 3001, true, true, {{3000, 3001}}},
      {5999, 1, true, true, {{0, 1}}},
      {500, 6000, true, true, {{500, 1500}, {4500, 5500}}},
      {7990, 20, false, true, {{10, 20}}},
      {5500, 3000, true, true, {{0, 500}, {2500, 3000}}},
      {9000, 1, false, true, {{0, 1}}},
      {1500, 0, true, false, {}},  // an empty range lacks nothing
      {0, UINT64_MAX, true, true, {{1000, 2000}, {5000, 6000}, {8000, UINT64_MAX}}},
      {UINT64_MAX - 1, 1, false, true, {{0, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reader->overlaps_unreadable(c.offset, c.count), c.overlaps) << c.offset << "+" << c.count;
    EXPECT_EQ(reader->lacks_bytes(c.offset, c.count), c.lacks) << c.offset << "+" << c.count;
    EXPECT_EQ(reader->lacking_parts(c.offset, c.count), c.parts) << c.offset << "+" << c.count;
  }
  EXPECT_EQ(reader->unreadable_total(), 2000u);
  // Unreadable bytes still read as the image holds them.
  std::vector<std::byte> byte(1);
  EXPECT_EQ(reader->read_at(1500, byte), 1u);
  EXPECT_EQ(byte[0], expected_at(1500));
}

TEST_P(ImageReaderForms, FullyRescuedImageHasNothingUnreadable) {
  auto reader = image(1024);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->unreadable_total(), 0u);
  EXPECT_FALSE(reader->overlaps_unreadable(0, UINT64_MAX));
  EXPECT_FALSE(reader->lacks_bytes(0, 1024));
}

TEST_P(ImageReaderForms, EmptyImageLacksEveryByte) {
  auto reader = image(0);
  ASSERT_TRUE(reader);
  std::vector<std::byte> buffer(8, std::byte{0x77});
  EXPECT_EQ(reader->read_at(0, buffer), 0u);
  EXPECT_EQ(buffer, std::vector<std::byte>(8));
  EXPECT_TRUE(reader->lacks_bytes(0, 1));
  EXPECT_TRUE(reader->read_range(0, 0));
  EXPECT_FALSE(reader->read_range(0, 1));
}

TEST_P(ImageReaderForms, SeveralThreadsReadAtOnce) {
  auto reader = image(1 << 20);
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

TEST(ImageReader, MissingFileIsAnOsError) {
  TempDir dir;
  auto reader = ImageReader::open(dir / "absent.img", {});
  ASSERT_FALSE(reader);
  EXPECT_NE(reader.error().text().find("(os error "), std::string::npos);
}

}  // namespace
}  // namespace relvane

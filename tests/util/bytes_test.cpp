#include "util/bytes.h"

#include <array>
#include <stdexcept>

#include <gtest/gtest.h>

namespace relvane {
namespace {

constexpr std::array<std::byte, 9> kBytes{std::byte{0x01}, std::byte{0x23}, std::byte{0x45},
                                          std::byte{0x67}, std::byte{0x89}, std::byte{0xAB},
                                          std::byte{0xCD}, std::byte{0xEF}, std::byte{0xFE}};

TEST(Bytes, BothByteOrdersReadTheSameBytes) {
  const std::span<const std::byte> b(kBytes);
  EXPECT_EQ(byte_at(b, 8), 0xFEu);
  EXPECT_EQ(le16(b, 0), 0x2301u);
  EXPECT_EQ(be16(b, 0), 0x0123u);
  EXPECT_EQ(le32(b, 1), 0x89674523u);
  EXPECT_EQ(be32(b, 1), 0x23456789u);
  EXPECT_EQ(le64(b, 0), 0xEFCDAB8967452301u);
  EXPECT_EQ(be64(b, 0), 0x0123456789ABCDEFu);
  EXPECT_EQ(be64(b, 1), 0x23456789ABCDEFFEu);
}

TEST(Bytes, ReadsPastTheEndThrowOrGiveNothing) {
  const std::span<const std::byte> b(kBytes);
  EXPECT_THROW((void)be32(b, 6), std::out_of_range);
  EXPECT_THROW((void)le64(b, 2), std::out_of_range);
  EXPECT_THROW((void)be16(b, SIZE_MAX), std::out_of_range);
  EXPECT_EQ(try_be<std::uint32_t>(b, 5), 0xABCDEFFEu);
  EXPECT_FALSE(try_be<std::uint32_t>(b, 6));
  EXPECT_FALSE(try_le<std::uint16_t>(b, SIZE_MAX));
  EXPECT_FALSE(try_be<std::uint8_t>(b.first(0), 0));
}

}  // namespace
}  // namespace relvane

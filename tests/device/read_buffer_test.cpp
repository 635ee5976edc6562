// Card reads go into page-aligned buffers, as unbuffered device reads need.
#include "device/read_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace relvane {
namespace {

TEST(ReadBuffer, IsPageAlignedAndZeroFilled) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{512}, std::size_t{4097}, std::size_t{1} << 20}) {
    ReadBuffer buffer(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096, 0u) << size;
    EXPECT_EQ(buffer.size(), size);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(buffer.data()[i], std::byte{0}) << size << " at " << i;
  }
}

}  // namespace
}  // namespace relvane

// Local wall-clock times and UTC instants, both ways, under a fixed zone
// with summer time so that the zone rules take part.
#include "platform/local_time.h"

#include <optional>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace relvane::platform {
namespace {

constexpr FileTime kSecond = 10'000'000ULL;

class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rules spelled out, so that no time-zone database is needed.
    zone_.emplace("CET-1CEST,M3.5.0,M10.5.0/3");
    if (!zone_->skip_reason().empty()) GTEST_SKIP() << zone_->skip_reason();
  }
  std::optional<test::TimeZoneForTest> zone_;
};

TEST_F(BerlinTime, UtcInstantsShowAsLocalTimeAndBack) {
  // 2024-07-01 10:00:00 UTC is 12:00 in Berlin (summer time); 2024-01-15
  // 10:00:00 UTC is 11:00 (winter time).
  const FileTime july = kUnixEpochAsFileTime + 1'719'828'000ULL * kSecond;
  const FileTime january = kUnixEpochAsFileTime + 1'705'312'800ULL * kSecond;
  const auto summer = utc_to_local_time(july);
  ASSERT_TRUE(summer);
  EXPECT_EQ(std::tie(summer->year, summer->month, summer->day, summer->hour, summer->minute), std::tuple(2024, 7, 1, 12, 0));
  const auto winter = utc_to_local_time(january);
  ASSERT_TRUE(winter);
  EXPECT_EQ(winter->hour, 11);
  EXPECT_EQ(local_time_to_utc(*summer), july);
  EXPECT_EQ(local_time_to_utc(*winter), january);
  EXPECT_FALSE(utc_to_local_time(kUnixEpochAsFileTime - kSecond));
}

}  // namespace
}  // namespace relvane::platform

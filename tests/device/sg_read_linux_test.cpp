// Reading SCSI and USB card readers through SG_IO: the READ command built
// for a read and its time limit, and how each answer of the kernel and the
// device is taken (rescued, failed once, gone).
//
// These machines have no SCSI generic devices and load no kernel modules,
// so the ioctl itself is not run here; it is run by hand on a USB card
// reader before a release (see the README).
#include "device/linux/sg_read.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace relvane::linux_backend {
namespace {

using namespace std::chrono_literals;

TEST(SgReadRequest, Read10WhileItFitsRead16Beyond) {
  const auto small = sg_read_request(0x12345600, 1'048'576, 512, 5s);
  EXPECT_EQ(small.cdb_length, 10);
  EXPECT_EQ(small.lba, 0x12345600u / 512);
  EXPECT_EQ(small.blocks, 2048u);
  EXPECT_EQ(small.timeout_ms, 5000u);
  const std::vector<std::uint8_t> read10(small.cdb.begin(), small.cdb.begin() + 10);
  EXPECT_EQ(read10, (std::vector<std::uint8_t>{0x28, 0, 0x00, 0x09, 0x1A, 0x2B, 0, 0x08, 0x00, 0}));

  // A terabyte card: block addresses past 2^32 sectors of 512 bytes need READ(16).
  const std::uint64_t far = (1ULL << 41) + 4096;
  const auto big = sg_read_request(far, 4096, 512, 60s);
  EXPECT_EQ(big.cdb_length, 16);
  const std::vector<std::uint8_t> read16(big.cdb.begin(), big.cdb.end());
  EXPECT_EQ(read16, (std::vector<std::uint8_t>{0x88, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0, 0}));
  EXPECT_EQ(big.timeout_ms, 60'000u);

  // The last sector below 2^32 still fits READ(10); a count past 65535 does not.
  EXPECT_EQ(sg_read_request((0xFFFFFFFFULL - 1) * 512, 512, 512, 1s).cdb_length, 10);
  EXPECT_EQ(sg_read_request(0, 65'536ULL * 512, 512, 1s).cdb_length, 16);
  // 4 KiB sectors count in their own size.
  EXPECT_EQ(sg_read_request(8192, 8192, 4096, 1s).lba, 2u);
  EXPECT_EQ(sg_read_request(8192, 8192, 4096, 1s).blocks, 2u);
  // No limit of ours: the kernel's longest.
  EXPECT_EQ(sg_read_request(0, 512, 512, 0ms).timeout_ms, UINT32_MAX);
}

struct AnswerCase {
  const char* name;
  SgAnswer answer;
  std::vector<std::uint8_t> sense;
  ReadOutcome outcome;
};

SgAnswer with_status(std::uint8_t status) {
  SgAnswer a;
  a.status = status;
  return a;
}
SgAnswer with_resid(std::int32_t resid) {
  SgAnswer a;
  a.resid = resid;
  return a;
}
SgAnswer with_host(std::uint16_t host) {
  SgAnswer a;
  a.host_status = host;
  return a;
}
SgAnswer with_driver(std::uint16_t driver) {
  SgAnswer a;
  a.driver_status = driver;
  return a;
}
SgAnswer with_errno(int code) {
  SgAnswer a;
  a.ioctl_errno = code;
  return a;
}

class SgAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SgAnswers, AreTakenAs) {
  AnswerCase c = GetParam();
  c.answer.sense = c.sense;
  EXPECT_EQ(classify_sg_answer(c.answer), c.outcome);
}

// Fixed-format sense: response code, 0, key, ..., ASC at byte 12.
std::vector<std::uint8_t> fixed_sense(std::uint8_t key, std::uint8_t asc) {
  std::vector<std::uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  return s;
}

std::vector<std::uint8_t> descriptor_sense(std::uint8_t key, std::uint8_t asc) { return {0x72, key, asc, 0, 0, 0, 0, 0}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SgAnswers,
    ::testing::Values(
        AnswerCase{"Good", SgAnswer(), {}, ReadOutcome::Ok},
        AnswerCase{"GoodButShort", with_resid(512), {}, ReadOutcome::ReadError},
        AnswerCase{"RecoveredError", with_status(2), fixed_sense(0x01, 0x17), ReadOutcome::Ok},
        AnswerCase{"MediumError", with_status(2), fixed_sense(0x03, 0x11), ReadOutcome::ReadError},
        AnswerCase{"MediumErrorDescriptorSense", with_status(2), descriptor_sense(0x03, 0x11), ReadOutcome::ReadError},
        AnswerCase{"HardwareError", with_status(2), fixed_sense(0x04, 0x44), ReadOutcome::ReadError},
        AnswerCase{"MediumNotPresent", with_status(2), fixed_sense(0x02, 0x3A), ReadOutcome::Gone},
        AnswerCase{"MediumNotPresentDescriptorSense", with_status(2), descriptor_sense(0x02, 0x3A), ReadOutcome::Gone},
        AnswerCase{"NotReadyBecomingReady", with_status(2), fixed_sense(0x02, 0x04), ReadOutcome::ReadError},
        AnswerCase{"MediumChanged", with_status(2), fixed_sense(0x06, 0x28), ReadOutcome::Gone},
        AnswerCase{"ResetUnitAttention", with_status(2), fixed_sense(0x06, 0x29), ReadOutcome::ReadError},
        AnswerCase{"CheckConditionWithoutSense", with_status(2), {}, ReadOutcome::ReadError},
        AnswerCase{"Busy", with_status(0x08), {}, ReadOutcome::ReadError},
        AnswerCase{"HostTimedOut", with_host(0x03), {}, ReadOutcome::TimedOut},
        AnswerCase{"HostAborted", with_host(0x05), {}, ReadOutcome::TimedOut},
        AnswerCase{"DriverTimedOut", with_driver(0x06), {}, ReadOutcome::TimedOut},
        AnswerCase{"NoConnection", with_host(0x01), {}, ReadOutcome::Gone},
        AnswerCase{"BadTarget", with_host(0x04), {}, ReadOutcome::Gone},
        AnswerCase{"HostError", with_host(0x07), {}, ReadOutcome::ReadError},
        AnswerCase{"BusReset", with_host(0x08), {}, ReadOutcome::ReadError},
        AnswerCase{"DeviceGoneUnderTheIoctl", with_errno(ENODEV), {}, ReadOutcome::Gone},
        AnswerCase{"NoMedium", with_errno(ENOMEDIUM), {}, ReadOutcome::Gone},
        AnswerCase{"IoError", with_errno(EIO), {}, ReadOutcome::ReadError}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(SgRead, RefusedRequestsGoTheOrdinaryWay) {
  for (int code : {EINVAL, ENOTTY, ENOSYS, EPERM, EACCES}) EXPECT_TRUE(sg_refused(code)) << code;
  for (int code : {0, EIO, ENODEV, ENOMEDIUM}) EXPECT_FALSE(sg_refused(code)) << code;
}

TEST(SgRead, RealReaderNotAvailable) {
  GTEST_SKIP() << "SG_IO needs a SCSI or USB card reader (/dev/sdX); these machines have none and load no kernel "
                  "modules, so the SG_IO path is tested through its request and answers above and run by hand on a "
                  "USB reader before a release";
}

}  // namespace
}  // namespace relvane::linux_backend

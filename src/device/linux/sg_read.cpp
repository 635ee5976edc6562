/*
 * Reads sectors by sending SCSI READ commands through the SG_IO ioctl, so that each command
 * carries its own time limit. sg_read builds the command with sg_read_request, issues it, gathers
 * the status fields into an SgAnswer and lets classify_sg_answer reduce them to one outcome. An
 * errno that sg_refused recognises is handed back as it is, which lets the card reader switch to
 * pread. Nothing is kept between calls, and sg_capable tells beforehand whether a device takes
 * this route.
 */
#include "device/linux/sg_read.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "device/card_reader.h"

namespace relvane::linux_backend {

namespace {

constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kRead16 = 0x88;

// SCSI status, host status and driver status values (as the kernel's
// scsi.h names them; the user-space headers do not carry them all).
constexpr std::uint8_t kStatusGood = 0x00;
constexpr std::uint8_t kStatusCheckCondition = 0x02;
constexpr std::uint8_t kStatusConditionMet = 0x04;
constexpr std::uint16_t kDidOk = 0x00;
constexpr std::uint16_t kDidNoConnect = 0x01;
constexpr std::uint16_t kDidTimeOut = 0x03;
constexpr std::uint16_t kDidBadTarget = 0x04;
constexpr std::uint16_t kDidAbort = 0x05;
constexpr std::uint16_t kDriverTimeout = 0x06;

// Sense keys and the additional sense codes that matter here.
constexpr std::uint8_t kSenseRecovered = 0x01;
constexpr std::uint8_t kSenseNotReady = 0x02;
constexpr std::uint8_t kSenseUnitAttention = 0x06;
constexpr std::uint8_t kAscMediumNotPresent = 0x3A;
constexpr std::uint8_t kAscMediumChanged = 0x28;

// Writes the low bytes of value most significant first, as SCSI commands expect: 0x12345 in 4
// bytes becomes 00 01 23 45.
void put_be(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

struct Sense {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
};

// Fixed (0x70, 0x71) and descriptor (0x72, 0x73) formats.
Sense sense_of(std::span<const std::uint8_t> sense) {
  if (sense.empty()) return {};
  // The top bit is a separate validity flag, not part of the format code.
  const std::uint8_t code = sense[0] & 0x7F;
  // Fixed format keeps the key in byte 2 and the additional code in byte 12. Sense data too short
  // to reach byte 12 still yields its key, with code 0.
  if ((code == 0x70 || code == 0x71) && sense.size() >= 3)
    return {static_cast<std::uint8_t>(sense[2] & 0x0F), sense.size() >= 13 ? sense[12] : std::uint8_t{0}};
  if ((code == 0x72 || code == 0x73) && sense.size() >= 3)
    return {static_cast<std::uint8_t>(sense[1] & 0x0F), sense[2]};
  return {};
}

}  // namespace

SgReadRequest sg_read_request(std::uint64_t pos, std::size_t len, std::uint32_t sector_size,
                              std::chrono::milliseconds timeout) {
  SgReadRequest r;
  // A sector size of 0 would divide by zero below. pos and len must be whole sectors, since the
  // divisions drop any remainder.
  const std::uint64_t sector = sector_size == 0 ? 512 : sector_size;
  r.lba = pos / sector;
  r.blocks = static_cast<std::uint32_t>(len / sector);
  // The kernel takes milliseconds in 32 bits; none means its own longest.
  r.timeout_ms = timeout.count() <= 0 ? UINT32_MAX
                                      : static_cast<std::uint32_t>(std::min<std::int64_t>(timeout.count(), UINT32_MAX));
  // The short command has room for a 32-bit address and a 16-bit block count. With 512-byte
  // sectors, a read at 2 TiB starts at block 0x100000000 and so takes the 16-byte form.
  if (r.lba + r.blocks <= 0xFFFFFFFFULL && r.blocks <= 0xFFFF) {
    r.cdb_length = 10;
    r.cdb[0] = kRead10;
    put_be(&r.cdb[2], r.lba, 4);
    put_be(&r.cdb[7], r.blocks, 2);
  } else {
    r.cdb_length = 16;
    r.cdb[0] = kRead16;
    put_be(&r.cdb[2], r.lba, 8);
    put_be(&r.cdb[10], r.blocks, 4);
  }
  return r;
}

// Checks run from the outermost layer inwards: ioctl, host adapter, driver, then the device's own
// status. An inner field means something only when the layers outside it report no failure.
ReadOutcome classify_sg_answer(const SgAnswer& a) {
  if (a.ioctl_errno != 0) return classify_errno_read_error(a.ioctl_errno);
  switch (a.host_status) {
    case kDidOk: break;
    case kDidNoConnect:
    case kDidBadTarget: return ReadOutcome::Gone;
    case kDidTimeOut:
    case kDidAbort: return ReadOutcome::TimedOut;
    default: return ReadOutcome::ReadError;
  }
  if ((a.driver_status & 0x0F) == kDriverTimeout) return ReadOutcome::TimedOut;
  if (a.status == kStatusGood || a.status == kStatusConditionMet)
    return a.resid == 0 ? ReadOutcome::Ok : ReadOutcome::ReadError;
  if (a.status != kStatusCheckCondition) return ReadOutcome::ReadError;
  const Sense sense = sense_of(a.sense);
  // The device corrected the error itself, so the data counts as good provided that all of it
  // arrived.
  if (sense.key == kSenseRecovered) return a.resid == 0 ? ReadOutcome::Ok : ReadOutcome::ReadError;
  if (sense.key == kSenseNotReady && sense.asc == kAscMediumNotPresent) return ReadOutcome::Gone;
  if (sense.key == kSenseUnitAttention && sense.asc == kAscMediumChanged) return ReadOutcome::Gone;
  return ReadOutcome::ReadError;
}

// These codes say the request was not accepted, rather than that a sector is bad. read_through_sg
// then rereads the whole range with pread, including pieces already done.
bool sg_refused(int ioctl_errno) {
  return ioctl_errno == EINVAL || ioctl_errno == ENOTTY || ioctl_errno == ENOSYS || ioctl_errno == EPERM ||
         ioctl_errno == EACCES || ioctl_errno == ENOMEM;
}

bool sg_capable(int fd) {
  int version = 0;
  // Version 3 of the sg interface introduced the sg_io_hdr structure that sg_read fills in.
  return ::ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000;
}

ReadResult sg_read(int fd, std::uint64_t pos, std::byte* buffer, std::size_t len, std::uint32_t sector_size,
                   std::chrono::milliseconds timeout) {
  const SgReadRequest request = sg_read_request(pos, len, sector_size, timeout);
  std::array<std::uint8_t, 64> sense{};
  // cmdp takes a pointer to non-const bytes, so the command is copied out of the const request.
  std::array<std::uint8_t, 16> cdb = request.cdb;
  sg_io_hdr_t hdr{};
  hdr.interface_id = 'S';
  // From the device only: a READ moves data to us and nothing to the card.
  hdr.dxfer_direction = SG_DXFER_FROM_DEV;
  hdr.cmd_len = request.cdb_length;
  hdr.cmdp = cdb.data();
  hdr.mx_sb_len = static_cast<unsigned char>(sense.size());
  hdr.sbp = sense.data();
  hdr.dxfer_len = static_cast<unsigned int>(len);
  hdr.dxferp = buffer;
  hdr.timeout = request.timeout_ms;
  SgAnswer answer;
  // A zero return only means the command was carried through; the device may still have failed it,
  // which the status fields show.
  if (::ioctl(fd, SG_IO, &hdr) != 0) {
    answer.ioctl_errno = errno;
  } else {
    answer.status = hdr.status;
    answer.host_status = hdr.host_status;
    answer.driver_status = hdr.driver_status;
    answer.resid = hdr.resid;
    // The span points into the local sense array, so the answer must not outlive this call.
    answer.sense = std::span<const std::uint8_t>(sense.data(), std::min<std::size_t>(hdr.sb_len_wr, sense.size()));
  }
  if (sg_refused(answer.ioctl_errno)) return {ReadOutcome::ReadError, answer.ioctl_errno};
  const ReadOutcome outcome = classify_sg_answer(answer);
  // Without an errno the code combines both statuses: host status 3 with status 0 gives 768.
  return {outcome, answer.ioctl_errno != 0 ? answer.ioctl_errno : (answer.host_status << 8 | answer.status)};
}

}  // namespace relvane::linux_backend

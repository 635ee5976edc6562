// Reading a SCSI or USB card reader through SG_IO: a READ command with a
// time limit that the kernel itself enforces, so a sector that stalls is
// given up after the limit instead of after the block layer's minutes of
// retries. The request and the reading of its answer are plain functions,
// apart from the ioctl, so they are tested without a SCSI device.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/card_source.h"

namespace relvane::linux_backend {

// What a READ of len bytes at pos asks: READ(10) while the block address and
// count fit it, READ(16) beyond (cards over 2 TiB of sectors, or long reads).
struct SgReadRequest {
  std::array<std::uint8_t, 16> cdb{};
  std::uint8_t cdb_length = 0;
  std::uint64_t lba = 0;
  std::uint32_t blocks = 0;
  std::uint32_t timeout_ms = 0;
};

// pos and len are whole sectors. A zero limit asks the longest the kernel
// allows (the request carries no limit of ours).
SgReadRequest sg_read_request(std::uint64_t pos, std::size_t len, std::uint32_t sector_size,
                              std::chrono::milliseconds timeout);

// The answer of one SG_IO READ: the ioctl's errno (0 when it returned), the
// SCSI status, the host and driver status, the bytes not transferred and the
// sense data.
struct SgAnswer {
  int ioctl_errno = 0;
  std::uint8_t status = 0;
  std::uint16_t host_status = 0;
  std::uint16_t driver_status = 0;
  std::int32_t resid = 0;
  std::span<const std::uint8_t> sense;
};

// Ok (rescued), ReadError or TimedOut (the area failed once and is tried
// again later), Gone (the card or reader went away), Cancelled.
ReadOutcome classify_sg_answer(const SgAnswer& answer);

// Whether the open device answers SG_IO (a SCSI disk: most USB readers).
bool sg_capable(int fd);

// Whether an ioctl error means the device takes no such request here (too
// long, or SG_IO refused), so that the read should go the ordinary way.
bool sg_refused(int ioctl_errno);

// One READ through SG_IO into buffer; the outcome and the code behind it
// (the ioctl's errno, or the host status times 256 plus the SCSI status).
ReadResult sg_read(int fd, std::uint64_t pos, std::byte* buffer, std::size_t len, std::uint32_t sector_size,
                   std::chrono::milliseconds timeout);

}  // namespace relvane::linux_backend

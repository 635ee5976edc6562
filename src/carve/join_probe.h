// How far a candidate file's bytes read soundly from their start, for the
// search that joins a fragmented file's pieces: a probe stops at the first
// sign of foreign bytes and says where it met them, so that a wrong join is
// seen near the join and the search can try another one there.
//
//   Probe p = probe_jpeg(bytes, stop);
//   if (p.outcome == ProbeOutcome::Broken) retry_near(p.at);
//
// A Whole probe is no verdict: the caller confirms a candidate with the
// format's verifier (verify_file) before it trusts it.
#pragma once

#include <atomic>
#include <cstdint>

#include "carve/verify.h"

namespace relvane {

enum class ProbeOutcome : std::uint8_t {
  Whole,    // read to the end without a fault
  Broken,   // a fault met between bytes `at` and `through`: the foreign bytes begin before `through`
  Unknown,  // cannot tell: stopped, too large, or no structure to follow
};

struct Probe {
  ProbeOutcome outcome = ProbeOutcome::Unknown;
  std::uint64_t at = 0;
  std::uint64_t through = 0;
};

// Decodes a JPEG until its first corruption warning or error, and checks
// that its end-of-image marker is its last two bytes.
Probe probe_jpeg(const FileBytes& bytes, const std::atomic<bool>& stop);

// Whether a JPEG shows, without being decoded, a sign that foreign bytes lie
// inside it: past its headers, a marker that cannot stand in entropy-coded
// data, restart markers out of turn, a long run of one byte (zeros) or of
// bytes below 0x80 (text), no end marker at its end, or other data after it (but a
// picture stored after it, as a Multi-Picture Format preview is). Most
// foreign bytes show so; only a decode finds another JPEG's entropy-coded
// data in their place. Reads the file once, with no decoder.
bool jpeg_shows_break(const FileBytes& bytes, const std::atomic<bool>& stop);

// Walks an ISO media file's boxes and each track's samples (the NAL units
// of H.264 and HEVC samples chained to their sizes) until the first fault.
Probe probe_isobmff(const FileBytes& bytes, const std::atomic<bool>& stop);

}  // namespace relvane

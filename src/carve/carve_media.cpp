// Carvers for video, audio and the photos stored like video: ISO base media
// files (MP4, MOV, 3GP, M4A, HEIC, AVIF, CR3), RIFF containers (AVI, WAV,
// WebP), MP3 behind an ID3v2 tag, and MPEG transport streams in 192-byte
// packets. Each reads a few header bytes per box, chunk, frame or packet.
// An end is proven where the structure confirms it: the index box after the
// media data, RIFF chunks that add up to the RIFF size, the tag after an
// MP3's last frame. Streams of frames or packets have no end mark: their end
// is where the frames stop, an estimate.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "carve/carvers.h"
#include "carve/structures.h"
#include "util/bytes.h"

namespace relvane::carve {

namespace {

constexpr std::uint64_t kMp3Limit = 2 * kGiB;
constexpr std::uint64_t kMinMp3Frames = 16;
constexpr std::uint64_t kMinTransportPackets = 1024;
constexpr std::uint64_t kTransportPacket = 192;
// Bounds for hostile files only: real ones hold a handful of top-level
// chunks and of boxes in an index box.
constexpr unsigned kMaxRiffChunks = 4096;
constexpr unsigned kMaxChildBoxes = 100000;

// Top-level boxes that can follow the file-type box in the files we carve;
// anything else (zeros, another file) ends the file.
bool is_top_level_box(std::span<const std::byte> type) {
  static constexpr std::array<std::string_view, 18> kTypes{"PICT", "mfra", "udta", "meta", "uuid", "wide",
                                                           "free", "moof", "emsg", "junk", "pdin", "skip",
                                                           "styp", "mdat", "prft", "pnot", "moov", "sidx"};
  return std::any_of(kTypes.begin(), kTypes.end(), [&](std::string_view t) { return is_text(type, 0, t); });
}

bool is_container_box(std::span<const std::byte> type) {
  return is_text(type, 0, "moov") || is_text(type, 0, "meta") || is_text(type, 0, "moof") ||
         is_text(type, 0, "mfra") || is_text(type, 0, "udta");
}

// True when the boxes in [p, end) follow each other exactly up to end: the
// size of the box that holds them agrees with what it holds.
bool boxes_fill(CarveWindow& window, std::uint64_t p, std::uint64_t end) {
  for (unsigned boxes = 0; p < end; ++boxes) {
    const auto header = window.bytes_at(p, 8);
    if (!header || boxes == kMaxChildBoxes) return false;
    const std::uint32_t size = be32(*header, 0);
    const auto large = size == 1 ? window.u64_be(p + 8) : std::optional<std::uint64_t>(0);
    // The last box may run to the end of the one that holds it.
    const auto box = large ? box_length(size, *large, end - p) : std::nullopt;
    if (!box || box->length > end - p) return false;
    p += box->length;
  }
  return p == end;
}

// An index box (movie, metadata, fragment) whose children fill it exactly.
// A metadata box is a full box (4 bytes of version and flags before its
// children) in ISO files, a plain one in QuickTime files.
bool box_is_whole(CarveWindow& window, std::uint64_t p, std::uint64_t header_size, std::uint64_t end,
                  std::span<const std::byte> type) {
  if (is_text(type, 0, "meta") && boxes_fill(window, p + header_size + 4, end)) return true;
  return boxes_fill(window, p + header_size, end);
}

const char* isobmff_extension(std::span<const std::byte> brand) {
  const auto is = [&](std::string_view t) { return is_text(brand, 0, t); };
  if (is("M4V ")) return "m4v";
  if (is("M4A ")) return "m4a";
  if (is("avif")) return "avif";
  if (is("crx ")) return "cr3";
  for (std::string_view heif : {"heic", "heim", "heis", "heix", "hevc", "mif1", "msf1"})
    if (is(heif)) return "heic";
  if (is("qt  ")) return "mov";
  if (is("3g")) return "3gp";
  return "mp4";
}

}  // namespace

Outcome carve_isobmff(CarveWindow& window) {
  const auto ftyp = window.bytes_at(0, 12);
  if (!ftyp) return std::nullopt;
  const std::uint32_t ftyp_size = be32(*ftyp, 0);
  const auto brand = ftyp->subspan(8, 4);
  if (ftyp_size < 16 || ftyp_size > 1024 || ftyp_size % 4 != 0 ||
      !std::all_of(brand.begin(), brand.end(), [](std::byte b) { return b >= std::byte{0x20} && b <= std::byte{0x7E}; }))
    return std::nullopt;
  const char* extension = isobmff_extension(brand);

  bool mdat = false;
  bool described = false;  // a moov or meta box: the file says what its data is
  bool cut = false;        // the last box has no usable end
  std::vector<CarvePlace> places;  // the boxes other than media data
  // The last whole box: where it starts, its header size, and its type.
  std::uint64_t last = 0;
  std::uint64_t last_header = 0;
  std::array<std::byte, 4> last_type{};
  std::uint64_t p = ftyp_size;
  // Every box is at least 8 bytes long, so the walk ends at the image's end.
  while (true) {
    const auto header = window.bytes_at(p, 8);
    if (!header || !is_top_level_box(header->subspan(4, 4))) break;
    std::array<std::byte, 4> type{};
    std::copy_n(header->begin() + 4, 4, type.begin());
    const bool is_mdat = is_text(type, 0, "mdat");
    std::uint64_t size = be32(*header, 0);
    std::uint64_t header_size = 8;
    if (size == 0) {  // runs to the end of its file, wherever that was
      cut = true;
      break;
    }
    if (size == 1) {
      const auto large = window.u64_be(p + 8);
      if (!large) break;
      size = *large;
      header_size = 16;
    }
    if (size < header_size) break;
    mdat = mdat || is_mdat;
    described = described || is_text(type, 0, "moov") || is_text(type, 0, "meta");
    const std::uint64_t end = checked_add(p, size).value_or(UINT64_MAX);
    if (end > window.available()) {
      p = window.available();
      cut = true;
      break;
    }
    if (!is_mdat && places.size() < 64) places.push_back({p, end});
    last = p;
    last_header = header_size;
    last_type = type;
    p = end;
  }
  if (!mdat && !described) return std::nullopt;
  // Each box's size is confirmed by the box that follows it; the last one's
  // only when it is an index box whose children fill it. Media data last
  // (an index written first) ends where its size field says.
  CarveHit hit = cut || !described                                   ? estimated(extension, p)
                 : is_container_box(last_type) && box_is_whole(window, last, last_header, p, last_type)
                     ? proven(extension, p)
                     : from_header(extension, p);
  hit.places = std::move(places);
  return hit;
}

// True when the chunks in [p, end) follow each other exactly up to end. An
// odd-sized chunk is followed by a pad byte, which some writers leave out.
bool chunks_fill(CarveWindow& window, std::uint64_t p, std::uint64_t end) {
  for (unsigned chunks = 0; p < end; ++chunks) {
    const auto header = window.bytes_at(p, 8);
    if (!header || chunks == kMaxRiffChunks || !is_chunk_id(*header)) return false;
    const std::uint32_t size = le32(*header, 4);
    std::uint64_t next = p + 8 + size;
    if (next > end) return false;
    if ((size & 1) != 0 && next < end) {
      const auto id = window.bytes_at(next, 4);
      if (!id || !is_chunk_id(*id)) ++next;
    }
    p = next;
  }
  return p == end;
}

Outcome carve_riff(CarveWindow& window) {
  const auto header = window.bytes_at(0, 12);
  if (!header) return std::nullopt;
  const std::uint32_t size = le32(*header, 4);
  const char* extension = is_text(*header, 8, "WAVE")   ? "wav"
                          : is_text(*header, 8, "WEBP") ? "webp"
                          : is_text(*header, 8, "AVI ") ? "avi"
                                                        : nullptr;
  if (!extension || size < 12) return std::nullopt;
  std::uint64_t end = std::uint64_t{size} + 8;
  // The RIFF size alone says where the file ends; the chunks inside must add
  // up to it for the end to be proven.
  bool whole = chunks_fill(window, 12, end);
  if (std::string_view(extension) == "avi") {
    // OpenDML extension chunks follow the first one; each is at least 8 bytes.
    while (auto next = window.bytes_at(end, 12)) {
      if (!is_text(*next, 0, "RIFF") || !is_text(*next, 8, "AVIX")) break;
      const std::uint64_t start = end;
      end += std::uint64_t{le32(*next, 4)} + 8;
      whole = whole && chunks_fill(window, start + 12, end);
    }
  }
  if (end > window.available()) return estimated(extension, window.available());
  return whole ? proven(extension, end) : from_header(extension, end);
}

Outcome carve_mp3(CarveWindow& window) {
  const auto tag = window.bytes_at(0, 10);
  if (!tag) return std::nullopt;
  const std::uint8_t version = byte_at(*tag, 3);
  if (version < 2 || version > 4 || byte_at(*tag, 4) == 0xFF) return std::nullopt;
  std::uint64_t tag_size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if (byte_at(*tag, i) >= 0x80) return std::nullopt;
    tag_size = tag_size << 7 | byte_at(*tag, i);
  }
  const bool footer = (byte_at(*tag, 5) & 0x10) != 0;
  std::uint64_t p = 10 + tag_size + (footer ? 10 : 0);
  std::uint64_t frames = 0;
  while (p <= kMp3Limit) {
    const auto header = window.bytes_at(p, 4);
    if (!header) break;
    const auto length = mp3_frame_length(*header);
    // A frame cut off by the end of the image is not counted.
    if (!length || p + *length > window.available()) break;
    p += *length;
    ++frames;
  }
  if (frames < kMinMp3Frames) return std::nullopt;
  // Frames have no end mark: only the ID3v1 tag after the last one marks it.
  const auto v1 = window.bytes_at(p, 128);
  CarveHit hit = v1 && is_text(*v1, 0, "TAG") ? proven("mp3", p + 128) : estimated("mp3", p);
  // A cover picture lies inside the tag.
  hit.places.push_back({0, 10 + tag_size});
  return hit;
}

Outcome carve_m2ts(CarveWindow& window) {
  std::uint64_t packets = 0;
  // Each packet is a 4-byte time code and a 188-byte transport packet that
  // starts with its sync byte.
  while (true) {
    const auto sync = window.u8(packets * kTransportPacket + 4);
    if (!sync || *sync != 0x47) break;
    ++packets;
  }
  if (packets < kMinTransportPackets) return std::nullopt;
  // A stream has no end mark: it ends where the packets stop.
  CarveHit hit = estimated("mts", packets * kTransportPacket);
  hit.stride = kTransportPacket;
  return hit;
}

}  // namespace relvane::carve

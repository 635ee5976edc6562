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

// A box inside [p, end): where it starts, its header's size and where it ends.
struct Box {
  std::uint64_t at = 0;
  std::uint64_t header = 0;
  std::uint64_t end = 0;
  std::uint64_t content() const { return at + header; }
};

// Walks the boxes in [p, end) one after the other, passing each to `each`
// until it returns false, and returns where the walk stopped: at end when
// the boxes fill the span exactly. The last box may run to the end of the
// one that holds them (size 0).
template <typename Each>
std::uint64_t walk_boxes(CarveWindow& window, std::uint64_t p, std::uint64_t end, Each&& each) {
  for (unsigned boxes = 0; p < end; ++boxes) {
    const auto header = window.bytes_at(p, 8);
    if (!header || boxes == kMaxChildBoxes) return p;
    const std::uint32_t size = be32(*header, 0);
    std::array<std::byte, 4> type{};
    std::copy_n(header->begin() + 4, 4, type.begin());
    const auto large = size == 1 ? window.u64_be(p + 8) : std::optional<std::uint64_t>(0);
    const auto box = large ? box_length(size, *large, end - p) : std::nullopt;
    if (!box || box->length > end - p) return p;
    if (!each(Box{p, box->header, p + box->length}, std::span<const std::byte>(type))) return p;
    p += box->length;
  }
  return p;
}

// True when the boxes in [p, end) follow each other exactly up to end: the
// size of the box that holds them agrees with what it holds.
bool boxes_fill(CarveWindow& window, std::uint64_t p, std::uint64_t end) {
  return walk_boxes(window, p, end, [](const Box&, std::span<const std::byte>) { return true; }) == end;
}

// An index box (movie, metadata, fragment) whose children fill it exactly.
// A metadata box is a full box (4 bytes of version and flags before its
// children) in ISO files, a plain one in QuickTime files.
bool box_is_whole(CarveWindow& window, std::uint64_t p, std::uint64_t header_size, std::uint64_t end,
                  std::span<const std::byte> type) {
  if (is_text(type, 0, "meta") && boxes_fill(window, p + header_size + 4, end)) return true;
  return boxes_fill(window, p + header_size, end);
}

// The boxes of type `type` in [p, end), in order, passed one at a time to
// `each` until it returns false.
template <typename Each>
void for_each_child(CarveWindow& window, std::uint64_t p, std::uint64_t end, std::string_view type, Each&& each) {
  walk_boxes(window, p, end, [&](const Box& box, std::span<const std::byte> box_type) {
    return !is_text(box_type, 0, type) || each(box);
  });
}

std::optional<Box> first_child(CarveWindow& window, const Box& parent, std::string_view type) {
  std::optional<Box> found;
  for_each_child(window, parent.content(), parent.end, type, [&](const Box& b) {
    found = b;
    return false;
  });
  return found;
}

constexpr std::uint32_t kMaxTableEntries = 1u << 24;
constexpr std::uint32_t kMaxChunkLooks = 4096;

// Whether the bytes at a chunk's start can begin a sample of the codec:
// an MPEG-4 part 2 start code, an AVC or HEVC NAL unit behind its 4-byte
// length, a JPEG frame. Nothing for codecs whose samples start with no
// recognisable bytes (audio, most others).
std::optional<bool> starts_sample(CarveWindow& window, std::span<const std::byte> codec, std::uint64_t at) {
  const bool mp4v = is_text(codec, 0, "mp4v");
  const bool nal = is_text(codec, 0, "avc1") || is_text(codec, 0, "avc3") || is_text(codec, 0, "hvc1") ||
                   is_text(codec, 0, "hev1");
  const bool jpeg = is_text(codec, 0, "jpeg") || is_text(codec, 0, "mjpa");
  if (!mp4v && !nal && !jpeg) return std::nullopt;
  const auto b = window.bytes_at(at, 5);
  if (!b) return false;
  if (mp4v) {
    const std::uint8_t code = byte_at(*b, 3);
    return be16(*b, 0) == 0 && byte_at(*b, 2) == 1 && (code == 0xB0 || code == 0xB3 || code == 0xB6);
  }
  if (nal) return be32(*b, 0) != 0 && (byte_at(*b, 4) & 0x80) == 0;
  return byte_at(*b, 0) == 0xFF && byte_at(*b, 1) == 0xD8;
}

// What one track's tables say of its media data.
struct TrackData {
  std::uint64_t end = 0;       // where its last chunk's samples end; 0 without chunks
  bool chunks_checked = false;  // every chunk starts with bytes of its codec
  bool contradicted = false;    // some chunk starts with bytes its codec never starts with
};

// Where the media data of one track ends: the last chunk's offset (from
// the chunk offset table) plus the sizes of its samples (the sample-to-chunk
// table says which samples it holds, the sample size table how long they
// are); and, for a codec whose samples start recognisably, whether every
// chunk does. Nothing when the tables do not fit together.
std::optional<TrackData> track_data(CarveWindow& window, const Box& stbl) {
  const auto stco = first_child(window, stbl, "stco");
  const auto co64 = stco ? std::nullopt : first_child(window, stbl, "co64");
  const auto stsc = first_child(window, stbl, "stsc");
  const auto stsz = first_child(window, stbl, "stsz");
  if ((!stco && !co64) || !stsc || !stsz) return std::nullopt;
  const Box& offsets = stco ? *stco : *co64;
  const auto chunks = window.u32_be(offsets.content() + 4);
  if (!chunks) return std::nullopt;
  if (*chunks == 0) return TrackData{};
  const std::uint64_t entry = stco ? 4 : 8;
  const std::uint64_t last_entry = offsets.content() + 8 + entry * (*chunks - 1);
  if (last_entry + entry > offsets.end) return std::nullopt;
  std::optional<std::uint64_t> last_offset;
  if (stco) {
    if (const auto v = window.u32_be(last_entry)) last_offset = *v;
  } else {
    last_offset = window.u64_be(last_entry);
  }
  if (!last_offset) return std::nullopt;

  // Runs of chunks with the same number of samples each, up to the last chunk.
  const auto runs = window.u32_be(stsc->content() + 4);
  if (!runs || *runs == 0 || *runs > kMaxTableEntries || stsc->content() + 8 + 12ull * *runs > stsc->end)
    return std::nullopt;
  std::uint64_t samples_before = 0;
  std::uint64_t per_chunk = 0;
  for (std::uint32_t i = 0; i < *runs; ++i) {
    const auto first_chunk = window.u32_be(stsc->content() + 8 + 12ull * i);
    const auto count = window.u32_be(stsc->content() + 12 + 12ull * i);
    if (!first_chunk || !count || *first_chunk == 0 || *first_chunk > *chunks) return std::nullopt;
    std::uint64_t next_first = *chunks + 1ull;
    if (i + 1 < *runs) {
      const auto next = window.u32_be(stsc->content() + 8 + 12ull * (i + 1));
      if (!next || *next <= *first_chunk) return std::nullopt;
      next_first = std::min<std::uint64_t>(*next, *chunks + 1ull);
    }
    per_chunk = *count;
    if (next_first > *chunks) {
      samples_before += (*chunks - *first_chunk) * std::uint64_t{*count};
      break;
    }
    samples_before += (next_first - *first_chunk) * std::uint64_t{*count};
  }
  const auto sample_size = window.u32_be(stsz->content() + 4);
  const auto samples = window.u32_be(stsz->content() + 8);
  if (!sample_size || !samples || per_chunk == 0 || samples_before + per_chunk != *samples) return std::nullopt;
  std::uint64_t bytes = 0;
  if (*sample_size != 0) {
    bytes = per_chunk * *sample_size;
  } else {
    if (stsz->content() + 12 + 4ull * *samples > stsz->end) return std::nullopt;
    for (std::uint64_t i = samples_before; i < *samples; ++i) {
      const auto size = window.u32_be(stsz->content() + 12 + 4 * i);
      if (!size) return std::nullopt;
      bytes += *size;
    }
  }
  TrackData data{*last_offset + bytes, false};
  // The tables were written with the media data's size, so they agree with
  // it even where the card holds other bytes now: the chunks' own bytes tell.
  const auto stsd = first_child(window, stbl, "stsd");
  const auto codec_bytes = stsd ? window.bytes_at(stsd->content() + 12, 4) : std::nullopt;
  if (!codec_bytes) return data;
  std::array<std::byte, 4> codec{};
  std::copy_n(codec_bytes->begin(), 4, codec.begin());
  // Each look reads a block of the image, so a long video's chunks are
  // sampled evenly, its last always: data that lies elsewhere from some
  // point on fails every look after that point.
  const std::uint32_t step = std::max<std::uint32_t>(1, *chunks / kMaxChunkLooks);
  const std::uint64_t last_chunk = *chunks - 1ull;
  for (std::uint64_t k = 0;; k = std::min(k + step, last_chunk)) {
    const std::uint64_t at = offsets.content() + 8 + entry * k;
    std::optional<std::uint64_t> chunk;
    if (stco) {
      if (const auto v = window.u32_be(at)) chunk = *v;
    } else {
      chunk = window.u64_be(at);
    }
    const auto starts = chunk ? starts_sample(window, codec, *chunk) : std::optional<bool>(false);
    if (!starts) return data;
    if (!*starts) {
      data.contradicted = true;
      return data;
    }
    if (k == last_chunk) break;
  }
  data.chunks_checked = true;
  return data;
}

// True when the media data that the movie box's tracks describe ends
// exactly at end (the last chunk of some track closes it, and none runs
// past it), and the chunks of at least one track, and of every track whose
// codec can tell, start with their codec's bytes.
bool tracks_end_at(CarveWindow& window, const Box& moov, std::uint64_t end) {
  std::uint64_t furthest = 0;
  bool readable = true;
  bool checked = false;
  for_each_child(window, moov.content(), moov.end, "trak", [&](const Box& trak) {
    std::optional<Box> box = first_child(window, trak, "mdia");
    if (box) box = first_child(window, *box, "minf");
    if (box) box = first_child(window, *box, "stbl");
    const auto track = box ? track_data(window, *box) : std::nullopt;
    if (!track || track->contradicted) {
      readable = false;
      return false;
    }
    furthest = std::max(furthest, track->end);
    checked = checked || track->chunks_checked;
    return true;
  });
  return readable && checked && furthest == end;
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
  std::optional<Box> moov;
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
    if (!moov && is_text(type, 0, "moov")) moov = Box{p, header_size, end};
    last = p;
    last_header = header_size;
    last_type = type;
    p = end;
  }
  if (!mdat && !described) return std::nullopt;
  // Each box's size is confirmed by the box that follows it; the last one's
  // only when it is an index box whose children fill it, or media data
  // (after an index written first) whose end is where the index's last
  // chunk ends.
  const bool last_proven =
      is_container_box(last_type) ? box_is_whole(window, last, last_header, p, last_type)
      : is_text(last_type, 0, "mdat") && moov ? tracks_end_at(window, *moov, p)
                                              : false;
  CarveHit hit = cut || !described ? estimated(extension, p)
                 : last_proven     ? proven(extension, p)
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

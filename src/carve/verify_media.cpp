// Verifiers for video, audio and ISO media: ISO base media files (box tree,
// each track's sample tables against the media data, and the NAL units of
// every H.264 and HEVC sample), RIFF containers (chunk chains, an AVI's index
// against its movie data, a WAV's data against its block size), MP3 frame
// chains and MPEG transport streams in 192-byte packets.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "carve/join_probe.h"
#include "carve/structures.h"
#include "carve/verifiers.h"
#include "carve/verify_reader.h"

namespace relvane::verify {

namespace {

using carve::is_chunk_id;
using carve::is_text;
using Bytes = std::span<const std::byte>;

// An index larger than this is not read (that of hours of video holds a
// few MiB).
constexpr std::uint64_t kMaxIndex = 64ull << 20;
// Reaching this count ends the top-level walk with a not_checked verdict, not a damaged one.
constexpr std::size_t kMaxTopBoxes = 1'000'000;
// How far from where its tag says an MP3's first frame is looked for.
constexpr std::uint64_t kResync = 4096;

// A 4-character code as text, with other bytes as '?'.
std::string code_text(Bytes type) {
  // Fewer than four bytes give a shorter text instead of a read past the span.
  std::string s;
  for (std::size_t i = 0; i < 4 && i < type.size(); ++i) {
    const auto c = std::to_integer<unsigned char>(type[i]);
    s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return "\"" + s + "\"";
}

std::string at_byte(std::uint64_t p) { return "at byte " + count_text(p); }

// ---------------------------------------------------------------- ISO media

struct Box {
  // Offsets count from the start of whatever was walked: the file for the top-level boxes in
  // walk_isobmff, the span passed in for boxes_in. The two must not be mixed, as an index is read
  // into its own buffer.
  std::uint64_t start = 0;
  std::uint64_t header = 0;  // 8, 16 for a 64-bit size
  std::uint64_t end = 0;
  std::array<std::byte, 4> type{};

  bool is(std::string_view t) const { return is_text(type, 0, t); }
  std::uint64_t body() const { return start + header; }
};

// The boxes that fill [from, to) of bytes exactly, or the reason they do not.
// QuickTime lets a container end with a 32-bit zero.
std::optional<std::string> boxes_in(Bytes bytes, std::size_t from, std::size_t to, std::vector<Box>& out,
                                    std::string_view where) {
  // Boxes are appended to out as they are read, so after a failure it still holds those before the
  // bad one. A returned text means failure; an empty optional means the boxes fill the range.
  std::size_t p = from;
  while (p < to) {
    if (to - p == 4 && be32(bytes, p) == 0) return std::nullopt;
    if (to - p < 8) return "the boxes inside " + std::string(where) + " do not add up to its size";
    Box box;
    box.start = p;
    const std::uint32_t size = be32(bytes, p);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(p) + 4, 4, box.type.begin());
    // A size of 1 says that a 64-bit size follows the type, so 16 bytes must be there before be64
    // reads at p + 8.
    if (size == 1 && to - p < 16) return "a box inside " + std::string(where) + " is cut";
    const auto length = carve::box_length(size, size == 1 ? be64(bytes, p + 8) : 0, to - p);
    // Holding the length against the room left keeps box.end at or below to, which lets callers
    // index into a listed box without checking the span's end again.
    if (!is_chunk_id(box.type) || !length || length->length > to - p)
      return "box " + code_text(box.type) + " inside " + std::string(where) + " has an impossible size";
    box.header = length->header;
    box.end = p + length->length;
    out.push_back(box);
    p = static_cast<std::size_t>(box.end);
  }
  return std::nullopt;
}

// Finds the first box of a type; later duplicates are ignored. The pointer goes into the vector,
// so it holds only until that vector changes.
const Box* child(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes)
    if (b.is(type)) return &b;
  return nullptr;
}

// Chooses how deeply samples are read: Avc and Hevc have their NAL units walked, Mpeg4Visual and
// Jpeg have their first bytes looked at, and Other is judged by its tables alone.
enum class Coding : std::uint8_t { Other, Avc, Hevc, Mpeg4Visual, Jpeg };

// One track's sample tables, as spans into the index.
struct Track {
  // Counts the trak boxes from 1 and serves the messages; fragments find their track by id
  // instead.
  unsigned number = 0;
  std::uint32_t id = 0;             // from tkhd
  std::uint64_t fragment_size = 0;  // trex's default sample size, for fragments
  std::array<std::byte, 4> format{};
  Coding coding = Coding::Other;
  // Bytes in the length field before each NAL unit, taken from the decoder configuration.
  unsigned nal_length = 4;
  bool sound = false;
  bool video = false;
  // Each span covers the box's body from its version and flags on, so a count right after them is
  // at byte 4. It is empty when the box is absent. The spans point into the index buffer, which
  // must outlive the track and stay unchanged.
  Bytes stsz, stz2, stsc, stco, co64;
};

std::string track_name(const Track& t) {
  const std::string number = "track " + std::to_string(t.number);
  // Uses the handler type read from hdlr; a track of another kind, or one without a readable hdlr,
  // goes by its number alone.
  return t.sound ? "the sound (" + number + ")" : t.video ? "the video (" + number + ")" : number + " of the file";
}

// A full box's body after its version and flags, or nothing when too short.
Bytes full_body(Bytes index, const Box& b, std::size_t need) {
  // The version and flags take the 4 bytes skipped here; callers that want them read at b.body().
  const std::size_t from = static_cast<std::size_t>(b.body()) + 4;
  const std::size_t end = static_cast<std::size_t>(b.end);
  // Testing end < from first keeps the subtraction from wrapping for a body of under 4 bytes.
  // Callers pass a need above zero, so an empty span can only mean too short.
  if (end < from || end - from < need) return {};
  return index.subspan(from, end - from);
}

// Reads the sample description's coding and NAL length size.
void read_sample_entry(Bytes index, const Box& stsd, Track& t) {
  // After the version and flags come a 4-byte entry count, then the first entry: its size at 4 and
  // its format at 8. Later entries are not looked at. An early return leaves the coding at Other,
  // so a description that can't be read costs the sample check, not the verdict.
  const Bytes body = full_body(index, stsd, 12);
  if (body.empty()) return;
  const std::uint64_t size = be32(body, 4);
  if (size < 8 || size > body.size() - 4) return;
  std::copy_n(body.begin() + 8, 4, t.format.begin());
  const Bytes entry = body.subspan(4, static_cast<std::size_t>(size));
  const auto is = [&](std::string_view f) { return is_text(t.format, 0, f); };
  std::string_view config;
  if (is("avc1") || is("avc3")) {
    t.coding = Coding::Avc;
    config = "avcC";
  } else if (is("hvc1") || is("hev1")) {
    t.coding = Coding::Hevc;
    config = "hvcC";
  } else if (is("mp4v")) {
    t.coding = Coding::Mpeg4Visual;
  } else if (is("jpeg") || is("mjpa")) {
    t.coding = Coding::Jpeg;
  }
  if (config.empty()) return;
  // A visual sample entry holds 78 bytes of fields before its boxes.
  std::vector<Box> boxes;
  // 86 is the entry's own 8 bytes of size and format plus those 78. boxes_in returns a text on
  // failure, so a true result here means the boxes are unsound, and the track falls back to its
  // tables.
  if (entry.size() < 86 || boxes_in(entry, 86, entry.size(), boxes, "the sample description")) {
    t.coding = Coding::Other;
    return;
  }
  const Box* c = child(boxes, config);
  // Where the configuration keeps the NAL length size: byte 4 of avcC, byte 21 of hvcC. The test
  // below makes sure that byte exists.
  const std::size_t at = t.coding == Coding::Avc ? 4 : 21;
  if (c == nullptr || c->end - c->body() <= at) {
    t.coding = Coding::Other;
    return;
  }
  // The low two bits hold the size less one: a byte of 0xFF gives 3 + 1 = 4.
  t.nal_length = (std::to_integer<unsigned>(entry[static_cast<std::size_t>(c->body()) + at]) & 3) + 1;
  if (t.nal_length == 3) t.coding = Coding::Other;  // not allowed; judge the tables only
}

// The tracks of a movie index whose boxes hold together, or the reason they do not.
std::optional<std::string> read_tracks(Bytes index, std::vector<Track>& tracks) {
  std::vector<Box> top;
  // Children start at 8 because the index buffer holds the moov box with its header. walk_isobmff
  // cuts a 64-bit size out beforehand so that this holds for both header forms.
  if (auto e = boxes_in(index, 8, index.size(), top, "the video's index")) return e;
  unsigned number = 0;
  for (const Box& trak : top) {
    if (!trak.is("trak")) continue;
    Track t;
    t.number = ++number;
    const std::string where = "track " + std::to_string(number) + " of the index";
    std::vector<Box> in_trak, in_mdia, in_minf, in_stbl;
    if (auto e = boxes_in(index, trak.body(), trak.end, in_trak, where)) return e;
    // Version 1 stores its two times in 64 bits, which moves the track id from byte 12 to byte 20;
    // 24 bytes cover both cases. With a shorter box the id stays 0.
    if (const Box* tkhd = child(in_trak, "tkhd"); tkhd != nullptr && tkhd->end - tkhd->body() >= 24) {
      const std::size_t b = static_cast<std::size_t>(tkhd->body());
      t.id = std::to_integer<unsigned>(index[b]) == 1 ? be32(index, b + 20) : be32(index, b + 12);
    }
    const Box* mdia = child(in_trak, "mdia");
    if (mdia == nullptr) return where + " has no media box";
    if (auto e = boxes_in(index, mdia->body(), mdia->end, in_mdia, where)) return e;
    if (const Box* hdlr = child(in_mdia, "hdlr"); hdlr != nullptr && hdlr->end - hdlr->body() >= 12) {
      // The handler type follows the version and flags and one more 4-byte field, hence byte 8.
      t.sound = is_text(index, static_cast<std::size_t>(hdlr->body()) + 8, "soun");
      t.video = is_text(index, static_cast<std::size_t>(hdlr->body()) + 8, "vide");
    }
    const Box* minf = child(in_mdia, "minf");
    if (minf == nullptr) return where + " has no media information box";
    if (auto e = boxes_in(index, minf->body(), minf->end, in_minf, where)) return e;
    const Box* stbl = child(in_minf, "stbl");
    if (stbl == nullptr) return where + " has no sample table";
    if (auto e = boxes_in(index, stbl->body(), stbl->end, in_stbl, where)) return e;
    // Gives a table's whole body or an empty span. A missing table is no error here; check_track
    // decides, since a track may rightly have no samples.
    const auto body = [&](std::string_view type) {
      const Box* b = child(in_stbl, type);
      return b ? index.subspan(static_cast<std::size_t>(b->body()), static_cast<std::size_t>(b->end - b->body()))
               : Bytes{};
    };
    if (const Box* stsd = child(in_stbl, "stsd")) read_sample_entry(index, *stsd, t);
    t.stsz = body("stsz");
    t.stz2 = body("stz2");
    t.stsc = body("stsc");
    t.stco = body("stco");
    t.co64 = body("co64");
    tracks.push_back(t);
  }
  // Defaults for the samples of movie fragments.
  if (const Box* mvex = child(top, "mvex")) {
    std::vector<Box> in_mvex;
    if (auto e = boxes_in(index, mvex->body(), mvex->end, in_mvex, "the movie's fragment defaults")) return e;
    for (const Box& trex : in_mvex) {
      // In trex the track id is at byte 4 and the default sample size at byte 16, behind the
      // description index and the duration.
      const std::size_t b = static_cast<std::size_t>(trex.body());
      if (!trex.is("trex") || trex.end - trex.body() < 24) continue;
      for (Track& t : tracks)
        if (t.id == be32(index, b + 4)) t.fragment_size = be32(index, b + 16);
    }
  }
  return std::nullopt;
}

// The media data ranges, sorted: which one holds [from, from + n)?
struct MediaData {
  // Start and end of each mdat body. walk_isobmff adds them in file order, which gives the sorting
  // that the binary search in end_of relies on.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;

  // The end of the media data range that holds pos, or 0.
  std::uint64_t end_of(std::uint64_t pos) const {
    // Pairing pos with the largest end sorts it after a range that starts at pos, so one step back
    // gives the last range starting at or before it. With 100-200 and 300-400, pos 300 finds the
    // second and returns 400; pos 250 finds the first, lies past its end and returns 0.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::pair(pos, UINT64_MAX));
    if (it == ranges.begin()) return 0;
    --it;
    return pos >= it->first && pos < it->second ? it->second : 0;
  }
};

// Whether a NAL unit's payload keeps the rule its encoder's escaping
// guarantees: no 00 00 followed by 00, 01 or 02, and a last byte that is not
// zero. Zeros or a start code inside a unit mean other bytes took its place.
bool escaping_holds(StructReader& r, std::uint64_t p, std::uint64_t n) {
  // Long units are read in pieces of this size instead of in one go.
  constexpr std::size_t kPiece = 256 * 1024;
  // A unit that is only its header byte has nothing to test, and the last-byte check below would
  // have no byte to look at.
  if (n == 0) return true;
  const std::uint64_t end = p + n;
  while (true) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(end - p, kPiece));
    const auto b = r.at(p, take);
    if (!b) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(b->data());
    // Where s[i + 1] is not zero, neither i nor i + 1 starts 00 00: step two.
    std::size_t i = 0;
    // For 00 00 03 01 the first step sees a third byte above 2 and moves on by one; then s[2] is
    // 3, so i jumps to 3 and the loop ends. For 00 00 01 the first step already fails.
    while (i + 2 < take) {
      if (s[i + 1] != 0)
        i += 2;
      else if (s[i] == 0 && s[i + 2] <= 2)
        return false;
      else
        ++i;
    }
    // The last-byte rule applies to the end of the unit, not to the end of a piece, which may well
    // be zero.
    if (p + take == end) return s[take - 1] != 0;
    // A forbidden triple that begins in this piece's last two bytes is seen whole only in the
    // next. This line is reached only with more than a full piece left, so p moves on and the next
    // piece has at least three bytes.
    p += take - 2;  // the next piece overlaps by two bytes
  }
}

// Whether one sample's bytes hold whole NAL units, each with a sound header,
// chained exactly to its size.
bool nal_units_whole(StructReader& r, std::uint64_t p, std::uint64_t size, const Track& t) {
  const std::uint64_t end = p + size;
  const std::size_t head = t.nal_length + 2;
  while (p < end) {
    if (end - p < head) return false;
    const auto b = r.at(p, head);
    if (!b) return false;
    std::uint64_t length = 0;
    // The length is big-endian and leaves out its own field: 00 00 01 2C is 300, and with a 4-byte
    // field the next unit starts 304 bytes on.
    for (unsigned i = 0; i < t.nal_length; ++i) length = length << 8 | std::to_integer<unsigned>((*b)[i]);
    const unsigned h0 = std::to_integer<unsigned>((*b)[t.nal_length]);
    const unsigned h1 = std::to_integer<unsigned>((*b)[t.nal_length + 1]);
    // The unit must fit in what is left after its length field, which keeps p from passing end.
    // The top bit of a NAL header is zero in both codings.
    if (length == 0 || length > end - p - t.nal_length || (h0 & 0x80) != 0) return false;
    if (t.coding == Coding::Avc) {
      // H.264 keeps the type in the low five bits. 0 and 24 upwards are not types of a unit stored
      // in a file's sample.
      const unsigned type = h0 & 0x1F;
      if (type == 0 || type >= 24) return false;
    } else {
      // HEVC has a two-byte header. The type is the six bits below the top one, so 0x26 gives 19;
      // the low three bits of the second byte are the temporal layer plus one and so can't be
      // zero. Types 41 to 47 are reserved.
      const unsigned type = h0 >> 1;
      if ((h1 & 7) == 0 || (type >= 41 && type <= 47) || length < 2) return false;
    }
    // The test starts after the first header byte. For HEVC that takes in the second one, which
    // the check above has shown not to be zero, so it can neither begin a zero pair nor fail as a
    // last byte.
    if (!escaping_holds(r, p + t.nal_length + 1, length - 1)) return false;
    p += t.nal_length + length;
  }
  return true;
}

// Whether a sample of a coding with start codes or markers starts like one.
bool sample_starts_well(StructReader& r, std::uint64_t p, std::uint64_t size, Coding coding) {
  if (size == 0) return true;  // a dropped frame
  if (size < 4) return false;
  const auto b = r.at(p, 4);
  if (!b) return false;
  // FF D8 is the marker that starts a JPEG image.
  if (coding == Coding::Jpeg) return be16(*b, 0) == 0xFFD8;
  // Dropping the fourth byte leaves the three of a start code: 00 00 01 B6 shifted by 8 is 1.
  return be32(*b, 0) >> 8 == 1;
}

// fault: where the first sample that is not whole starts and ends.
Verdict check_track(StructReader& r, const Track& t, const MediaData& media, const std::atomic<bool>& stop,
                    std::pair<std::uint64_t, std::uint64_t>& fault) {
  // The walk follows the tables as a player would: runs give chunks, chunks give file offsets, and
  // sample sizes are added up from there. One sample counter runs across the chunks and must end
  // at the count in the size table. fault is set only for a sample that overruns or isn't whole;
  // damage in a table leaves it as passed.
  const std::string name = track_name(t);
  // Sample sizes: one for all, or a table of 32-, 16-, 8- or 4-bit entries.
  std::uint64_t count = 0;
  std::uint64_t uniform = 0;
  unsigned field = 32;
  Bytes sizes;
  if (t.stsz.size() >= 12) {
    uniform = be32(t.stsz, 4);
    count = be32(t.stsz, 8);
    sizes = t.stsz.subspan(12);
    // With a uniform size the box holds no table, so there is nothing to measure. Otherwise this
    // check is what lets sample_size read entries below count without testing the span.
    if (uniform == 0 && sizes.size() / 4 < count) return damaged("the sample size table of " + name + " is cut");
  } else if (t.stz2.size() >= 12) {
    field = std::to_integer<unsigned>(t.stz2[7]);
    count = be32(t.stz2, 8);
    sizes = t.stz2.subspan(12);
    // This must come before the division by field below, since a field of 0 would divide by zero.
    if (field != 4 && field != 8 && field != 16) return damaged("the sample size table of " + name + " is unreadable");
    // Counting in bits handles 4-bit entries: 3 bytes hold 3 * 8 / 4 = 6 of them, enough for 5
    // samples.
    if (sizes.size() * 8 / field < count) return damaged("the sample size table of " + name + " is cut");
  } else {
    if (t.stco.empty() && t.co64.empty()) return verified();  // a track without samples
    return damaged(name + " has no sample size table");
  }
  // Needs i below count; the loop over the samples tests that before it calls.
  const auto sample_size = [&](std::uint64_t i) -> std::uint64_t {
    if (uniform != 0) return uniform;
    switch (field) {
      case 32:
        return be32(sizes, static_cast<std::size_t>(4 * i));
      case 16:
        return be16(sizes, static_cast<std::size_t>(2 * i));
      case 8:
        return std::to_integer<unsigned>(sizes[static_cast<std::size_t>(i)]);
      default: {
        // Two samples share a byte, the earlier one in the high half: 0x5A gives 5, then 10.
        const unsigned b = std::to_integer<unsigned>(sizes[static_cast<std::size_t>(i / 2)]);
        return i % 2 == 0 ? b >> 4 : b & 15;
      }
    }
  };
  // The 64-bit offsets win when both tables are there.
  const bool wide = t.co64.size() >= 8;
  const Bytes offsets = wide ? t.co64 : t.stco;
  if (offsets.size() < 8 || t.stsc.size() < 8) {
    // A track with no samples needs no chunks; in a fragmented movie the index can be this bare,
    // with the samples listed in the fragments.
    if (count == 0) return verified();
    return damaged(name + " has no chunk table");
  }
  const std::uint64_t chunks = be32(offsets, 4);
  // Measuring the table once here lets the loop read the offset of chunks 1 to chunks without
  // further tests.
  if ((offsets.size() - 8) / (wide ? 8 : 4) < chunks) return damaged("the chunk table of " + name + " is cut");
  const std::uint64_t runs = be32(t.stsc, 4);
  if ((t.stsc.size() - 8) / 12 < runs) return damaged("the sample-to-chunk table of " + name + " is cut");
  if (count > 0 && runs == 0) return damaged("the sample-to-chunk table of " + name + " is empty");

  const bool check_data = t.coding != Coding::Other;
  std::uint64_t sample = 0;
  for (std::uint64_t run = 0; run < runs; ++run) {
    // A run is 12 bytes: its first chunk counted from 1, the samples in each of its chunks, and a
    // description index that isn't read.
    const std::size_t at = static_cast<std::size_t>(8 + 12 * run);
    const std::uint64_t first = be32(t.stsc, at);
    const std::uint64_t per_chunk = be32(t.stsc, at + 4);
    // A run lasts until the next one's first chunk, and the last run to the final chunk. With 6
    // chunks and runs starting at 1 and 4, the first covers chunks 1 to 3 and the second 4 to 6,
    // with next at 7.
    const std::uint64_t next = run + 1 < runs ? be32(t.stsc, at + 12) : chunks + 1;
    if (first > chunks || next > chunks + 1)
      return damaged("the chunk table of " + name + " lacks chunks its samples need");
    // Starting at 1 and strictly rising means that every chunk belongs to exactly one run and that
    // chunk - 1 below can't wrap.
    if (first == 0 || (run == 0 && first != 1) || next <= first)
      return damaged("the sample-to-chunk table of " + name + " is out of order");
    for (std::uint64_t chunk = first; chunk < next; ++chunk) {
      std::uint64_t p = wide ? be64(offsets, static_cast<std::size_t>(8 + 8 * (chunk - 1)))
                             : be32(offsets, static_cast<std::size_t>(8 + 4 * (chunk - 1)));
      // Looked up once per chunk: a chunk's samples lie back to back and must stay in the one
      // media data range where the chunk begins.
      const std::uint64_t data_end = media.end_of(p);
      // A chunk without samples may point anywhere, as nothing is read from it.
      if (per_chunk > 0 && data_end == 0)
        return damaged("chunk " + count_text(chunk) + " of " + name + " points outside the media data");
      for (std::uint64_t k = 0; k < per_chunk; ++k, ++sample) {
        if (sample >= count) return damaged("the chunks of " + name + " hold more samples than its size table lists");
        if (sample % kStopEvery == 0 && stop_set(stop)) return stopped();
        const std::uint64_t size = sample_size(sample);
        // p starts inside the range and grows only by sizes that passed this test, so data_end - p
        // doesn't wrap.
        if (size > data_end - p) {
          // The sample's true end is unknown, so the fault reaches to the end of the media data.
          fault = {p, data_end};
          return damaged("sample " + count_text(sample + 1) + " of " + name + " runs past the media data");
        }
        if (check_data) {
          const bool whole = t.coding == Coding::Avc || t.coding == Coding::Hevc
                                 ? nal_units_whole(r, p, size, t)
                                 : sample_starts_well(r, p, size, t.coding);
          if (!whole) {
            fault = {p, p + size};
            return damaged("sample " + count_text(sample + 1) + " of " + name + " is not whole");
          }
        }
        p += size;
      }
    }
  }
  // Too many samples are caught inside the loop, so what is left to find here is chunks that hold
  // too few.
  if (sample != count)
    return damaged("the size table of " + name + " lists " + count_text(count) + " samples, its chunks hold " +
                   count_text(sample));
  return verified();
}

// The samples of one movie fragment: each track run's samples inside the
// media data, whole where their coding shows it.
Verdict check_fragment(StructReader& r, Bytes moof, std::uint64_t moof_at, std::uint64_t number,
                       const std::vector<Track>& tracks, const MediaData& media, const std::atomic<bool>& stop) {
  // moof is a buffer with the box behind an 8-byte header, while moof_at is its place in the file.
  // Boxes are found by offsets in the buffer; sample positions are file offsets built from
  // moof_at.
  const std::string where = "fragment " + count_text(number) + " of the video";
  std::vector<Box> in_moof;
  if (auto e = boxes_in(moof, 8, moof.size(), in_moof, where)) return damaged(*e);
  std::uint64_t next_data = moof_at;  // where a track fragment without a base continues
  bool first_traf = true;
  for (const Box& traf : in_moof) {
    if (!traf.is("traf")) continue;
    std::vector<Box> in_traf;
    if (auto e = boxes_in(moof, traf.body(), traf.end, in_traf, where)) return damaged(*e);
    const Box* tfhd = child(in_traf, "tfhd");
    const Bytes head = tfhd ? full_body(moof, *tfhd, 4) : Bytes{};
    if (head.empty()) return damaged(where + " has no track fragment header");
    // full_body leaves out the version and flags, so they are read from the box itself; the mask
    // drops the version byte.
    const std::uint32_t flags = be32(moof, static_cast<std::size_t>(tfhd->body())) & 0xFFFFFF;
    const std::uint32_t id = be32(head, 0);
    const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == id; });
    if (track == tracks.end()) return damaged(where + " names a track the index lacks");
    std::size_t q = 4;
    // Reads the next optional header field and moves q past it. The fields stand in a fixed order
    // and only where their flag is set, so the calls below must keep that order.
    const auto take = [&](std::size_t n) -> std::optional<std::uint64_t> {
      if (head.size() - q < n) return std::nullopt;
      const std::uint64_t v = n == 8 ? be64(head, q) : be32(head, q);
      q += n;
      return v;
    };
    // Without an explicit base, offsets count from the moof box if flag 0x020000 says so or this
    // is the first track fragment; otherwise they go on where the previous one's data ended. Flag
    // 0x01 below overrides both with a stored offset.
    std::uint64_t base = (flags & 0x020000) != 0 || first_traf ? moof_at : next_data;
    std::uint64_t size = track->fragment_size;
    if ((flags & 0x01) != 0) {
      const auto b = take(8);
      if (!b) return damaged(where + " is cut");
      base = *b;
    }
    // The description index and the default duration aren't used, but have to be stepped over to
    // reach the default size.
    if (((flags & 0x02) != 0 && !take(4)) || ((flags & 0x08) != 0 && !take(4))) return damaged(where + " is cut");
    if ((flags & 0x10) != 0) {
      const auto d = take(4);
      if (!d) return damaged(where + " is cut");
      // The fragment's own default size replaces the one from trex.
      size = *d;
    }
    first_traf = false;
    // Set once per track fragment and not per run: a run without a data offset continues right
    // after the samples of the run before it.
    std::uint64_t p = base;
    for (const Box& trun : in_traf) {
      if (!trun.is("trun")) continue;
      const Bytes run = full_body(moof, trun, 4);
      if (run.empty()) return damaged(where + " is cut");
      const std::uint32_t rflags = be32(moof, static_cast<std::size_t>(trun.body())) & 0xFFFFFF;
      const std::uint64_t count = be32(run, 0);
      std::size_t at = 4;
      if ((rflags & 0x01) != 0) {
        if (run.size() < at + 4) return damaged(where + " is cut");
        // The offset is signed. Widening it before the unsigned addition makes a negative one
        // subtract: base 1000 with FF FF FF F8 gives 992.
        p = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(be32(run, at))));
        at += 4;
      }
      // Flags for the first sample, stepped over unread. The check on at below covers the case
      // that they are cut off.
      if ((rflags & 0x04) != 0) at += 4;
      // A sample's record has 4 bytes for each of the flags 0x100 duration, 0x200 size, 0x400
      // flags and 0x800 composition offset. Flags of 0x301 make records of 8 bytes with the size
      // in the second half.
      const std::size_t per_sample =
          4 * (((rflags >> 8) & 1) + ((rflags >> 9) & 1) + ((rflags >> 10) & 1) + ((rflags >> 11) & 1));
      // The order matters: at is compared first so that the subtraction can't wrap, and per_sample
      // is tested before it divides. Runs that rely on defaults have records of no bytes.
      if (at > run.size() || (per_sample > 0 && (run.size() - at) / per_sample < count))
        return damaged("the sample table of " + where + " is cut");
      const std::size_t size_at = (rflags & 0x100) != 0 ? 4 : 0;
      for (std::uint64_t k = 0; k < count; ++k) {
        if (k % kStopEvery == 0 && stop_set(stop)) return stopped();
        const std::uint64_t n =
            (rflags & 0x200) != 0 ? be32(run, at + static_cast<std::size_t>(k * per_sample) + size_at) : size;
        // Looked up for each sample, so unlike the chunks in check_track, a run may go from one
        // media data range into another. Empty samples may lie anywhere.
        const std::uint64_t data_end = media.end_of(p);
        if (n > 0 && (data_end == 0 || n > data_end - p))
          return damaged("sample " + count_text(k + 1) + " of " + where + " lies outside the media data");
        if ((track->coding == Coding::Avc || track->coding == Coding::Hevc) && n > 0 &&
            !nal_units_whole(r, p, n, *track))
          return damaged("sample " + count_text(k + 1) + " of " + where + " is not whole");
        p += n;
      }
    }
    // Kept for a following track fragment that has no base of its own.
    next_data = p;
  }
  return verified();
}

// A HEIF file's items: every extent inside the file, and each HEVC item's
// NAL units whole.
Verdict check_items(StructReader& r, Bytes meta, const MediaData& media, const std::atomic<bool>& stop) {
  // Works in two passes: the item list and properties say which items are HEVC and how long their
  // NAL length field is, then the item locations are walked. A flaw in the first part only means
  // that fewer items have their units read; a flaw in the locations is damage.
  std::vector<Box> boxes;
  if (meta.size() < 12) return damaged("the picture's index is cut");
  // Here meta is a full box, so its children start after the 8-byte header and 4 bytes of version
  // and flags.
  if (auto e = boxes_in(meta, 12, meta.size(), boxes, "the picture's index")) return damaged(*e);
  const Box* iloc = child(boxes, "iloc");
  if (iloc == nullptr) return not_checked("the picture's index has no item locations");
  // Item types, for HEVC items, and the NAL length size of the HEVC configuration.
  std::vector<std::pair<std::uint32_t, bool>> hevc_items;
  unsigned nal_length = 0;
  if (const Box* iinf = child(boxes, "iinf"); iinf != nullptr && iinf->end - iinf->body() >= 8) {
    const unsigned version = std::to_integer<unsigned>(meta[static_cast<std::size_t>(iinf->body())]);
    std::vector<Box> entries;
    // After the version and flags comes the entry count, 2 bytes in version 0 and 4 later. The
    // count itself isn't used; the boxes must fill the rest.
    const std::size_t from = static_cast<std::size_t>(iinf->body()) + (version == 0 ? 6 : 8);
    if (from <= iinf->end && !boxes_in(meta, from, static_cast<std::size_t>(iinf->end), entries, "the item list")) {
      for (const Box& infe : entries) {
        const std::size_t b = static_cast<std::size_t>(infe.body());
        if (!infe.is("infe") || infe.end - b < 12) continue;
        const unsigned v = std::to_integer<unsigned>(meta[b]);
        // Version 2 has a 16-bit id and the type at byte 8, so it ends at 12. The wider id of
        // later versions moves the type to byte 10 and the end to 14.
        if (v < 2 || infe.end - b < (v == 2 ? 12u : 14u)) continue;
        const std::uint32_t id = v == 2 ? be16(meta, b + 4) : be32(meta, b + 4);
        hevc_items.emplace_back(id, is_text(meta, b + (v == 2 ? 8 : 10), "hvc1"));
      }
    }
  }
  if (const Box* iprp = child(boxes, "iprp")) {
    std::vector<Box> in_iprp, in_ipco;
    // boxes_in returns a text on failure, so the negation means the boxes are sound.
    if (!boxes_in(meta, iprp->body(), iprp->end, in_iprp, "the item properties")) {
      if (const Box* ipco = child(in_iprp, "ipco");
          ipco && !boxes_in(meta, ipco->body(), ipco->end, in_ipco, "the item properties")) {
        for (const Box& p : in_ipco) {
          if (!p.is("hvcC") || p.end - p.body() <= 21) continue;
          const unsigned n = (std::to_integer<unsigned>(meta[static_cast<std::size_t>(p.body()) + 21]) & 3) + 1;
          // 99 marks configurations that disagree. Sizes 4 and 4 stay 4; 4 and then 2 give 99, and
          // no later one brings it back. The size test before nal_units_whole then fails, because
          // it can't be told which configuration an item uses.
          nal_length = nal_length == 0 || nal_length == n ? n : 99;
        }
      }
    }
  }
  // The item locations.
  const Bytes loc = full_body(meta, *iloc, 4);
  if (loc.empty()) return damaged("the picture's item locations are cut");
  const unsigned version = std::to_integer<unsigned>(meta[static_cast<std::size_t>(iloc->body())]);
  // Two field widths share each byte: 0x44 means 4-byte offsets and 4-byte lengths. The width of
  // the extent index exists from version 1 on.
  const unsigned offset_size = std::to_integer<unsigned>(loc[0]) >> 4;
  const unsigned length_size = std::to_integer<unsigned>(loc[0]) & 15;
  const unsigned base_size = std::to_integer<unsigned>(loc[1]) >> 4;
  const unsigned index_size = version >= 1 ? std::to_integer<unsigned>(loc[1]) & 15 : 0;
  const auto good = [](unsigned n) { return n == 0 || n == 4 || n == 8; };
  // Letting through only widths of 0, 4 and 8 means that the 16-bit case in field serves just the
  // fixed two-byte fields.
  if (version > 2 || !good(offset_size) || !good(length_size) || !good(base_size) || !good(index_size))
    return damaged("the picture's item locations are unreadable");
  std::size_t p = 2;
  // Reads a big-endian field of n bytes at p and moves on. A width of 0 gives 0 and consumes
  // nothing, which is how the format leaves a field out.
  const auto field = [&](unsigned n, std::uint64_t& v) {
    if (loc.size() - p < n) return false;
    v = n == 0 ? 0 : n == 4 ? be32(loc, p) : n == 8 ? be64(loc, p) : be16(loc, p);
    p += n;
    return true;
  };
  std::uint64_t items = 0;
  if (!field(version < 2 ? 2 : 4, items)) return damaged("the picture's item locations are cut");
  // Carries just the two members that nal_units_whole reads: the coding and the length size.
  Track hevc;
  hevc.coding = Coding::Hevc;
  hevc.nal_length = nal_length;
  for (std::uint64_t i = 0; i < items; ++i) {
    if (stop_set(stop)) return stopped();
    std::uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
    if (!field(version < 2 ? 2 : 4, id) || (version >= 1 && !field(2, method)) || !field(2, reference) ||
        !field(base_size, base) || !field(2, extents))
      return damaged("the picture's item locations are cut");
    // The low four bits say what offsets count from; 0 means the file itself.
    method &= 15;
    for (std::uint64_t e = 0; e < extents; ++e) {
      std::uint64_t index = 0, offset = 0, length = 0;
      if (!field(index_size, index) || !field(offset_size, offset) || !field(length_size, length))
        return damaged("the picture's item locations are cut");
      // Offsets that count from elsewhere or lead to another file can't be judged here. The skip
      // comes after the extent's fields are read, so that p stays in step with the table.
      if (method != 0 || reference != 0) continue;
      const auto start = checked_add(base, offset);
      const auto stop_at = start ? checked_add(*start, length) : std::nullopt;
      if (!stop_at || *stop_at > r.size())
        return damaged("item " + count_text(id) + " of the picture lies past the file's end");
      // end_of gives 0 for a start outside the media data, which fails this as well. A file
      // without media data boxes is held to the file's size alone.
      if (length > 0 && media.end_of(*start) < *stop_at && !media.ranges.empty())
        return damaged("item " + count_text(id) + " of the picture lies outside its media data");
      const bool is_hevc = std::any_of(hevc_items.begin(), hevc_items.end(),
                                       [&](const auto& it) { return it.first == id && it.second; });
      // Extents are joined to form the item, so a NAL unit may cross from one to the next; units
      // are walked only when a single extent holds the whole item.
      if (is_hevc && extents == 1 && length > 0 && (nal_length == 1 || nal_length == 2 || nal_length == 4) &&
          !nal_units_whole(r, *start, length, hevc))
        return damaged("the coded data of item " + count_text(id) + " of the picture is not whole");
    }
  }
  return verified();
}

}  // namespace

namespace {

// The ISO media check; fault is where the first unsound box header or sample
// starts, when one is.
Verdict walk_isobmff(const FileBytes& bytes, const std::atomic<bool>& stop,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>>& fault) {
  if (stop_set(stop)) return stopped();
  StructReader r(bytes);
  const std::uint64_t size = r.size();
  // The top-level walk runs to the file's end before a sample is judged. The index may stand
  // before or after the media data, and check_track needs the complete ranges.
  MediaData media;
  std::optional<Box> moov, meta;
  std::vector<Box> fragments;
  std::uint64_t p = 0;
  for (std::size_t n = 0; p < size; ++n) {
    if (n == kMaxTopBoxes) return not_checked("too many boxes");
    if (n % kStopEvery == 0 && stop_set(stop)) return stopped();
    const auto h = r.at(p, 8);
    if (!h) {
      // 16 bytes is the longest box header. The range may go past the file's end; probe_isobmff
      // clamps it.
      fault = {{p, p + 16}};
      return damaged("the file is cut inside a box header " + at_byte(p));
    }
    Box box;
    box.start = p;
    std::copy_n(h->begin() + 4, 4, box.type.begin());
    const std::uint32_t box_size = be32(*h, 0);
    if (!is_chunk_id(box.type)) {
      fault = {{p, p + 16}};
      return damaged("bytes that are no box lie " + at_byte(p));
    }
    std::uint64_t large = 0;
    if (box_size == 1) {
      const auto l = r.at(p + 8, 8);
      if (!l) {
      fault = {{p, p + 16}};
      return damaged("the file is cut inside a box header " + at_byte(p));
    }
      large = be64(*l, 0);
    }
    const auto length = carve::box_length(box_size, large, size - p);
    if (!length) {
      fault = {{p, p + 16}};
      return damaged("box " + code_text(box.type) + " " + at_byte(p) + " has an impossible size");
    }
    if (length->length > size - p) {
      fault = {{p, p + 16}};
      return damaged("the file is cut: its box " + code_text(box.type) + " " + at_byte(p) + " runs past its end");
    }
    box.header = length->header;
    box.end = p + length->length;
    if (box.is("mdat")) media.ranges.emplace_back(box.body(), box.end);
    // The first moov and the first meta count; later ones are walked over.
    if (box.is("moov") && !moov) moov = box;
    if (box.is("meta") && !meta) meta = box;
    if (box.is("moof")) fragments.push_back(box);
    p = box.end;
  }
  if (!moov && !meta) return damaged("the index (moov box) is missing");
  // Loads a box with its header. It gives false for a box above kMaxIndex and for a short read,
  // and callers answer both with not_checked.
  const auto index_of = [&](const Box& b, std::vector<std::byte>& out) -> bool {
    if (b.end - b.start > kMaxIndex) return false;
    out.resize(static_cast<std::size_t>(b.end - b.start));
    return bytes.read_at(b.start, out) == out.size();
  };
  if (moov) {
    std::vector<std::byte> index;
    if (!index_of(*moov, index)) return not_checked("the index is too large");
    // Removing the 64-bit size puts the children at byte 8, as read_tracks expects. This must come
    // before read_tracks, since the tracks keep spans into this buffer.
    if (moov->header == 16) index.erase(index.begin() + 8, index.begin() + 16);
    std::vector<Track> tracks;
    if (auto e = read_tracks(index, tracks)) return damaged(*e);
    for (const Track& t : tracks) {
      std::pair<std::uint64_t, std::uint64_t> at{0, 0};
      Verdict v = check_track(r, t, media, stop, at);
      // A second value still 0 means that check_track found damage but no sample to blame, so no
      // place is reported.
      if (v.outcome == VerifyOutcome::Damaged && at.second != 0) fault = at;
      if (v.outcome != VerifyOutcome::Verified) return v;
    }
    std::vector<std::byte> fragment;
    for (std::size_t k = 0; k < fragments.size(); ++k) {
      // The buffer is reused from fragment to fragment; check_fragment keeps nothing of it.
      if (!index_of(fragments[k], fragment)) return not_checked("a fragment's index is too large");
      if (fragments[k].header == 16) fragment.erase(fragment.begin() + 8, fragment.begin() + 16);
      Verdict v = check_fragment(r, fragment, fragments[k].start, k + 1, tracks, media, stop);
      if (v.outcome != VerifyOutcome::Verified) return v;
    }
    return verified();
  }
  // Without a moov box, the file is judged as a picture by its meta box.
  std::vector<std::byte> index;
  if (!index_of(*meta, index)) return not_checked("the index is too large");
  if (meta->header == 16) index.erase(index.begin() + 8, index.begin() + 16);
  return check_items(r, index, media, stop);
}

}  // namespace

Verdict verify_isobmff(const FileBytes& bytes, const std::atomic<bool>& stop) {
  // The place of the fault is dropped here; probe_isobmff makes the same walk and uses it.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fault;
  return walk_isobmff(bytes, stop, fault);
}

// ---------------------------------------------------------------- RIFF

namespace {

struct Chunk {
  std::uint64_t start = 0;
  // Leaves out the 8-byte header and the pad byte.
  std::uint64_t size = 0;  // of the data
  std::array<std::byte, 4> id{};
  bool is(std::string_view t) const { return is_text(id, 0, t); }
  std::uint64_t data() const { return start + 8; }
};

// The chunks that fill [p, end), each with a pad byte after odd sizes (which
// some writers leave out), or the reason they do not.
std::optional<std::string> chunks_in(StructReader& r, std::uint64_t p, std::uint64_t end, std::vector<Chunk>* out,
                                     std::string_view where, std::uint64_t& count, const std::atomic<bool>& stop) {
  while (p < end) {
    // count is the caller's and runs on across calls, so many short lists still reach the stop
    // check. The text "stopped" is a signal that callers compare and turn into stopped(); changing
    // it here alone would report damage instead.
    if (++count % kStopEvery == 0 && stop_set(stop)) return "stopped";
    if (end - p < 8) return "the chunks of " + std::string(where) + " do not add up to its size";
    const auto h = r.at(p, 8);
    if (!h) return "the file is cut inside " + std::string(where);
    Chunk c;
    c.start = p;
    c.size = le32(*h, 4);
    std::copy_n(h->begin(), 4, c.id.begin());
    if (!is_chunk_id(c.id)) return "bytes that are no chunk lie inside " + std::string(where) + " " + at_byte(p);
    // At least 8 bytes are known to be left, so the subtraction can't wrap.
    if (c.size > end - p - 8)
      return "chunk " + code_text(c.id) + " " + at_byte(p) + " runs past the end of " + std::string(where);
    std::uint64_t next = c.data() + c.size;
    // A chunk at 100 with 5 bytes of data ends at 113. If a chunk id stands at 113 the pad was
    // left out and the next chunk starts there; otherwise it starts at 114.
    if ((c.size & 1) != 0 && next < end) {
      const auto id = r.at(next, 4);
      if (!id || !is_chunk_id(*id)) ++next;
    }
    // Callers that only want the chain checked pass null.
    if (out) out->push_back(c);
    p = next;
  }
  return std::nullopt;
}

// An AVI's index against its movie data: each entry names a chunk of its id
// and size, counted from the "movi" list's type (or, with some writers, from
// the file's start).
Verdict check_avi_index(StructReader& r, const Chunk& idx1, std::uint64_t movi, std::uint64_t movi_end,
                        const std::atomic<bool>& stop) {
  // An entry is 16 bytes: chunk id, flags, offset and length. Bytes after the last whole entry are
  // ignored.
  const std::uint64_t entries = idx1.size / 16;
  std::optional<std::uint64_t> base;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (i % kStopEvery == 0 && stop_set(stop)) return stopped();
    const auto e = r.at(idx1.data() + 16 * i, 16);
    if (!e) return damaged("the video's index is cut");
    const std::uint64_t offset = le32(*e, 8);
    const std::uint64_t length = le32(*e, 12);
    // These entries stand for record lists, which carry the id LIST in the file and so would match
    // no header.
    if (is_text(*e, 0, "rec ")) continue;
    std::array<std::byte, 4> id{};
    std::copy_n(e->begin(), 4, id.begin());
    // Tells whether, counted from b, the entry's offset leads to a chunk header inside the movie
    // data with the same id and length, and whether that chunk's data fits there too.
    const auto names = [&](std::uint64_t b) {
      const auto at = checked_add(b, offset);
      if (!at || *at < movi || *at >= movi_end || movi_end - *at < 8) return false;
      const auto h = r.at(*at, 8);
      return h && std::equal(id.begin(), id.end(), h->begin()) && le32(*h, 4) == length && length <= movi_end - *at - 8;
    };
    if (!base) {
      // The first entry that isn't a record settles the base, and later ones must fit the same
      // base. movi is the position of the list's type, so the first chunk has offset 4 from it,
      // its plain file position from 0, or offset 0 from movi + 4.
      for (std::uint64_t b : {movi, std::uint64_t{0}, movi + 4})
        if (names(b)) {
          base = b;
          break;
        }
      if (!base) return damaged("entry " + count_text(i + 1) + " of the video's index points at no chunk of its kind");
    } else if (!names(*base)) {
      return damaged("entry " + count_text(i + 1) + " of the video's index points at no chunk of its kind");
    }
  }
  return verified();
}

// Motion-JPEG frames of an AVI: each a whole JPEG from its start marker.
Verdict check_movie_frames(StructReader& r, const std::vector<Chunk>& movie, const std::atomic<bool>& stop) {
  std::uint64_t frame = 0;
  for (const Chunk& c : movie) {
    // Chunk ids are two stream digits and a kind: "00dc" and "00db" are pictures, "01wb" is sound.
    // Empty chunks stand for dropped frames and aren't counted.
    if (c.size == 0 || c.id[2] != std::byte{'d'} || (c.id[3] != std::byte{'c'} && c.id[3] != std::byte{'b'})) continue;
    ++frame;
    if (frame % kStopEvery == 0 && stop_set(stop)) return stopped();
    const auto b = r.at(c.data(), 2);
    if (!b || be16(*b, 0) != 0xFFD8) return damaged("frame " + count_text(frame) + " of the video is not whole");
  }
  return verified();
}

}  // namespace

Verdict verify_riff(const FileBytes& bytes, const std::atomic<bool>& stop) {
  if (stop_set(stop)) return stopped();
  StructReader r(bytes);
  const auto h = r.at(0, 12);
  if (!h || !is_text(*h, 0, "RIFF")) return damaged("the file does not start with a RIFF header");
  const bool avi = is_text(*h, 8, "AVI ");
  const bool wav = is_text(*h, 8, "WAVE");
  // The stored size leaves out the first 8 bytes. Widening before the addition keeps a size near 4
  // GiB from wrapping.
  std::uint64_t end = std::uint64_t{le32(*h, 4)} + 8;
  // Less than 12 would leave no room for the form type that was just read.
  if (end < 12) return damaged("the RIFF header's size is impossible");
  if (end > r.size())
    return damaged("the file is cut: its RIFF header counts " + count_text(end) + " bytes, " + count_text(r.size()) +
                   " are there");
  std::uint64_t count = 0;
  std::vector<Chunk> top;
  if (auto e = chunks_in(r, 12, end, &top, "the file", count, stop)) return *e == "stopped" ? stopped() : damaged(*e);
  // OpenDML extensions follow the first RIFF chunk.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extensions;
  while (avi && end < r.size()) {
    const auto x = r.at(end, 12);
    if (!x || !is_text(*x, 0, "RIFF") || !is_text(*x, 8, "AVIX")) break;
    const std::uint64_t start = end;
    // Each extension moves end by at least 8 bytes, so the loop finishes. What stops it early is
    // reported below as bytes after the RIFF data.
    end += std::uint64_t{le32(*x, 4)} + 8;
    if (end > r.size()) return damaged("the file is cut inside its extension " + at_byte(start));
    if (auto e = chunks_in(r, start + 12, end, nullptr, "an extension of the video", count, stop))
      return *e == "stopped" ? stopped() : damaged(*e);
  }
  if (end != r.size()) return damaged(count_text(r.size() - end) + " bytes follow the end of the RIFF data");
  if (wav) {
    const auto fmt = std::find_if(top.begin(), top.end(), [](const Chunk& c) { return c.is("fmt "); });
    const auto data = std::find_if(top.begin(), top.end(), [](const Chunk& c) { return c.is("data"); });
    if (fmt == top.end() || fmt->size < 16) return damaged("the sound's format chunk is missing");
    if (data == top.end()) return damaged("the sound's data chunk is missing");
    const auto f = r.at(fmt->data(), 16);
    if (!f) return damaged("the sound's format chunk is cut");
    // Bytes for one sample of all channels, 4 for 16-bit stereo; 4002 bytes of data would then
    // leave a rest of 2. Zero is ruled out before it is used as a divisor.
    const std::uint16_t align = le16(*f, 12);
    if (align == 0) return damaged("the sound's format gives no block size");
    if (data->size % align != 0) return damaged("the sound's data does not end on a whole block");
    return verified();
  }
  // Other RIFF forms are judged by their chunk chain alone.
  if (!avi) return verified();
  // The movie list, its chunks (records inside "rec " lists), and the index.
  std::vector<Chunk> movie;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> movi;
  bool has_header = false;
  for (const Chunk& c : top) {
    if (!c.is("LIST") || c.size < 4) continue;
    const auto type = r.at(c.data(), 4);
    if (!type) return damaged("the file is cut");
    has_header = has_header || is_text(*type, 0, "hdrl");
    if (!is_text(*type, 0, "movi") || movi) continue;
    // Starts at the list's type and not at its first chunk, because check_avi_index counts offsets
    // from there.
    movi = std::pair(c.data(), c.data() + c.size);
    std::vector<Chunk> in_movi;
    if (auto e = chunks_in(r, c.data() + 4, c.data() + c.size, &in_movi, "the movie data", count, stop))
      return *e == "stopped" ? stopped() : damaged(*e);
    for (const Chunk& m : in_movi) {
      if (!m.is("LIST")) {
        movie.push_back(m);
        continue;
      }
      if (m.size < 4) return damaged("a list inside the movie data is cut");
      // Chunks in a nested list join the same flat list, in file order. One level is opened; a
      // list inside it stays a single chunk.
      if (auto e = chunks_in(r, m.data() + 4, m.data() + m.size, &movie, "the movie data", count, stop))
        return *e == "stopped" ? stopped() : damaged(*e);
    }
  }
  if (!has_header) return damaged("the video's header list is missing");
  if (!movi) return damaged("the video's movie data is missing");
  // Motion-JPEG frames start with a JPEG marker; other codings are judged by their chunks.
  bool mjpeg = false;
  if (const auto head = r.upto(12, 4096); !head.empty()) {
    // A video stream's header has the type "vids" directly followed by its codec's code, so the
    // pair is searched for in the first 4 KiB after the RIFF header instead of parsing the header
    // list.
    for (std::size_t i = 0; i + 8 <= head.size(); ++i)
      if (is_text(head, i, "vids") && (is_text(head, i + 4, "MJPG") || is_text(head, i + 4, "mjpg"))) mjpeg = true;
  }
  if (mjpeg) {
    Verdict v = check_movie_frames(r, movie, stop);
    if (v.outcome != VerifyOutcome::Verified) return v;
  }
  const auto idx1 = std::find_if(top.begin(), top.end(), [](const Chunk& c) { return c.is("idx1"); });
  // The index is optional; when there is one, its verdict is final.
  if (idx1 != top.end()) return check_avi_index(r, *idx1, movi->first, movi->second, stop);
  return verified();
}

// ---------------------------------------------------------------- MP3

Verdict verify_mp3(const FileBytes& bytes, const std::atomic<bool>& stop) {
  if (stop_set(stop)) return stopped();
  StructReader r(bytes);
  const std::uint64_t size = r.size();
  std::uint64_t p = 0;
  bool tagged = false;
  if (const auto tag = r.at(0, 10); tag && is_text(*tag, 0, "ID3")) {
    std::uint64_t tag_size = 0;
    // Seven bits count in each size byte: 00 00 02 01 is 2 * 128 + 1 = 257, so the audio would
    // start at 267. Flag 0x10 adds a 10-byte footer.
    for (std::size_t i = 6; i < 10; ++i) tag_size = tag_size << 7 | (std::to_integer<unsigned>((*tag)[i]) & 0x7F);
    p = 10 + tag_size + ((std::to_integer<unsigned>((*tag)[5]) & 0x10) != 0 ? 10 : 0);
    tagged = true;
    if (p > size) return damaged("the file is cut inside its ID3 tag");
  }
  // The tags a file may end with: ID3v1 (128 bytes, "TAG"), an APE tag with
  // its 32-byte footer, or both.
  std::uint64_t end = size;
  // ID3v1 is taken off first because it stands last, which brings an APE footer to the new end.
  // The tests against p keep end from moving before the start of the audio.
  if (end >= 128 && end - 128 >= p) {
    if (const auto v1 = r.at(end - 128, 3); v1 && is_text(*v1, 0, "TAG")) end -= 128;
  }
  if (end >= 32 && end - 32 >= p) {
    if (const auto ape = r.at(end - 32, 32); ape && is_text(*ape, 0, "APETAGEX")) {
      // The stored size covers the items and the footer but not the optional header, which bit 31
      // of the flags announces: 232 with a header makes 264 bytes.
      const std::uint64_t tag = std::uint64_t{le32(*ape, 12)} + ((le32(*ape, 20) & 0x80000000u) != 0 ? 32 : 0);
      if (tag <= end - p) end -= tag;
    }
  }
  // Some writers leave a few stray bytes between the tag and the first frame,
  // or count the tag wrongly; players look for the first frame that the
  // next one follows, and so does this.
  const auto chains_at = [&](std::uint64_t q) {
    // True when a frame at q ends before or at end and is followed by another frame header or by
    // end itself. Asking for the second header rules out most chance matches; q must be below end.
    const auto h = r.at(q, 4);
    if (!h || (*h)[0] != std::byte{0xFF}) return false;
    const auto length = h ? carve::mp3_frame_length(*h) : std::nullopt;
    if (!length || *length > end - q) return false;
    const auto next = r.at(q + *length, 4);
    return q + *length == end || (next && carve::mp3_frame_length(*next));
  };
  if (tagged && p < end && !chains_at(p)) {
    // The search also goes back from p, as a tag size that is too large would point beyond the
    // first frame. If nothing is found p stays put, and the loop below reports it.
    const std::uint64_t from = p >= kResync ? p - kResync : 0;
    for (std::uint64_t q = from; q < end && q < p + kResync; ++q)
      if (chains_at(q)) {
        p = q;
        break;
      }
  }
  std::uint64_t frames = 0;
  while (p < end) {
    // The count goes up before the frame is read, so it names the frame at hand, and 1 means that
    // none has passed yet.
    if (++frames % kStopEvery == 0 && stop_set(stop)) return stopped();
    const auto h = r.at(p, 4);
    const auto length = h ? carve::mp3_frame_length(*h) : std::nullopt;
    if (!length) {
      // Without a tag there is no sign that this is an MP3 at all, so the answer is not_checked;
      // behind an ID3 tag the same finding is damage.
      if (frames == 1 && !tagged) return not_checked("no MPEG audio Layer III frame at its start");
      if (frames == 1) return damaged("no audio frame follows the ID3 tag");
      return damaged("the audio breaks off at frame " + count_text(frames) + ", " +
                     std::to_string(p * 100 / std::max<std::uint64_t>(size, 1)) + " % into the file");
    }
    if (*length > end - p) {
      // end equals size only if no closing tag was taken off, which tells a cut file from a frame
      // that overlaps its tags.
      if (end == size) return damaged("the file is cut inside its last audio frame");
      return damaged("frame " + count_text(frames) + " of the audio runs into the tags at its end");
    }
    p += *length;
  }
  // Reached when nothing lies between the tags, or when the file is empty.
  if (frames == 0) return damaged("the file holds no audio frames");
  return verified();
}

// ---------------------------------------------------------------- transport stream

Verdict verify_m2ts(const FileBytes& bytes, const std::atomic<bool>& stop) {
  if (stop_set(stop)) return stopped();
  StructReader r(bytes);
  const std::uint64_t size = r.size();
  // 192-byte packets (a 4-byte time code before each 188-byte packet), or
  // plain 188-byte packets.
  std::uint64_t stride = 192, sync = 4;
  const auto first = r.at(0, 5);
  if (!first) return damaged("the file is too short for a packet");
  // With 0x47 at both places the 192-byte layout is kept, since a time code may happen to begin
  // with that value.
  if (std::to_integer<unsigned>((*first)[0]) == 0x47 && std::to_integer<unsigned>((*first)[4]) != 0x47) {
    stride = 188;
    sync = 0;
  }
  if (size % stride != 0) return damaged("the file is cut inside packet " + count_text(size / stride + 1));
  // The last counter of each stream, indexed by its 13-bit id; -1 until its first payload is seen.
  std::array<std::int8_t, 8192> last{};
  last.fill(-1);
  // Bytes still due to each stream's PES packet whose length its header
  // gives (-1: none or unknown; video often leaves the length open).
  std::vector<std::int32_t> due(8192, -1);
  const std::uint64_t packets = size / stride;
  for (std::uint64_t k = 0; k < packets; ++k) {
    if (k % kStopEvery == 0 && stop_set(stop)) return stopped();
    const auto b = r.at(k * stride + sync, 188);
    if (!b || std::to_integer<unsigned>((*b)[0]) != 0x47)
      return damaged("packet " + count_text(k + 1) + " of the stream has lost its sync byte");
    const auto at = [&](std::size_t i) { return std::to_integer<unsigned>((*b)[i]); };
    // Second and third bytes of 41 00 give stream 0x100, with the unit start bit set.
    const unsigned pid = (at(1) & 0x1F) << 8 | at(2);
    const bool unit_start = (at(1) & 0x40) != 0;
    // Bit 1 announces an adaptation field and bit 0 a payload; having neither isn't allowed.
    const unsigned control = (at(3) >> 4) & 3;
    const int counter = static_cast<int>(at(3) & 15);
    // Padding packets, whose counter means nothing. They must be skipped before the checks below.
    if (pid == 0x1FFF) continue;
    if (control == 0) return damaged("packet " + count_text(k + 1) + " of the stream has an impossible header");
    // Byte 5 holds the adaptation field's flags only if its length in byte 4 isn't zero. The flag
    // announces a jump in the counter.
    const bool discontinuity = (control & 2) != 0 && at(4) > 0 && (at(5) & 0x80) != 0;
    const int before = last[pid];
    // A packet without payload repeats the last counter instead of raising it, so last stays as it
    // is.
    if ((control & 1) == 0) {
      if (before >= 0 && !discontinuity && counter != before)
        return damaged("packet " + count_text(k + 1) + " of the stream breaks its stream's count: packets are missing");
      continue;
    }
    // A counter goes up by one with each payload; a packet may be sent twice.
    const bool repeated = counter == before;
    // The mask lets 15 be followed by 0.
    if (before >= 0 && !discontinuity && counter != ((before + 1) & 15) && !repeated)
      return damaged("packet " + count_text(k + 1) + " of the stream breaks its stream's count: packets are missing");
    last[pid] = static_cast<std::int8_t>(counter);
    // The payload follows the 4-byte header, or the adaptation field's length byte and content: a
    // length of 7 puts it at 12, and 183 fills the packet.
    const std::size_t payload = (control & 2) != 0 ? 5 + at(4) : 4;
    if (payload > 188 || repeated) {
      // The bytes due can't be counted on from here, so tracking pauses until this stream's next
      // unit start.
      due[pid] = -1;
      continue;
    }
    const std::int32_t carried = static_cast<std::int32_t>(188 - payload);
    if (unit_start) {
      if (due[pid] > 0)
        return damaged("packet " + count_text(k + 1) + " of the stream starts a new unit before the last one is whole");
      // A PES packet: 00 00 01, its stream id, and its length after those 6 bytes.
      const bool pes = carried >= 6 && at(payload) == 0 && at(payload + 1) == 0 && at(payload + 2) == 1;
      const std::int32_t length = pes ? static_cast<std::int32_t>(at(payload + 4) << 8 | at(payload + 5)) : 0;
      // A length of 2000 makes 2006 bytes with the header; a packet carrying 184 leaves 1822 due.
      // A length of 0 means open, and a unit that ends in this packet has nothing left to wait
      // for.
      due[pid] = length > 0 ? std::max(length + 6 - carried, -1) : -1;
      if (due[pid] == 0) due[pid] = -1;
    } else if (due[pid] > 0) {
      // Reaching the length ends the count; bytes beyond it aren't judged.
      due[pid] = due[pid] > carried ? due[pid] - carried : -1;
    }
  }
  // Units of open length are -1 and can't show a cut here.
  if (std::any_of(due.begin(), due.end(), [](std::int32_t d) { return d > 0; }))
    return damaged("the file is cut: the last packets of one of its streams are missing");
  return verified();
}

}  // namespace relvane::verify

namespace relvane {

Probe probe_isobmff(const FileBytes& bytes, const std::atomic<bool>& stop) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fault;
  const Verdict v = verify::walk_isobmff(bytes, stop, fault);
  if (v.outcome == VerifyOutcome::Verified) return {ProbeOutcome::Whole, 0, 0};
  if (v.outcome == VerifyOutcome::Damaged && fault) {
    // A box or sample may claim to run past the file's end.
    const std::uint64_t at = std::min(fault->first, bytes.size());
    return {ProbeOutcome::Broken, at, std::clamp(fault->second, at, bytes.size())};
  }
  // Covers a stopped or unchecked file as well as damage that can't be tied to one place, such as
  // a broken table or fragment.
  return {};
}

}  // namespace relvane

// A placement is written as the gaps it leaves: slot s of the file (its
// s-th cluster) lies at free index s + (the gaps before it), where free
// index i names the i-th free cluster upward from the start. An anchor (the
// end marker's or the index's cluster) pins one slot to one free index; the
// gap that needs is implied just before it. Each probe that breaks at slot k
// offers gaps before k: first where another deleted entry starts (its size
// as the gap) anywhere since the last gap, then the whole gap the anchor
// leaves, then small gaps nearest first.
#include "scan/piece_search.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "carve/join_probe.h"
#include "carve/verifiers.h"
#include "found/found_bytes.h"
#include "util/bytes.h"

namespace relvane {
namespace {

using Clock = std::chrono::steady_clock;

// Slots before a fault where the wrong join may lie (a decoder notices
// foreign bytes a little after they begin).
constexpr std::uint64_t kFaultWindow = 8;
// Gap sizes tried without a signal, nearest first.
constexpr std::uint64_t kBlindGaps = 24;
// Placements waiting to be judged, at most.
constexpr std::size_t kMostWaiting = 1 << 16;
// Placements judged after the first one that passed, looking for another.
constexpr std::size_t kProbesAfterPass = 24;

enum class Kind : std::uint8_t { Jpeg, Iso };

std::optional<Kind> kind_of(const FoundFile& file) {
  const FileFormat* format = format_of_name(file.name);
  if (format == nullptr) return std::nullopt;
  if (format->verifier == &verify::verify_jpeg) return Kind::Jpeg;
  if (format->verifier == &verify::verify_isobmff) return Kind::Iso;
  return std::nullopt;
}

// Whether the bytes at offset begin as a file of the kind does: a JPEG's
// start-of-image marker, an ISO media file's first box. A file that does
// not start so holds other bytes in its first cluster, which no placement
// of the rest mends; testing it first spares the search files that only
// bear a photo's or a video's name.
bool starts_as(Kind kind, const ImageReader& image, std::uint64_t offset) {
  std::array<std::byte, 8> head{};
  if (image.read_at(offset, head) != head.size()) return false;
  if (kind == Kind::Jpeg)
    return head[0] == std::byte{0xFF} && head[1] == std::byte{0xD8} && head[2] == std::byte{0xFF};
  const std::string_view type(reinterpret_cast<const char*>(head.data()) + 4, 4);
  for (const std::string_view first : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"})
    if (type == first) return true;
  return false;
}

// The free clusters from start upward, at most want of them, leaving out
// those whose allocation is unknown.
std::vector<std::uint32_t> free_clusters_from(const VolumeRecords& volume, std::uint64_t start, std::uint64_t want) {
  std::vector<std::uint32_t> found;
  const ClusterBits& used = volume.in_use();
  const std::uint64_t end = volume.cluster_count() + 2;
  std::uint64_t steps = 0;
  for (std::uint64_t c = start; c < end && found.size() < want;) {
    c = used.next(c, false, end, steps);
    if (c >= end) break;
    const std::uint64_t run_end = used.next(c, true, end, steps);
    for (; c < run_end && found.size() < want; ++c)
      if (!overlaps_any(volume.allocation_unknown(), c, c + 1)) found.push_back(static_cast<std::uint32_t>(c));
  }
  return found;
}

// The extents of a file of size bytes lying in these clusters, in order.
std::vector<Extent> extents_in(const VolumeRecords& volume, const std::vector<std::uint32_t>& clusters,
                               std::uint64_t size) {
  const std::uint64_t bpc = volume.bytes_per_cluster();
  std::vector<Extent> extents;
  for (const std::uint32_t c : clusters) {
    const std::uint64_t part = std::min(size, bpc);
    const std::uint64_t at = volume.cluster_offset(c);
    if (!extents.empty() && extents.back().offset + extents.back().length == at)
      extents.back().length += part;
    else
      extents.push_back({at, part});
    size -= part;
  }
  return extents;
}

std::uint64_t hash_of(const std::vector<std::uint32_t>& clusters) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint32_t c : clusters) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

struct Gap {
  std::uint64_t slot = 0;  // the first slot after the gap
  std::uint64_t size = 0;  // free clusters passed over
  friend bool operator<(const Gap& a, const Gap& b) { return std::pair(a.slot, a.size) < std::pair(b.slot, b.size); }
};

struct Anchor {
  std::uint64_t slot = 0;
  std::uint64_t index = 0;
};

struct Node {
  std::vector<Gap> gaps;  // by slot, ascending
  std::optional<Anchor> anchor;
};

class PieceSearch {
 public:
  PieceSearch(const VolumeRecords& volume, const ImageReader& image,
              const std::unordered_multimap<std::uint64_t, std::uint64_t>& starts, const std::atomic<bool>& stop)
      : volume_(volume), image_(image), starts_(starts), stop_(stop), bpc_(volume.bytes_per_cluster()) {}

  // Joins file if its one-run bytes do not read whole.
  void run(FoundFile& file, Kind kind, const JoinLimits& limits) {
    kind_ = kind;
    size_ = file.size;
    n_ = size_ / bpc_ + (size_ % bpc_ != 0);
    const auto start = volume_.cluster_at(file.extents.front().offset);
    if (!start || n_ < 2 || !starts_as(kind, image_, file.extents.front().offset)) return;
    // Read whole as it lies, nothing the probe can follow, or broken in its
    // first cluster, which no gap after it mends.
    const Probe first = probe(file);
    if (first.outcome != ProbeOutcome::Broken || std::max(first.at, first.through) < bpc_ || stopped()) return;
    const auto budget = kind == Kind::Jpeg ? limits.photo_time : limits.video_time;
    give_up_at_ = std::min(limits.deadline, Clock::now() + budget);
    probes_left_ = limits.probes;
    free_ = free_clusters_from(volume_, *start, n_ + kMaxJoinFreeClusters);
    gap_at_.clear();
    for (std::uint64_t i = 1; i < free_.size(); ++i)
      if (free_[i] != *start)
        for (auto [s, end] = starts_.equal_range(free_[i]); s != end; ++s) gap_at_[i].push_back(s->second);

    format_ = format_of_name(file.name);
    std::vector<Node> stack;
    EndMark end = end_mark();
    bool unanchored_tried = false;

    std::vector<std::vector<std::uint32_t>> found;    // placements that passed, every gap explained
    std::vector<std::vector<std::uint32_t>> unclean;  // others that passed
    std::unordered_set<std::uint64_t> tried;  // placements judged, by a hash of their clusters
    std::size_t extra = 0;  // probes allowed after the first placement that passed
    while (probes_left_ > 0 && !stopped() && Clock::now() < give_up_at_) {
      if (stack.empty()) {
        // The next place the end may lie, nearest first, once the last one
        // gave nothing.
        if (!found.empty() || !unclean.empty()) break;
        if (const auto anchor = next_anchor(end)) {
          stack.push_back(Node{{}, *anchor});
        } else if (!end.fixed && !unanchored_tried) {
          stack.push_back(Node{});
          unanchored_tried = true;
        } else {
          break;
        }
      }
      if ((!found.empty() || !unclean.empty()) && extra-- == 0) break;
      Node node = std::move(stack.back());
      stack.pop_back();
      std::vector<std::uint32_t> clusters;
      // Once a placement with every gap explained passed, only another such
      // one could change the label.
      if (!found.empty() && !explained(node, false)) continue;
      if (!layout(node, clusters) || !tried.insert(hash_of(clusters)).second) continue;
      FoundFile candidate = file;
      candidate.extents = extents_of(clusters);
      if (candidate.extents.size() > kMaxJoinPieces) continue;
      --probes_left_;
      const Probe p = probe(candidate);
      if (p.outcome == ProbeOutcome::Whole) {
        const FoundFileBytes bytes(image_, candidate);
        if (verify_file(format_, bytes, stop_).outcome == VerifyOutcome::Verified) {
          // Passes whose every gap is one another deleted entry left (from its
          // start, for its size) go first: the verifiers cannot see into
          // every byte (sound samples), so a gap shifted inside them passes
          // too, and the card's own entries tell those apart.
          const bool clean = explained(node, true);
          (clean ? found : unclean).push_back(clusters);
          if (found.size() == 2) break;
          if (extra == 0) extra = kProbesAfterPass;
        }
        continue;
      }
      if (p.outcome != ProbeOutcome::Broken) continue;
      push_children(node, std::min<std::uint64_t>(p.at / bpc_, n_ - 1),
                    std::min<std::uint64_t>(std::max(p.at, p.through) / bpc_ + 1, n_ - 1), stack);
    }
    if (stopped()) return;
    if (found.empty() && unclean.empty()) {
      file.join_failed = true;
      return;
    }
    file.extents = extents_of(found.empty() ? unclean.front() : found.front());
    file.joined_pieces = static_cast<std::uint32_t>(file.extents.size());
    file.join_ambiguous = found.size() != 1;
    file.verdict = Verdict{VerifyOutcome::Verified, {}};
  }

 private:
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  Probe probe(const FoundFile& file) const {
    const FoundFileBytes bytes(image_, file);
    return kind_ == Kind::Jpeg ? probe_jpeg(bytes, stop_) : probe_isobmff(bytes, stop_);
  }

  std::optional<std::array<std::byte, 8>> read8(std::uint32_t cluster, std::uint64_t off) const {
    std::array<std::byte, 8> b{};
    if (off + b.size() > bpc_) return std::nullopt;
    if (image_.read_at(volume_.cluster_offset(cluster) + off, b) != b.size()) return std::nullopt;
    return b;
  }

  // Where the end is fixed: for a JPEG by its end marker at its size, for
  // ISO media with its index (moov) after the media data by where that
  // index's box begins. Scanned for lazily, nearest first.
  struct EndMark {
    bool fixed = false;      // the end is known to lie at a mark
    bool possible = false;   // a mark can be looked for
    std::uint64_t slot = 0;  // the slot holding the mark
    std::uint64_t off = 0;   // where in that cluster
    std::uint64_t index_at = 0;  // ISO: the index's offset in the file
    std::uint64_t next = 0;  // the free index to look at next
  };

  EndMark end_mark() const {
    EndMark m;
    if (kind_ == Kind::Jpeg) {
      m.fixed = true;
      const std::uint64_t last = size_ - 2;
      m.possible = last / bpc_ == (size_ - 1) / bpc_;  // not when the marker straddles two clusters
      m.slot = n_ - 1;
      m.off = last % bpc_;
      m.next = m.slot;
      return m;
    }
    // The boxes of the first cluster, up to the media data.
    std::uint64_t p = 0;
    std::optional<std::uint64_t> index_at;
    while (p + 8 <= bpc_) {
      const auto h = read8(free_[0], p);
      if (!h) break;
      std::uint64_t length = be32(*h, 0);
      const bool mdat = std::to_integer<char>((*h)[4]) == 'm' && std::to_integer<char>((*h)[5]) == 'd' &&
                        std::to_integer<char>((*h)[6]) == 'a' && std::to_integer<char>((*h)[7]) == 't';
      if (length == 1) {
        const auto l = read8(free_[0], p + 8);
        if (!l) break;
        length = be64(*l, 0);
      }
      if (length < 8 || length > size_ - p) break;
      if (mdat) {
        index_at = p + length;
        break;
      }
      p += length;
    }
    if (!index_at || *index_at >= size_ || size_ - *index_at > 0xffffffffULL) return m;
    m.fixed = m.possible = true;
    m.index_at = *index_at;
    m.slot = *index_at / bpc_;
    m.off = *index_at % bpc_;
    m.next = m.slot;
    return m;
  }

  std::optional<Anchor> next_anchor(EndMark& m) const {
    if (!m.possible) return std::nullopt;
    for (; m.next < free_.size(); ++m.next) {
      if ((m.next & 1023) == 0 && stopped()) return std::nullopt;
      const std::uint64_t at = volume_.cluster_offset(free_[m.next]) + m.off;
      bool hit = false;
      if (kind_ == Kind::Jpeg) {
        std::array<std::byte, 2> b{};
        hit = image_.read_at(at, b) == 2 && b[0] == std::byte{0xff} && b[1] == std::byte{0xd9};
      } else {
        const auto h = read8(free_[m.next], m.off);
        if (!h) return std::nullopt;
        hit = be32(*h, 0) == size_ - m.index_at && std::to_integer<char>((*h)[4]) == 'm' &&
              std::to_integer<char>((*h)[5]) == 'o' && std::to_integer<char>((*h)[6]) == 'o' &&
              std::to_integer<char>((*h)[7]) == 'v';
      }
      if (hit) return Anchor{m.slot, m.next++};
    }
    return std::nullopt;
  }

  // True when every gap of the placement begins where another deleted
  // entry starts and is as long as that entry (with whole, also the one the
  // anchor implies).
  bool explained(const Node& node, bool whole) const {
    std::uint64_t shift = 0;
    const auto fits = [&](std::uint64_t index, std::uint64_t size) {
      const auto hint = gap_at_.find(index);
      return hint != gap_at_.end() && std::find(hint->second.begin(), hint->second.end(), size) != hint->second.end();
    };
    std::size_t g = 0;
    const std::uint64_t anchor_slot = node.anchor ? node.anchor->slot : n_;
    for (; g < node.gaps.size() && node.gaps[g].slot <= anchor_slot; ++g) {
      if (!fits(node.gaps[g].slot + shift, node.gaps[g].size)) return false;
      shift += node.gaps[g].size;
    }
    if (node.anchor) {
      const std::uint64_t index = node.anchor->slot + shift;
      if (whole && index != node.anchor->index && !fits(index, node.anchor->index - index)) return false;
      shift = node.anchor->index - node.anchor->slot;
    }
    for (; g < node.gaps.size(); ++g) {
      if (!fits(node.gaps[g].slot + shift, node.gaps[g].size)) return false;
      shift += node.gaps[g].size;
    }
    return true;
  }

  // The free index of each slot; false when the placement does not fit.
  bool layout(const Node& node, std::vector<std::uint32_t>& clusters) const {
    clusters.resize(static_cast<std::size_t>(n_));
    std::uint64_t shift = 0;
    std::size_t g = 0;
    for (std::uint64_t s = 0; s < n_; ++s) {
      while (g < node.gaps.size() && node.gaps[g].slot == s) shift += node.gaps[g++].size;
      std::uint64_t i = s + shift;
      if (node.anchor && node.anchor->slot == s) {
        if (i > node.anchor->index) return false;
        shift += node.anchor->index - i;
        i = node.anchor->index;
      }
      if (i >= free_.size()) return false;
      clusters[static_cast<std::size_t>(s)] = free_[static_cast<std::size_t>(i)];
    }
    return true;
  }

  std::vector<Extent> extents_of(const std::vector<std::uint32_t>& clusters) const {
    return extents_in(volume_, clusters, size_);
  }

  // The gaps to try after a fault met in slots k to k_last (a gap starts at
  // a slot up to k_last, nearest first), the first to try last on the stack.
  void push_children(const Node& node, std::uint64_t k, std::uint64_t k_last, std::vector<Node>& stack) const {
    if (node.gaps.size() + 1 >= kMaxJoinPieces) return;
    const std::uint64_t after = node.gaps.empty() ? 1 : node.gaps.back().slot + 1;
    if (k_last < after) return;
    // Free index of slot s before any new gap, and the room the anchor leaves.
    std::uint64_t shift = 0;
    for (const Gap& gap : node.gaps) shift += gap.size;
    std::optional<std::uint64_t> room;
    if (node.anchor && k_last <= node.anchor->slot) {
      if (node.anchor->slot + shift > node.anchor->index) return;
      room = node.anchor->index - (node.anchor->slot + shift);
      if (*room == 0) return;
    }
    const std::uint64_t lowest = k >= kFaultWindow ? std::max(after, k - kFaultWindow) : after;
    k = k_last;
    std::vector<Gap> order;
    // Entries' starts anywhere since the last gap: a decoder may read far
    // into bytes of the same kind (another photo's data) before it notices.
    for (std::uint64_t s = k + 1; s-- > after;)
      if (const auto hint = gap_at_.find(s + shift); hint != gap_at_.end())
        for (const std::uint64_t size : hint->second)
          if (!room || size <= *room) order.push_back({s, size});
    if (room)
      for (std::uint64_t s = k + 1; s-- > lowest;) order.push_back({s, *room});
    const std::uint64_t blind = room ? std::min(*room, kBlindGaps) : kBlindGaps;
    for (std::uint64_t size = 1; size <= blind; ++size)
      for (std::uint64_t s = k + 1; s-- > lowest;) order.push_back({s, size});
    if (stack.size() + order.size() > kMostWaiting)
      order.resize(kMostWaiting > stack.size() ? kMostWaiting - stack.size() : 0);
    for (auto gap = order.rbegin(); gap != order.rend(); ++gap) {
      Node child = node;
      child.gaps.push_back(*gap);
      stack.push_back(std::move(child));
    }
  }

  const VolumeRecords& volume_;
  const ImageReader& image_;
  const std::unordered_multimap<std::uint64_t, std::uint64_t>& starts_;  // cluster -> clusters of an entry there
  const std::atomic<bool>& stop_;
  std::uint64_t bpc_;
  Kind kind_ = Kind::Jpeg;
  const FileFormat* format_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t n_ = 0;
  std::vector<std::uint32_t> free_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> gap_at_;  // free index -> gap sizes starting there
  Clock::time_point give_up_at_;
  std::size_t probes_left_ = 0;
};

// The bytes [offset, offset + length) of one extent of another found file
// (a carved file, a listed one), sorted by offset. One list serves every
// cluster grid a search lays over the image: an extent counts on a grid
// where it starts at one of its clusters.
struct Held {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The probe of a carved JPEG, or nothing when its markers show no sign of
// foreign bytes: nearly every whole photo, which is then not decoded.
std::optional<Probe> carved_probe(const ImageReader& image, const FoundFile& file, const std::atomic<bool>& stop) {
  const FoundFileBytes bytes(image, file);
  if (!jpeg_shows_break(bytes, stop)) return std::nullopt;
  return probe_jpeg(bytes, stop);
}

// Joins a carved JPEG whose bytes break past its first cluster. First by
// the files around it: a camera writes a photo into the gaps earlier
// deletions left, so its first piece often ends where another found file
// starts and it goes on just after that file (or after a run of such files
// lying end to end); such joinings are followed up to kMaxJoinPieces
// pieces. Then blindly, as two pieces: the first ends at a cluster boundary
// a little before the fault, the second starts at one of the free clusters
// after it, nearest first. The last piece runs on over free clusters until
// the decoder reaches the image's end.
class CarvedJoin {
 public:
  // blind_for_starts: the time the blind searches of starts took so far,
  // shared by every search of one scan's pass.
  // held outlives the search.
  CarvedJoin(const VolumeRecords& volume, const ImageReader& image, const std::vector<Held>& held,
             Clock::duration& blind_for_starts, const std::atomic<bool>& stop)
      : volume_(volume),
        image_(image),
        held_(held),
        blind_for_starts_(blind_for_starts),
        stop_(stop),
        bpc_(volume.bytes_per_cluster()) {}

  // open: file is only a start whose end is unknown; its bytes are then
  // taken to run over the clusters from there on, as far as they are free.
  // Else first, when given, is the probe of the file as carved.
  void run(FoundFile& file, const JoinLimits& limits, bool open, const std::optional<Probe>& first_probe = {}) {
    const std::uint64_t offset = file.extents.front().offset;
    const auto start = volume_.cluster_at(offset);
    if (!start || volume_.cluster_offset(*start) != offset || file.extents.size() != 1) return;
    Probe first;
    if (open) {
      const std::uint64_t run = 1 + free_run(*start + 1);
      file.extents = {Extent{offset, run * bpc_}};
      file.size = run * bpc_;
      first = probe(file);
    } else if (first_probe) {
      first = *first_probe;
    } else if (const auto carved = carved_probe(image_, file, stop_)) {
      first = *carved;
    } else {
      return;  // no sign of a break
    }
    if (first.outcome != ProbeOutcome::Broken || first.at < bpc_ || stopped()) return;
    give_up_at_ = std::min(limits.deadline, Clock::now() + limits.photo_time);
    probes_left_ = limits.probes;
    passed_.clear();
    extra_ = 0;
    entropy_at_ = entropy_start(file);
    continues_.clear();
    by_neighbours(file, *start, first);
    if (passed_.size() < 2 && !open) {
      blind(file, *start, first);
    } else if (passed_.size() < 2 && blind_for_starts_ < kBlindForStarts) {
      // A start no other file holds is often a photo whose rest was written
      // over: its blind search is short, and all of them together are
      // bounded, so that a card full of them scans in reasonable time.
      const Clock::time_point began = Clock::now();
      give_up_at_ = std::min(give_up_at_, began + limits.photo_time / kStartShare);
      blind(file, *start, first);
      blind_for_starts_ += Clock::now() - began;
    }
    settle(file);
  }

 private:
  // Longest continuation followed.
  static constexpr std::uint64_t kMaxCarvedJoin = 256ULL << 20;
  // Files lying end to end that one gap may pass over.
  static constexpr std::size_t kMostHeldInGap = 4;
  // The share of a photo's search time a start's blind search may take,
  // and the time all of them together may take.
  static constexpr int kStartShare = 2;
  static constexpr std::chrono::seconds kBlindForStarts{10};

  struct Piece {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };
  struct Node {
    std::vector<Piece> pieces;  // all but the last
    std::uint64_t last = 0;     // where the last piece starts
  };

  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  Probe probe(const FoundFile& file) const { return probe_jpeg(FoundFileBytes(image_, file), stop_); }

  // False once no further placement may be judged: out of probes or time,
  // stopped, or done looking for another after one passed.
  bool spend() {
    if (probes_left_ == 0 || stopped() || Clock::now() >= give_up_at_ || (!passed_.empty() && extra_-- == 0))
      return false;
    --probes_left_;
    return true;
  }

  void accept(FoundFile joined) {
    for (const FoundFile& p : passed_)
      if (p.extents == joined.extents) return;
    if (passed_.empty()) extra_ = kProbesAfterPass;
    passed_.push_back(std::move(joined));
  }

  // Where the file's first entropy-coded data begins (after its first scan
  // header), or the largest value when its headers cannot be walked.
  std::uint64_t entropy_start(const FoundFile& file) const {
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const FoundFileBytes bytes(image_, file);
    std::uint64_t p = 2;
    for (int segments = 0; segments < 256 && p < (1u << 20); ++segments) {
      std::array<std::byte, 4> h{};
      if (bytes.read_at(p, h) != h.size() || h[0] != std::byte{0xff}) return kNone;
      const auto marker = std::to_integer<std::uint8_t>(h[1]);
      if (marker == 0xff) {
        ++p;
        continue;
      }
      const std::uint64_t length = be16(h, 2);
      if (length < 2) return kNone;
      p += 2 + length;
      if (marker == 0xda) return p;
    }
    return kNone;
  }

  // Whether a continuation at cluster c, after `at` bytes of the file, may
  // hold its entropy-coded data: past the scan header, every FF in it up to
  // the image's end is a stuffed byte, a fill byte, a restart marker or a
  // marker that may come between scans. Nearly any other data (a header,
  // sound, random bytes) shows another marker within a cluster, and is
  // turned away without a decode.
  bool may_continue(std::uint64_t c, std::uint64_t at) const {
    if (at < entropy_at_) return true;
    if (const auto known = continues_.find(c); known != continues_.end()) return known->second;
    const bool may = entropy_like(c);
    continues_.emplace(c, may);
    return may;
  }

  bool entropy_like(std::uint64_t c) const {
    std::vector<std::byte> b(static_cast<std::size_t>(std::min<std::uint64_t>(bpc_, 64 * 1024)));
    const std::size_t n = image_.read_at(volume_.cluster_offset(static_cast<std::uint32_t>(c)), b);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (b[i] != std::byte{0xff}) continue;
      const auto m = std::to_integer<std::uint8_t>(b[i + 1]);
      if (m == 0xd9 || m == 0xc4 || m == 0xda || m == 0xdb || m == 0xdd) return true;
      if (m != 0x00 && m != 0xff && (m < 0xd0 || m > 0xd7)) return false;
    }
    return true;
  }

  bool free_cluster(std::uint64_t c) const {
    return volume_.valid_cluster(c) && !volume_.in_use().test(c) &&
           !overlaps_any(volume_.allocation_unknown(), c, c + 1);
  }

  // Free clusters in a row from c on, at most as many as the longest
  // continuation holds.
  std::uint64_t free_run(std::uint64_t c) const {
    const std::uint64_t most = kMaxCarvedJoin / bpc_;
    std::uint64_t n = 0;
    while (n < most && free_cluster(c + n)) ++n;
    return n;
  }

  // The first free cluster from c on, or nothing within kMaxJoinFreeClusters.
  std::optional<std::uint64_t> next_free(std::uint64_t c) const {
    for (std::uint64_t n = 0; n < kMaxJoinFreeClusters && volume_.valid_cluster(c + n); ++n)
      if (free_cluster(c + n)) return c + n;
    return std::nullopt;
  }

  // The files lying end to end from cluster c on (at most kMostHeldInGap),
  // each as the cluster after it.
  std::vector<std::uint64_t> held_run_ends(std::uint64_t c) const {
    std::vector<std::uint64_t> ends;
    while (ends.size() < kMostHeldInGap && volume_.valid_cluster(c)) {
      const std::uint64_t at = volume_.cluster_offset(static_cast<std::uint32_t>(c));
      const auto h = std::lower_bound(held_.begin(), held_.end(), at,
                                      [](const Held& x, std::uint64_t v) { return x.offset < v; });
      if (h == held_.end() || h->offset != at) break;
      // The longest file starting there.
      std::uint64_t length = 0;
      for (auto i = h; i != held_.end() && i->offset == at; ++i) length = std::max(length, i->length);
      if (length == 0) break;
      c += length / bpc_ + (length % bpc_ != 0);
      ends.push_back(c);
    }
    return ends;
  }

  FoundFile candidate_of(const FoundFile& file, const Node& node) const {
    FoundFile candidate = file;
    candidate.extents.clear();
    std::uint64_t size = 0;
    const auto add = [&](std::uint64_t first, std::uint64_t count) {
      const std::uint64_t at = volume_.cluster_offset(static_cast<std::uint32_t>(first));
      if (!candidate.extents.empty() && candidate.extents.back().offset + candidate.extents.back().length == at)
        candidate.extents.back().length += count * bpc_;
      else
        candidate.extents.push_back({at, count * bpc_});
      size += count * bpc_;
    };
    for (const Piece& p : node.pieces) add(p.first, p.count);
    add(node.last, std::max<std::uint64_t>(free_run(node.last), 1));
    candidate.size = size;
    return candidate;
  }

  // The joinings a fault met in the last piece (starting at byte join of
  // the file, run clusters long) suggests: the piece ends where another
  // file starts before the fault, nearest the fault first, and the next
  // starts after that file, or after the files lying end to end from there,
  // fewest first. The first to try goes last on the stack.
  void push_children(const Node& node, const Probe& p, std::uint64_t join, std::uint64_t run,
                     std::vector<Node>& stack) const {
    if (p.outcome != ProbeOutcome::Broken || p.at <= join || node.pieces.size() + 2 > kMaxJoinPieces) return;
    const std::uint64_t reach = std::min((std::max(p.at, p.through) - join) / bpc_, run);
    std::vector<Node> order;
    for (std::uint64_t cut = reach; cut >= 1; --cut) {
      const std::uint64_t c = node.last + cut;
      for (const std::uint64_t end : held_run_ends(c)) {
        const auto next = next_free(end);
        if (!next) break;
        if (!may_continue(*next, join + cut * bpc_)) continue;
        Node child = node;
        child.pieces.push_back({node.last, cut});
        child.last = *next;
        order.push_back(std::move(child));
      }
    }
    for (auto child = order.rbegin(); child != order.rend(); ++child) stack.push_back(std::move(*child));
  }

  void by_neighbours(const FoundFile& file, std::uint64_t start, const Probe& first) {
    std::vector<Node> stack;
    push_children(Node{{}, start}, first, 0, file.size / bpc_ + (file.size % bpc_ != 0), stack);
    while (!stack.empty() && passed_.size() < 2) {
      const Node node = std::move(stack.back());
      stack.pop_back();
      if (!spend()) return;
      FoundFile candidate = candidate_of(file, node);
      std::uint64_t join = 0;
      for (const Piece& piece : node.pieces) join += piece.count * bpc_;
      const Probe p = probe(candidate);
      if (auto joined = to_end(candidate, join, p)) {
        accept(std::move(*joined));
        continue;
      }
      push_children(node, p, join, (candidate.size - join) / bpc_, stack);
    }
  }

  void blind(const FoundFile& file, std::uint64_t start, const Probe& first) {
    // Cuts: the first piece's length in clusters, nearest the fault first.
    // A decoder may read far into foreign bytes before it notices them, so
    // every cluster boundary before the fault is a possible join.
    const std::uint64_t highest = std::min(std::max(first.at, first.through) / bpc_, file.size / bpc_);
    if (highest == 0) return;
    const std::vector<std::uint32_t> free = free_clusters_from(volume_, start + 1, kMaxJoinFreeClusters + highest);
    // The free clusters from each cut on, skipping some: the continuation's
    // start. Nearest first: fewer free clusters skipped, then a later cut.
    std::vector<std::size_t> first_free(static_cast<std::size_t>(highest) + 1);
    for (std::uint64_t cut = 1; cut <= highest; ++cut)
      first_free[cut] = static_cast<std::size_t>(
          std::lower_bound(free.begin(), free.end(), start + cut) - free.begin());
    // First only the cuts at the fault, for half the time left: a decoder
    // meets most foreign bytes (a header, a file of another kind) at once.
    // Then every cut, leaving out what the first round judged.
    const std::uint64_t near = highest > 1 ? highest - 1 : 1;
    const Clock::time_point all_until = give_up_at_;
    give_up_at_ = Clock::now() + (all_until - Clock::now()) / 2;
    const std::uint64_t near_done = blind_round(file, start, free, first_free, near, highest, 0);
    give_up_at_ = all_until;
    if (passed_.size() < 2) blind_round(file, start, free, first_free, 1, highest, near_done, near);
  }

  // Judges the continuations of cuts lowest to highest, skipping 0, 1, ...
  // free clusters, the later cut first; leaves out the cuts from `done_from`
  // on with fewer than `done` skipped. Answers how many skip counts it went
  // through whole.
  std::uint64_t blind_round(const FoundFile& file, std::uint64_t start, const std::vector<std::uint32_t>& free,
                            const std::vector<std::size_t>& first_free, std::uint64_t lowest, std::uint64_t highest,
                            std::uint64_t done, std::uint64_t done_from = ~std::uint64_t{0}) {
    const std::uint64_t offset = file.extents.front().offset;
    std::uint64_t steps = 0;
    for (std::uint64_t skip = 0; skip < kMaxJoinFreeClusters; ++skip) {
      bool any = false;
      for (std::uint64_t cut = highest; cut >= lowest; --cut) {
        // Cuts passed over without a probe still take time on a long file.
        if ((++steps & 255) == 0 && (stopped() || Clock::now() >= give_up_at_)) return skip;
        const std::size_t i = first_free[cut] + static_cast<std::size_t>(skip);
        if (i >= free.size()) continue;
        any = true;
        if (cut >= done_from && skip < done) continue;  // judged in an earlier round
        if (free[i] == start + cut) continue;  // no gap: the bytes as carved
        if (!may_continue(free[i], cut * bpc_)) continue;
        if (!spend()) return skip;
        // The free run the continuation may fill, from there on.
        std::size_t run = 1;
        while (i + run < free.size() && free[i + run] == free[i] + run && run * bpc_ < kMaxCarvedJoin) ++run;
        FoundFile candidate = file;
        candidate.extents = {Extent{offset, cut * bpc_}, Extent{volume_.cluster_offset(free[i]), run * bpc_}};
        candidate.size = (cut + run) * bpc_;
        if (auto joined = to_end(candidate, cut * bpc_, probe(candidate))) {
          accept(std::move(*joined));
          if (passed_.size() == 2) return skip;
        }
      }
      if (!any) return kMaxJoinFreeClusters;
    }
    return kMaxJoinFreeClusters;
  }

  // The candidate cut where its decode (p) reached the image's end, when
  // that lies past the last join (at byte join) and the cut file verifies
  // whole.
  std::optional<FoundFile> to_end(FoundFile candidate, std::uint64_t join, const Probe& p) const {
    if (p.outcome == ProbeOutcome::Broken) {
      if (p.at <= join + 2 || p.at >= candidate.size) return std::nullopt;
      // Only an end marker just before the stop is worth a second decode.
      std::uint64_t before = 0;  // where the last extent starts in the file
      for (std::size_t e = 0; e + 1 < candidate.extents.size(); ++e) before += candidate.extents[e].length;
      if (p.at - 2 < before) return std::nullopt;
      std::array<std::byte, 2> mark{};
      if (image_.read_at(candidate.extents.back().offset + (p.at - 2 - before), mark) != 2 ||
          mark[0] != std::byte{0xff} || mark[1] != std::byte{0xd9})
        return std::nullopt;
      candidate.size = p.at;
      candidate.extents.back().length = p.at - before;
      if (probe(candidate).outcome != ProbeOutcome::Whole) return std::nullopt;
    } else if (p.outcome != ProbeOutcome::Whole) {
      return std::nullopt;
    }
    const FoundFileBytes bytes(image_, candidate);
    if (verify_file(format_of_name(candidate.name), bytes, stop_).outcome != VerifyOutcome::Verified)
      return std::nullopt;
    return candidate;
  }

  void settle(FoundFile& file) {
    if (stopped()) return;
    if (passed_.empty()) {
      // Its bytes break past the first cluster: not the one piece the
      // carver took it for.
      file.join_failed = true;
      return;
    }
    const bool ambiguous = passed_.size() != 1;
    file.extents = std::move(passed_.front().extents);
    file.size = passed_.front().size;
    file.joined_pieces = static_cast<std::uint32_t>(file.extents.size());
    file.join_ambiguous = ambiguous;
    file.length_estimated = file.length_from_header = file.ends_early = false;
    file.verdict = Verdict{VerifyOutcome::Verified, {}};
  }

  const VolumeRecords& volume_;
  const ImageReader& image_;
  const std::vector<Held>& held_;
  Clock::duration& blind_for_starts_;
  const std::atomic<bool>& stop_;
  std::uint64_t bpc_;
  Clock::time_point give_up_at_;
  std::size_t probes_left_ = 0;
  std::size_t extra_ = 0;
  std::uint64_t entropy_at_ = 0;
  mutable std::unordered_map<std::uint64_t, bool> continues_;  // may_continue's answers past entropy_at_
  std::vector<FoundFile> passed_;
};

// Cluster sizes cards are formatted with, the commonest first.
constexpr std::array<std::uint64_t, 4> kCardClusterSizes{32768, 65536, 16384, 4096};

// Clusters of a size cards are often formatted with, laid over an image
// where no volume says where clusters lie: aligned to one carved file's
// start, every one taken as free.
class CardGrid final : public VolumeRecords {
 public:
  CardGrid(std::uint64_t image_length, std::uint64_t base, std::uint64_t bpc)
      : count_(std::min<std::uint64_t>((image_length - base) / bpc, 0xfffffff0ULL)), base_(base), bpc_(bpc) {}

  std::uint64_t cluster_count() const override { return count_; }
  std::uint64_t bytes_per_cluster() const override { return bpc_; }
  std::uint64_t cluster_offset(std::uint32_t cluster) const override { return base_ + (cluster - 2ULL) * bpc_; }
  const ClusterBits& in_use() const override { return none_; }
  const ByteRanges& allocation_unknown() const override { return unknown_; }
  std::optional<std::uint32_t> next_cluster(std::uint32_t) const override { return std::nullopt; }
  bool link_unknown(std::uint64_t) const override { return false; }
  bool chain_ends(std::uint32_t) const override { return false; }
  FolderTask root_task() const override { return {}; }
  FolderRead read_folder(const FolderTask&, const VisitedClusters&, const RecordSink&) const override { return {}; }
  FolderCluster folder_cluster(std::uint64_t, std::span<const std::byte>) const override { return {}; }
  bool cluster_ends_folder(std::uint32_t) const override { return false; }

 private:
  std::uint64_t count_;
  std::uint64_t base_;
  std::uint64_t bpc_;
  ClusterBits none_;
  ByteRanges unknown_;
};

// Every extent of the files, by offset.
std::vector<Held> held_extents(const std::vector<FoundFile>& files) {
  std::vector<Held> held;
  for (const FoundFile& f : files)
    for (const Extent& e : f.extents)
      if (e.length != 0) held.push_back({e.offset, e.length});
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.offset < b.offset; });
  return held;
}

// Tells the tally, as each file after the first comes up, how many files
// were looked at before it.
class Counted {
 public:
  Counted(const JoinTally& tally, std::size_t total) : tally_(tally), total_(total) {}
  void next() {
    if (tally_ && done_ > 0) tally_(done_, total_);
    ++done_;
  }

 private:
  const JoinTally& tally_;
  std::size_t total_;
  std::size_t done_ = 0;
};

}  // namespace

bool joinable_name(const FoundFile& file) { return kind_of(file).has_value(); }

void join_fragmented_files(const VolumeRecords& volume, const ImageReader& image, std::vector<FoundFile>& files,
                           std::span<const std::size_t> indices, const JoinLimits& limits,
                           const std::atomic<bool>& stop, const JoinTally& tally) {
  const std::uint64_t bpc = volume.bytes_per_cluster();
  std::unordered_multimap<std::uint64_t, std::uint64_t> starts;
  std::vector<std::uint64_t> start_clusters;  // the same, sorted, to ask what lies inside a run
  for (const FoundFile& f : files) {
    if ((f.source != FileSource::Deleted && f.source != FileSource::LostFolder) || f.extents.empty()) continue;
    if (const auto c = volume.cluster_at(f.extents.front().offset)) {
      starts.emplace(*c, f.size / bpc + (f.size % bpc != 0));
      start_clusters.push_back(*c);
    }
  }
  std::sort(start_clusters.begin(), start_clusters.end());
  // Live files, where they lie and when they were written.
  std::vector<std::pair<Extent, std::optional<FileTime>>> live;
  for (const FoundFile& f : files)
    if (f.source == FileSource::Existing)
      for (const Extent& e : f.extents) live.emplace_back(e, f.modified);
  PieceSearch search(volume, image, starts, stop);
  Counted counted(tally, indices.size());
  for (const std::size_t i : indices) {
    if (stop.load(std::memory_order_relaxed) || Clock::now() >= limits.deadline) return;
    counted.next();
    FoundFile& file = files[i];
    const auto kind = kind_of(file);
    // Placements rely on which clusters are free: not where that is unknown.
    if (!kind || file.extents.empty() || file.space_reused || file.includes_unreadable || file.layout_damaged ||
        file.size <= bpc || !starts_as(*kind, image, file.extents.front().offset))
      continue;
    if (file.extents.size() == 1) {
      const auto first = volume.cluster_at(file.extents.front().offset);
      if (!first) continue;
      const std::uint64_t count = file.size / bpc + (file.size % bpc != 0);
      // Another entry starts inside its run.
      const auto next = std::upper_bound(start_clusters.begin(), start_clusters.end(), std::uint64_t{*first});
      const bool sign = next != start_clusters.end() && *next < *first + count;
      // Without a sign, a photo whose markers show no foreign bytes is
      // taken as it lies, undecoded: a deep scan would otherwise decode
      // every deleted photo on the card.
      if (!sign && (limits.only_with_signs ||
                    (*kind == Kind::Jpeg && !jpeg_shows_break(FoundFileBytes(image, file), stop))))
        continue;
    }
    search.run(file, *kind, limits);
    if (!file.join_failed) continue;
    // No joining read whole: a live file written later than this one, among
    // the clusters its pieces were looked for in, was written over one of
    // them (one written before it is a wall it went around).
    const std::uint64_t from = file.extents.front().offset;
    const std::uint64_t to = file.extents.back().offset + file.extents.back().length;
    file.overwritten = std::any_of(live.begin(), live.end(), [&](const auto& l) {
      const bool inside = l.first.offset < to && l.first.offset + l.first.length > from;
      return inside && file.modified && l.second && *file.modified < *l.second;
    });
  }
}

void join_carved_jpegs(const VolumeRecords& volume, const ImageReader& image, std::vector<FoundFile>& files,
                       std::span<const std::size_t> indices, std::vector<FoundFile> starts, const JoinLimits& limits,
                       const std::atomic<bool>& stop, const JoinTally& tally) {
  Clock::duration blind_for_starts{};
  const std::vector<Held> held = held_extents(files);
  CarvedJoin join(volume, image, held, blind_for_starts, stop);
  Counted counted(tally, indices.size() + starts.size());
  for (const std::size_t i : indices) {
    if (stop.load(std::memory_order_relaxed) || Clock::now() >= limits.deadline) return;
    counted.next();
    FoundFile& file = files[i];
    if (file.source != FileSource::Carved || file.extents.empty() || kind_of(file) != Kind::Jpeg) continue;
    join.run(file, limits, false);
  }
  for (FoundFile& start : starts) {
    if (stop.load(std::memory_order_relaxed) || Clock::now() >= limits.deadline) return;
    counted.next();
    if (start.extents.empty() || kind_of(start) != Kind::Jpeg) continue;
    join.run(start, limits, true);
    if (start.joined_pieces != 0) files.push_back(std::move(start));
  }
}

void join_unplaced_jpegs(const ImageReader& image, std::vector<FoundFile>& files,
                         std::span<const std::size_t> indices, std::vector<FoundFile> starts, const JoinLimits& limits,
                         const std::atomic<bool>& stop, const JoinTally& tally) {
  // The grids tried, each with its search, by cluster size and where
  // cluster 2 begins; all of them share one list of the files' extents.
  struct Placed {
    Placed(const CardGrid& g, const ImageReader& image, const std::vector<Held>& held,
           Clock::duration& blind_for_starts, const std::atomic<bool>& stop)
        : grid(g), join(grid, image, held, blind_for_starts, stop) {}
    CardGrid grid;
    CarvedJoin join;
  };
  const std::vector<Held> held = held_extents(files);
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<Placed>> grids;
  Clock::duration blind_for_starts{};
  const auto join_on_grids = [&](FoundFile& file, bool open) {
    const std::uint64_t offset = file.extents.front().offset;
    bool searched_in_vain = false;
    // A carved file reads the same on every grid: it is probed once.
    std::optional<Probe> first;
    if (!open) {
      first = carved_probe(image, file, stop);
      if (!first || first->outcome != ProbeOutcome::Broken) return;
    }
    for (const std::uint64_t bpc : kCardClusterSizes) {
      if (stop.load(std::memory_order_relaxed) || Clock::now() >= limits.deadline) return;
      const std::uint64_t base = offset % bpc;
      if (image.length() < base + 2 * bpc) continue;
      auto& placed = grids[{bpc, base}];
      if (!placed) placed = std::make_unique<Placed>(CardGrid(image.length(), base, bpc), image, held, blind_for_starts, stop);
      FoundFile tried = file;
      placed->join.run(tried, limits, open, first);
      if (tried.joined_pieces != 0) {
        file = std::move(tried);
        return;
      }
      searched_in_vain = searched_in_vain || tried.join_failed;
    }
    file.join_failed = searched_in_vain;
  };
  Counted counted(tally, indices.size() + starts.size());
  for (const std::size_t i : indices) {
    if (stop.load(std::memory_order_relaxed) || Clock::now() >= limits.deadline) return;
    counted.next();
    FoundFile& file = files[i];
    if (file.source != FileSource::Carved || file.extents.size() != 1 || kind_of(file) != Kind::Jpeg) continue;
    join_on_grids(file, false);
  }
  for (FoundFile& start : starts) {
    if (stop.load(std::memory_order_relaxed) || Clock::now() >= limits.deadline) return;
    counted.next();
    if (start.extents.size() != 1 || kind_of(start) != Kind::Jpeg) continue;
    join_on_grids(start, true);
    if (start.joined_pieces != 0) files.push_back(std::move(start));
  }
}

}  // namespace relvane

// What a filesystem reader tells the walk that turns a volume into found
// files. A reader (FAT, exFAT, or any filesystem added later) only answers
// questions about its own structures: the entries of a folder, where a
// file's clusters are linked, which clusters the volume marks in use, and
// which sectors begin or continue a folder. Everything a damaged card asks of
// a walk (order, limits, placing deleted files, conditions, lost folders) is
// the walk's, written once above every reader.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "found/folder_task.h"
#include "util/ranges.h"
#include "util/text.h"

namespace relvane {

// How a file's clusters are found from its first one.
enum class Layout : std::uint8_t {
  Chain,       // linked in the allocation table
  Contiguous,  // consecutive clusters, the table not used (exFAT NoFatChain)
};

// One entry of a folder, as the filesystem states it.
struct FolderRecord {
  std::string name;  // UTF-8
  std::uint64_t length = 0;  // bytes the entry claims
  // Bytes actually written, when the entry says fewer than length were.
  std::optional<std::uint64_t> written_length;
  std::optional<FileTime> modified;  // UTC
  std::uint32_t cluster = 0;         // first cluster
  std::uint16_t cluster_high = 0;    // FAT32: the high word, for start inference
  Layout layout = Layout::Chain;
  bool is_folder = false;
  bool deleted = false;
  // Listed after never-rescued bytes of its folder, which may have held more.
  bool after_gap = false;
  // The entry failed its own check (a checksum); listed from what remains.
  bool entry_damaged = false;
  friend bool operator==(const FolderRecord&, const FolderRecord&) = default;
};

// Clusters as bits, 64 to a word; clusters past the words read as clear.
class ClusterBits {
 public:
  ClusterBits() = default;
  explicit ClusterBits(std::uint64_t clusters) : words_(static_cast<std::size_t>((clusters + 63) / 64), 0) {}
  void set(std::uint64_t c) {
    words_[c / 64] |= std::uint64_t{1} << (c % 64);
    ranks_.clear();
  }
  // Makes any() answer in constant time until the next set().
  void index() {
    ranks_.assign(words_.size() + 1, 0);
    for (std::size_t w = 0; w < words_.size(); ++w)
      ranks_[w + 1] = ranks_[w] + static_cast<std::uint64_t>(std::popcount(words_[w]));
  }
  // True when some bit in [from, to) is set.
  bool any(std::uint64_t from, std::uint64_t to) const {
    if (ranks_.empty()) {
      std::uint64_t steps = 0;
      return next(from, true, to, steps) < to;
    }
    return below(to) > below(from);
  }
  bool test(std::uint64_t c) const { return c / 64 < words_.size() && ((words_[c / 64] >> (c % 64)) & 1) != 0; }
  std::uint64_t bits() const { return words_.size() * 64; }
  void clear(std::uint64_t c) {
    words_[c / 64] &= ~(std::uint64_t{1} << (c % 64));
    ranks_.clear();
  }
  std::span<const std::uint64_t> words_view() const { return words_; }
  // The first cluster at or after c whose bit is `value`, or end. steps
  // counts the words looked at.
  std::uint64_t next(std::uint64_t c, bool value, std::uint64_t end, std::uint64_t& steps) const {
    if (c >= end) return end;
    if (c / 64 >= words_.size()) return value ? end : c;
    std::size_t w = static_cast<std::size_t>(c / 64);
    std::uint64_t bits = (value ? words_[w] : ~words_[w]) & (~std::uint64_t{0} << (c % 64));
    while (bits == 0) {
      ++steps;
      if (++w == words_.size()) return value ? end : std::min<std::uint64_t>(end, w * 64);
      bits = value ? words_[w] : ~words_[w];
    }
    return std::min<std::uint64_t>(end, w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
  }

 private:
  // Set bits below cluster c (index() must have run).
  std::uint64_t below(std::uint64_t c) const {
    const std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(c / 64, words_.size()));
    if (w == words_.size()) return ranks_[w];
    const std::uint64_t mask = (std::uint64_t{1} << (c % 64)) - 1;
    return ranks_[w] + static_cast<std::uint64_t>(std::popcount(words_[w] & mask));
  }

  std::vector<std::uint64_t> words_;
  std::vector<std::uint64_t> ranks_;  // set bits before each word, when indexed
};

// Start clusters of folders already read on one volume, shared by every walk
// of that volume during one scan.
using VisitedClusters = std::unordered_set<std::uint32_t>;

// What reading one folder met.
struct FolderRead {
  std::vector<std::uint32_t> clusters;  // in the order read
};

// Receives each entry of a folder in order; false stops the reading.
using RecordSink = std::function<bool(FolderRecord&&)>;

// What a sector at a cluster boundary is to a folder.
// Start: a folder's first cluster. Continuation: a later one. Either: one
// that cannot tell (an exFAT cluster that begins with a whole entry set).
enum class FolderClusterKind : std::uint8_t { None, Start, Continuation, Either };
struct FolderCluster {
  FolderClusterKind kind = FolderClusterKind::None;
  std::uint32_t cluster = 0;
};

class VolumeRecords {
 public:
  virtual ~VolumeRecords() = default;

  // Clusters 2 .. cluster_count() + 1 hold data, each bytes_per_cluster()
  // long, from cluster_offset(2) on.
  virtual std::uint64_t cluster_count() const = 0;
  virtual std::uint64_t bytes_per_cluster() const = 0;
  virtual std::uint64_t cluster_offset(std::uint32_t cluster) const = 0;
  bool valid_cluster(std::uint64_t c) const { return c >= 2 && c - 2 < cluster_count(); }
  // The cluster that begins at image offset u, if one does.
  std::optional<std::uint32_t> cluster_at(std::uint64_t u) const {
    const std::uint64_t first = cluster_offset(2);
    if (u < first || (u - first) % bytes_per_cluster() != 0) return std::nullopt;
    const std::uint64_t c = (u - first) / bytes_per_cluster() + 2;
    if (!valid_cluster(c)) return std::nullopt;
    return static_cast<std::uint32_t>(c);
  }

  // Which clusters the table or bitmap marks in use.
  virtual const ClusterBits& in_use() const = 0;
  // Clusters whose allocation could not be read (never rescued): sorted
  // [first, end) cluster ranges. They are neither free nor in use.
  virtual const ByteRanges& allocation_unknown() const = 0;
  // The next cluster of a chain, or nothing where the chain ends or breaks.
  virtual std::optional<std::uint32_t> next_cluster(std::uint32_t cluster) const = 0;
  // True when the link of cluster c was read from never-rescued bytes.
  virtual bool link_unknown(std::uint64_t cluster) const = 0;
  // True when a chain link at c says that the chain ends there.
  virtual bool chain_ends(std::uint32_t cluster) const = 0;
  // FAT32 deletion may wipe the high word of a start cluster; true when the
  // volume is large enough for that to matter.
  virtual bool starts_lose_high_word() const { return false; }

  virtual FolderTask root_task() const = 0;
  // Reads the folder's entries into sink, in order. Past its first cluster a
  // folder ends before any cluster in taken (read already as a folder).
  // Reading stops early when the sink says so.
  virtual FolderRead read_folder(const FolderTask& task, const VisitedClusters& taken,
                                 const RecordSink& sink) const = 0;
  // Whether the sector at image offset u (512 bytes) begins a folder's first
  // cluster, or a later cluster of one, by its contents.
  virtual FolderCluster folder_cluster(std::uint64_t offset, std::span<const std::byte> sector) const = 0;
  // True when the cluster holds an end-of-folder entry.
  virtual bool cluster_ends_folder(std::uint32_t cluster) const = 0;
};

}  // namespace relvane

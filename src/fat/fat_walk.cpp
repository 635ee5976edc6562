// Reading FAT folders and walking a volume's tree into found files.
//
// The walk is split into named steps: reading a folder task, inferring the
// start cluster of an entry, turning a folder entry into a sub-folder task,
// and placing a file's clusters. Placements build extents run by run, never
// cluster by cluster, so a bogus length or a table full of holes costs time
// and memory in proportion to the pieces kept, which are capped.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "fat/fat_reader.h"
#include "util/bytes.h"

namespace relvane {
namespace {

constexpr std::size_t kEntryBytes = 32;
// How often long loops look at the stop flag, in steps.
constexpr std::uint64_t kStepsBetweenStopChecks = 1 << 16;
// The work the walks of one volume may do: this, plus a few steps per
// cluster the volume's table holds.
constexpr std::uint64_t kBaseSteps = 64ULL << 20;
constexpr std::uint64_t kStepsPerTableEntry = 8;

bool in_gap(const ByteRanges& gaps, std::uint64_t from, std::uint64_t to) {
  auto it = std::upper_bound(gaps.begin(), gaps.end(), from,
                             [](std::uint64_t value, const auto& range) { return value < range.second; });
  return it != gaps.end() && it->first < to;
}

// True when some 32-byte entry of the cluster marks the end of the folder.
// Zeros that stand for never-rescued bytes do not.
bool has_end_marker(std::span<const std::byte> cluster, const ByteRanges& gaps) {
  for (std::size_t pos = 0; cluster.size() - pos >= kEntryBytes; pos += kEntryBytes)
    if (cluster[pos] == std::byte{0} && !in_gap(gaps, pos, pos + kEntryBytes)) return true;
  return false;
}

// Never-rescued parts of count bytes at image offset pos, shifted to start
// at base, appended to gaps.
void add_gaps(const ImageReader& reader, std::uint64_t pos, std::uint64_t count, std::uint64_t base,
              ByteRanges& gaps) {
  for (const auto& [from, to] : reader.lacking_parts(pos, count)) gaps.emplace_back(base + from, base + to);
}

// Which clusters are free, as bits, so that a one-run placement skips a
// stretch of clusters 64 at a time. Clusters past the held table are free.
class FreeClusters {
 public:
  explicit FreeClusters(const FatVolume& volume)
      : words_((volume.table.size() + 63) / 64, 0),
        held_(volume.table.size()),
        end_(volume.params.cluster_count + 2) {
    for (std::size_t c = 2; c < volume.table.size(); ++c)
      if (volume.table[c] == 0) words_[c / 64] |= std::uint64_t{1} << (c % 64);
  }
  // The first free cluster at or after c (end when none); steps counts the
  // words looked at.
  std::uint64_t next_free(std::uint64_t c, std::uint64_t& steps) const { return next(c, false, steps); }
  // The first cluster in use at or after c (end when none).
  std::uint64_t next_used(std::uint64_t c, std::uint64_t& steps) const { return next(c, true, steps); }
  std::uint64_t end() const { return end_; }

 private:
  std::uint64_t next(std::uint64_t c, bool used, std::uint64_t& steps) const {
    if (c >= held_) return used ? end_ : std::min(c, end_);
    std::size_t w = static_cast<std::size_t>(c / 64);
    const auto word = [&](std::size_t i) { return used ? ~words_[i] : words_[i]; };
    std::uint64_t bits = word(w) & (~std::uint64_t{0} << (c % 64));
    while (bits == 0) {
      ++steps;
      if (++w == words_.size()) return used ? end_ : std::min<std::uint64_t>(held_, end_);
      bits = word(w);
    }
    const std::uint64_t found = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
    return std::min<std::uint64_t>(found >= held_ ? (used ? end_ : held_) : found, end_);
  }

  std::vector<std::uint64_t> words_;
  std::uint64_t held_;
  std::uint64_t end_;
};

// The extents of one file, built run by run: at most length bytes and at
// most max_runs pieces.
class ExtentBuilder {
 public:
  ExtentBuilder(const FatVolume& volume, std::uint64_t length, std::size_t max_runs)
      : volume_(volume), remaining_(length), max_runs_(max_runs) {}

  // Adds count clusters from first on; false when that would need one piece
  // more than allowed (nothing is added then).
  bool add_run(std::uint64_t first, std::uint64_t count) {
    if (remaining_ == 0 || count == 0) return true;
    const std::uint64_t start = volume_.cluster_offset(static_cast<std::uint32_t>(first));
    const std::uint64_t part = count > remaining_ / volume_.bytes_per_cluster ? remaining_
                                                                              : count * volume_.bytes_per_cluster;
    if (!extents_.empty() && extents_.back().offset + extents_.back().length == start) {
      extents_.back().length += part;
    } else {
      if (extents_.size() == max_runs_) return false;
      extents_.push_back({start, part});
    }
    remaining_ -= part;
    return true;
  }
  std::vector<Extent> take() { return std::move(extents_); }

 private:
  const FatVolume& volume_;
  std::uint64_t remaining_;
  std::size_t max_runs_;
  std::vector<Extent> extents_;
};

struct Placement {
  std::vector<Extent> extents;
  bool layout_damaged = false;
  bool space_reused = false;
  bool stopped = false;
};

std::uint64_t size_of(const std::vector<Extent>& extents) {
  std::uint64_t size = 0;
  for (const Extent& e : extents) size += e.length;
  return size;
}

// Approximate memory a found file holds.
std::uint64_t footprint(const FoundFile& file) {
  std::uint64_t bytes = sizeof(FoundFile) + file.name.size() + file.extents.size() * sizeof(Extent);
  for (const std::string& part : file.folder) bytes += sizeof(std::string) + part.size();
  return bytes;
}

// One walk of a volume from a start task.
class FatWalk {
 public:
  FatWalk(const FatVolume& volume, const std::atomic<bool>& stop, VisitedClusters& visited,
          std::vector<FoundFile>& found, WalkBudget& budget)
      : volume_(volume), stop_(stop), visited_(visited), found_(found), budget_(budget) {
    if (budget_.steps == 0) budget_.steps = kBaseSteps + kStepsPerTableEntry * volume.table.size();
  }

  void run(const FolderTask& start) {
    // Live folders are read before any deleted one, so that a deleted folder
    // whose clusters a live folder now uses cannot claim them first.
    push(start, start.source == FileSource::Deleted);
    for (;;) {
      auto& stack = !live_.empty() ? live_ : deleted_;
      if (stack.empty() || stopped() || budget_.exceeded) return;
      Pending next = std::move(stack.back());
      stack.pop_back();
      read_task(next);
    }
  }

 private:
  struct Pending {
    FolderTask task;
    bool deleted_branch = false;  // the folder or one above it is deleted
  };

  struct Start {
    std::uint32_t cluster = 0;
    bool inferred = false;
  };

  void push(FolderTask task, bool deleted_branch) {
    (deleted_branch ? deleted_ : live_).push_back(Pending{std::move(task), deleted_branch});
  }

  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  // Spends steps of the volume's budget; false once it is used up.
  bool spend(std::uint64_t steps) {
    if (steps > budget_.steps) {
      budget_.steps = 0;
      budget_.exceeded = true;
      return false;
    }
    budget_.steps -= steps;
    return true;
  }

  void read_task(const Pending& pending) {
    const FolderTask& task = pending.task;
    if (volume_.is_fat32() || task.cluster) {
      const std::uint32_t start = task.cluster.value_or(volume_.params.root_cluster);
      if (!visited_.insert(start).second) return;
    }
    if (task.folder.size() >= kMaxFolderDepth) return;

    const FatFolder folder = read_fat_folder(volume_, task.cluster, task.contiguous, &visited_);
    visited_.insert(folder.clusters.begin(), folder.clusters.end());
    if (!spend(folder.clusters.size() + folder.bytes.size() / kEntryBytes)) return;
    const auto entries = parse_fat_entries(folder.bytes, volume_.is_fat32(), task.source != FileSource::Existing,
                                           folder.gaps);

    std::optional<std::uint16_t> remembered_high;
    for (const FatEntry& entry : entries) {
      if (stopped() || budget_.exceeded) return;
      const Start start = infer_start(task, entry, remembered_high);
      const FileSource source =
          (task.source == FileSource::Existing && entry.deleted) ? FileSource::Deleted : task.source;
      if (entry.is_folder)
        add_sub_folder(pending, entry, start.cluster, source);
      else
        add_file(task, entry, start, source);
    }
  }

  // Deleting on FAT32 may wipe the high word of the start cluster; a
  // neighbour in the same folder tells which 64 Ki-cluster band it was.
  Start infer_start(const FolderTask& task, const FatEntry& entry, std::optional<std::uint16_t>& remembered_high) const {
    if (entry.cluster_high != 0) {
      remembered_high = entry.cluster_high;
      return {entry.cluster, false};
    }
    const bool may_infer = volume_.is_fat32() && volume_.params.cluster_count > 0xFFFF && remembered_high &&
                           (entry.deleted || task.source == FileSource::Deleted);
    if (!may_infer) return {entry.cluster, false};
    for (std::uint64_t high : {std::uint64_t{*remembered_high}, std::uint64_t{*remembered_high} + 1}) {
      const std::uint64_t candidate = (high << 16) | entry.cluster;
      if (volume_.valid_cluster(candidate) && volume_.entry(candidate) == 0)
        return {static_cast<std::uint32_t>(candidate), true};
    }
    return {entry.cluster, false};
  }

  // A folder entry becomes a task of its own. Its size field means nothing
  // for a folder; but a deleted one that claims a size is walked only when
  // its start cluster still begins like a folder.
  void add_sub_folder(const Pending& parent, const FatEntry& entry, std::uint32_t start, FileSource source) {
    if (!volume_.valid_cluster(start)) return;
    if (entry.length != 0 && source != FileSource::Existing) {
      std::array<std::byte, 2 * kEntryBytes> head{};
      volume_.reader->read_at(volume_.cluster_offset(start), head);
      if (!begins_folder(head, true)) return;
    }
    FolderTask sub;
    sub.folder = parent.task.folder;
    sub.folder.push_back(entry.name);
    sub.cluster = start;
    sub.source = source;
    sub.contiguous = parent.task.source == FileSource::Deleted || entry.deleted || volume_.entry(start) == 0;
    push(std::move(sub), parent.deleted_branch || entry.deleted);
  }

  void add_file(const FolderTask& task, const FatEntry& entry, const Start& start, FileSource source) {
    FoundFile file;
    file.source = source;
    file.folder_damaged = entry.after_gap;
    if (entry.length != 0) {
      if (!volume_.valid_cluster(start.cluster)) return;
      const std::uint64_t n = (entry.length + volume_.bytes_per_cluster - 1) / volume_.bytes_per_cluster;
      if (n > volume_.params.cluster_count) return;
      const bool live = task.source != FileSource::Deleted && !entry.deleted && volume_.entry(start.cluster) != 0;
      Placement placement = live ? place_live(start.cluster, n, entry.length)
                                 : place_one_run(start.cluster, n, entry.length);
      if (placement.stopped) return;
      // Whether the file is live or deleted, and where its run goes, was
      // read from the table entry of its start cluster.
      placement.layout_damaged |= volume_.entry_unrescued(start.cluster);
      file.extents = std::move(placement.extents);
      file.size = size_of(file.extents);
      file.layout_damaged = placement.layout_damaged;
      file.space_reused = placement.space_reused;
      file.start_inferred = start.inferred;
    }
    file.folder = task.folder;
    file.name = entry.name;
    file.modified = entry.modified;
    const std::uint64_t bytes = footprint(file);
    if (bytes > budget_.bytes) {
      budget_.exceeded = true;
      return;
    }
    budget_.bytes -= bytes;
    found_.push_back(std::move(file));
  }

  // A live file: follow its chain for n clusters. Where the chain breaks,
  // or comes back to a cluster it already took (taking it again would
  // repeat data and still look sound), assume the rest follows the last
  // cluster taken.
  Placement place_live(std::uint32_t start, std::uint64_t n, std::uint64_t length) {
    Placement p;
    ExtentBuilder extents(volume_, length, kMaxChainRuns);
    if (taken_.empty()) taken_.assign((volume_.table.size() + 63) / 64, 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> marked;  // runs of taken_ bits to clear
    const auto mark = [&](std::uint64_t c) {
      if (c >= volume_.table.size()) return true;
      std::uint64_t& word = taken_[c / 64];
      const std::uint64_t bit = std::uint64_t{1} << (c % 64);
      if (word & bit) return false;
      word |= bit;
      if (!marked.empty() && marked.back().second == c)
        ++marked.back().second;
      else
        marked.emplace_back(c, c + 1);
      return true;
    };

    std::uint64_t c = start;
    std::uint64_t taken = 1;
    mark(c);
    bool ok = extents.add_run(c, 1);
    std::uint64_t steps = 0;
    while (ok && taken < n) {
      if (++steps % kStepsBetweenStopChecks == 0 && (stopped() || !spend(kStepsBetweenStopChecks))) {
        p.stopped = true;
        break;
      }
      p.layout_damaged |= volume_.entry_unrescued(c);
      const std::uint32_t next = volume_.entry(c);
      if (!volume_.valid_cluster(next) || !mark(next)) break;
      c = next;
      ++taken;
      ok = extents.add_run(c, 1);
    }
    if (ok && !p.stopped && taken < n) {
      // The chain ended early: the rest is assumed to follow in one run.
      p.layout_damaged = true;
      const std::uint64_t after = c + 1;
      const std::uint64_t available = volume_.params.cluster_count + 2 > after ? volume_.params.cluster_count + 2 - after : 0;
      ok = extents.add_run(after, std::min(n - taken, available));
    }
    if (!ok) p.layout_damaged = true;  // too many pieces: cut here
    for (const auto& [from, to] : marked)
      for (std::uint64_t b = from; b < to; ++b) taken_[b / 64] &= ~(std::uint64_t{1} << (b % 64));
    p.extents = extents.take();
    return p;
  }

  // A deleted file (or one whose start is free in the table): one run
  // upward from the start. Over free space it skips clusters in use,
  // assuming the file took the free ones; when the start itself is in use,
  // the space was reused and every cluster is taken.
  Placement place_one_run(std::uint32_t start, std::uint64_t n, std::uint64_t length) {
    Placement p;
    ExtentBuilder extents(volume_, length, kMaxGuessedRuns);
    const std::uint64_t end = volume_.params.cluster_count + 2;
    p.space_reused = volume_.entry(start) != 0;
    if (p.space_reused) {
      const std::uint64_t count = std::min(n, end - start);
      extents.add_run(start, count);
      p.layout_damaged = count < n;
      p.extents = extents.take();
      return p;
    }
    if (!free_) free_.emplace(volume_);
    std::uint64_t c = start;
    std::uint64_t taken = 0;
    std::uint64_t steps = 0;
    while (taken < n) {
      c = free_->next_free(c, steps);
      if (c >= end) {
        p.layout_damaged = true;  // ran past the last cluster
        break;
      }
      const std::uint64_t used = free_->next_used(c, steps);
      const std::uint64_t count = std::min(used - c, n - taken);
      if (!extents.add_run(c, count)) {
        p.layout_damaged = true;  // too many pieces to be a guess worth keeping
        break;
      }
      taken += count;
      c += count;
      if (++steps >= kStepsBetweenStopChecks) {
        if (stopped() || !spend(steps)) {
          p.stopped = true;
          break;
        }
        steps = 0;
      }
    }
    if (!p.stopped && !spend(steps)) p.stopped = true;
    // The guess relied on the table entries of every cluster it passed.
    p.layout_damaged |= volume_.entries_unrescued(start, std::min(c + 1, end));
    p.extents = extents.take();
    return p;
  }

  const FatVolume& volume_;
  const std::atomic<bool>& stop_;
  VisitedClusters& visited_;
  std::vector<FoundFile>& found_;
  WalkBudget& budget_;
  std::vector<Pending> live_;
  std::vector<Pending> deleted_;
  std::optional<FreeClusters> free_;  // built when a one-run placement first needs it
  std::vector<std::uint64_t> taken_;  // bits of the clusters a live placement took
};

}  // namespace

bool begins_folder(std::span<const std::byte> bytes, bool dot_dot) {
  const auto entry_is = [&](std::size_t at, std::string_view name) {
    return bytes.size() >= at + kEntryBytes && std::memcmp(bytes.data() + at, name.data(), 11) == 0 &&
           (byte_at(bytes, at + 11) & 0x10) != 0;
  };
  return entry_is(0, ".          ") && (!dot_dot || entry_is(kEntryBytes, "..         "));
}

FatFolder read_fat_folder(const FatVolume& volume, std::optional<std::uint32_t> start, bool contiguous,
                          const VisitedClusters* visited) {
  FatFolder folder;
  const FatBootParams& params = volume.params;
  if (!start && !volume.is_fat32()) {
    const std::uint64_t size =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(params.root_entries) * 32, kMaxFatFolderBytes);
    const auto rel = checked_mul(params.bytes_per_sector, params.root_dir_sector);
    const auto pos = rel ? checked_add(volume.offset, *rel) : std::nullopt;
    if (!pos) return folder;
    folder.bytes.resize(static_cast<std::size_t>(size));
    volume.reader->read_at(*pos, folder.bytes);
    add_gaps(*volume.reader, *pos, size, 0, folder.gaps);
    return folder;
  }

  const std::uint64_t first = start.value_or(params.root_cluster);
  if (!volume.valid_cluster(first)) return folder;
  std::uint64_t c = first;
  const bool follow = !contiguous && volume.entry(c) != 0;
  const std::size_t cluster_bytes = static_cast<std::size_t>(volume.bytes_per_cluster);
  std::unordered_set<std::uint32_t> read;
  for (;;) {
    if (folder.bytes.size() + cluster_bytes > kMaxFatFolderBytes) break;
    const auto cluster = static_cast<std::uint32_t>(c);
    if (!read.insert(cluster).second) break;  // the chain loops
    // A cluster that was read as (part of) a folder already belongs to that one.
    if (c != first && visited && visited->contains(cluster)) break;
    const std::size_t at = folder.bytes.size();
    folder.bytes.resize(at + cluster_bytes);
    const auto data = std::span(folder.bytes).subspan(at, cluster_bytes);
    const std::uint64_t pos = volume.cluster_offset(cluster);
    volume.reader->read_at(pos, data);
    ByteRanges gaps;
    add_gaps(*volume.reader, pos, cluster_bytes, 0, gaps);
    // Read as consecutive clusters, a deleted folder ends where the next
    // folder begins.
    if (!follow && c != first && begins_folder(data, false)) {
      folder.bytes.resize(at);
      break;
    }
    folder.clusters.push_back(cluster);
    for (const auto& [from, to] : gaps) folder.gaps.emplace_back(at + from, at + to);
    if (follow) {
      c = volume.entry(c);
      if (!volume.valid_cluster(c)) break;
    } else {
      if (has_end_marker(data, gaps)) break;
      ++c;
      // The next cluster belongs to something else once it is in use.
      if (!volume.valid_cluster(c) || volume.entry(c) != 0) break;
    }
  }
  return folder;
}

void walk_fat(const FatVolume& volume, const FolderTask& start, const std::atomic<bool>& stop,
              VisitedClusters& visited, std::vector<FoundFile>& found, WalkBudget& budget) {
  FatWalk(volume, stop, visited, found, budget).run(start);
}

void walk_fat(const FatVolume& volume, const FolderTask& start, const std::atomic<bool>& stop,
              VisitedClusters& visited, std::vector<FoundFile>& found) {
  WalkBudget budget;
  walk_fat(volume, start, stop, visited, found, budget);
}

}  // namespace relvane

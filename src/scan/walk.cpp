// The walk is split into named steps: reading a folder task, inferring the
// start cluster of an entry, turning a folder entry into a sub-folder task,
// and placing a file's clusters. Placements build extents run by run, never
// cluster by cluster, so a bogus length or a table full of holes costs time
// and memory in proportion to the pieces kept, which are capped.
#include "scan/walk.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/ranges.h"

namespace relvane {
namespace {

// How often long loops look at the stop flag, in steps.
constexpr std::uint64_t kStepsBetweenStopChecks = 1 << 16;
// The work the walks of one volume may do: this, plus a few steps per
// cluster the volume holds.
constexpr std::uint64_t kBaseSteps = 64ULL << 20;
constexpr std::uint64_t kStepsPerCluster = 8;

// The extents of one file, built run by run: at most length bytes and at
// most max_runs pieces.
class ExtentBuilder {
 public:
  ExtentBuilder(const VolumeRecords& volume, std::uint64_t length, std::size_t max_runs)
      : volume_(volume), remaining_(length), max_runs_(max_runs) {}

  // Adds count clusters from first on; false when that would need one piece
  // more than allowed (nothing is added then).
  bool add_run(std::uint64_t first, std::uint64_t count) {
    if (remaining_ == 0 || count == 0) return true;
    const std::uint64_t bpc = volume_.bytes_per_cluster();
    const std::uint64_t start = volume_.cluster_offset(static_cast<std::uint32_t>(first));
    const std::uint64_t part = count > remaining_ / bpc ? remaining_ : count * bpc;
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
  const VolumeRecords& volume_;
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

// Approximate memory a found file holds.
std::uint64_t footprint(const FoundFile& file) {
  std::uint64_t bytes = sizeof(FoundFile) + file.name.size() + file.extents.size() * sizeof(Extent);
  for (const std::string& part : file.folder) bytes += sizeof(std::string) + part.size();
  return bytes;
}

// One walk of a volume from a start task.
class Walk {
 public:
  Walk(const VolumeRecords& volume, const std::atomic<bool>& stop, VolumeWalk& state, std::vector<FoundFile>& found)
      : volume_(volume), stop_(stop), state_(state), budget_(state.budget), found_(found),
        end_(volume.cluster_count() + 2) {
    if (budget_.steps == 0 && !budget_.exceeded) budget_.steps = kBaseSteps + kStepsPerCluster * volume.cluster_count();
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
  bool in_use(std::uint64_t c) const { return volume_.in_use().test(c); }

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
    if (task.cluster && !state_.visited.insert(*task.cluster).second) return;
    if (task.folder.size() >= kMaxFolderDepth) {
      state_.too_deep = true;
      return;
    }
    std::optional<std::uint16_t> remembered_high;
    std::uint64_t entries = 0;
    const FolderRead read = volume_.read_folder(task, state_.visited, [&](FolderRecord&& record) {
      if ((++entries % kStepsBetweenStopChecks == 0 && stopped()) || !spend(1)) return false;
      const Start start = infer_start(task, record, remembered_high);
      const FileSource source =
          (task.source == FileSource::Existing && record.deleted) ? FileSource::Deleted : task.source;
      if (record.is_folder)
        add_sub_folder(pending, record, start.cluster, source);
      else
        add_file(task, record, start, source);
      return !stopped() && !budget_.exceeded;
    });
    state_.visited.insert(read.clusters.begin(), read.clusters.end());
    spend(read.clusters.size());
  }

  // Deleting on FAT32 may wipe the high word of the start cluster; a
  // neighbour in the same folder tells which 64 Ki-cluster band it was.
  Start infer_start(const FolderTask& task, const FolderRecord& record,
                    std::optional<std::uint16_t>& remembered_high) const {
    if (record.cluster_high != 0) {
      remembered_high = record.cluster_high;
      return {record.cluster, false};
    }
    const bool may_infer = volume_.starts_lose_high_word() && remembered_high &&
                           (record.deleted || task.source == FileSource::Deleted);
    if (!may_infer) return {record.cluster, false};
    for (std::uint64_t high : {std::uint64_t{*remembered_high}, std::uint64_t{*remembered_high} + 1}) {
      const std::uint64_t candidate = (high << 16) | record.cluster;
      if (volume_.valid_cluster(candidate) && !in_use(candidate)) return {static_cast<std::uint32_t>(candidate), true};
    }
    return {record.cluster, false};
  }

  void add_sub_folder(const Pending& parent, const FolderRecord& record, std::uint32_t start, FileSource source) {
    if (!volume_.valid_cluster(start)) return;
    FolderTask sub;
    sub.folder = parent.task.folder;
    sub.folder.push_back(record.name);
    sub.cluster = start;
    sub.source = source;
    sub.contiguous = parent.task.source == FileSource::Deleted || record.deleted || !in_use(start);
    if (record.length != 0) sub.length = record.length;
    sub.no_fat_chain = record.layout == Layout::Contiguous;
    if (const auto layout = state_.lost_layouts.find(start); sub.contiguous && layout != state_.lost_layouts.end())
      sub.clusters = layout->second;
    push(std::move(sub), parent.deleted_branch || record.deleted);
  }

  void add_file(const FolderTask& task, const FolderRecord& record, const Start& start, FileSource source) {
    FoundFile file;
    file.source = source;
    file.folder_damaged = record.after_gap;
    file.entry_damaged = record.entry_damaged;
    file.deleted_entry = record.deleted;
    if (record.length != 0) {
      if (!volume_.valid_cluster(start.cluster)) return;
      const std::uint64_t bpc = volume_.bytes_per_cluster();
      const std::uint64_t n = record.length / bpc + (record.length % bpc != 0);
      if (n > volume_.cluster_count()) return;
      const bool live = task.source != FileSource::Deleted && !record.deleted;
      length_ = record.length;
      Placement placement = place(record, source, start.cluster, n, live);
      if (placement.stopped) return;
      file.extents = std::move(placement.extents);
      for (const Extent& e : file.extents) file.size += e.length;
      file.layout_damaged = placement.layout_damaged;
      file.space_reused = placement.space_reused;
      file.start_inferred = start.inferred;
      file.unfinished_copy = record.written_length && *record.written_length < record.length;
    }
    file.folder = task.folder;
    file.name = record.name;
    file.modified = record.modified;
    const std::uint64_t bytes = footprint(file);
    if (bytes > budget_.bytes) {
      budget_.exceeded = true;
      return;
    }
    budget_.bytes -= bytes;
    found_.push_back(std::move(file));
  }

  // Where a file's clusters lie. A live file follows its chain, or (over a
  // wiped table) the free clusters; a deleted one takes the free clusters
  // after its start, which is where the card put it when the clusters in use
  // now were in use then. A file of a lost folder outlived a format: what is
  // in use now came later, so it takes its clusters as they come and is
  // flagged where they are in use.
  Placement place(const FolderRecord& record, FileSource source, std::uint32_t start, std::uint64_t n, bool live) {
    const bool lost = source == FileSource::LostFolder;
    if (record.layout == Layout::Contiguous) return place_contiguous(start, n, !live || lost);
    const bool linked = volume_.next_cluster(start) || volume_.chain_ends(start);
    if (live) {
      if (linked || in_use(start)) return place_chain(start, n, live);
      return lost ? place_contiguous(start, n, true) : place_one_run(start, n);
    }
    if (in_use(start)) return place_reused(start, n);
    // A deletion that kept the chain (exFAT as Windows deletes) is placed by
    // that chain when it holds the whole file.
    if (linked) {
      Placement p = place_chain(start, n, live);
      if (p.stopped || !p.layout_damaged) return p;
    }
    return place_one_run(start, n);
  }

  // One run from the start; with check, clusters in use in it were reused.
  Placement place_contiguous(std::uint32_t start, std::uint64_t n, bool check) {
    Placement p;
    ExtentBuilder extents(volume_, length_, 1);
    const std::uint64_t count = std::min(n, end_ - start);
    extents.add_run(start, count);
    p.layout_damaged = count < n;
    if (check) p.space_reused = volume_.in_use().any(start, start + count);
    p.extents = extents.take();
    return p;
  }

  // A deleted file whose start is in use again: the space was reused, and
  // the clusters after it are taken as they are.
  Placement place_reused(std::uint32_t start, std::uint64_t n) {
    Placement p = place_contiguous(start, n, false);
    p.space_reused = true;
    return p;
  }

  // Follows the chain for n clusters. Where the chain breaks, or comes back
  // to a cluster it already took (taking it again would repeat data and still
  // look sound), assume the rest follows the last cluster taken. A chain of
  // a file that is not live is in use again where the table says so.
  Placement place_chain(std::uint32_t start, std::uint64_t n, bool live) {
    Placement p;
    ExtentBuilder extents(volume_, length_, kMaxChainRuns);
    if (taken_.bits() == 0) taken_ = ClusterBits(end_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> marked;  // runs of taken_ bits to clear
    const auto mark = [&](std::uint64_t c) {
      if (taken_.test(c)) return false;
      taken_.set(c);
      if (!marked.empty() && marked.back().second == c)
        ++marked.back().second;
      else
        marked.emplace_back(c, c + 1);
      return true;
    };
    const auto note_use = [&](std::uint64_t c) { p.space_reused |= !live && in_use(c); };

    std::uint64_t c = start;
    std::uint64_t taken = 1;
    mark(c);
    note_use(c);
    bool ok = extents.add_run(c, 1);
    std::uint64_t steps = 0;
    while (ok && taken < n) {
      if (++steps % kStepsBetweenStopChecks == 0 && (stopped() || !spend(kStepsBetweenStopChecks))) {
        p.stopped = true;
        break;
      }
      p.layout_damaged |= volume_.link_unknown(c);
      const auto next = volume_.next_cluster(static_cast<std::uint32_t>(c));
      if (!next || !mark(*next)) break;
      c = *next;
      ++taken;
      note_use(c);
      ok = extents.add_run(c, 1);
    }
    if (ok && !p.stopped && taken < n) {
      // The chain ended early: the rest is assumed to follow in one run.
      p.layout_damaged = true;
      ok = extents.add_run(c + 1, std::min(n - taken, end_ > c + 1 ? end_ - (c + 1) : 0));
    }
    if (!ok) p.layout_damaged = true;  // too many pieces: cut here
    for (const auto& [from, to] : marked)
      for (std::uint64_t b = from; b < to; ++b) taken_.clear(b);
    p.extents = extents.take();
    return p;
  }

  // A deleted file: one run upward from its start over the clusters that
  // are free now, assuming the file took the free ones.
  Placement place_one_run(std::uint32_t start, std::uint64_t n) {
    Placement p;
    ExtentBuilder extents(volume_, length_, kMaxGuessedRuns);
    const ClusterBits& used = volume_.in_use();
    std::uint64_t c = start;
    std::uint64_t taken = 0;
    std::uint64_t steps = 0;
    while (taken < n) {
      c = used.next(c, false, end_, steps);
      if (c >= end_) {
        p.layout_damaged = true;  // ran past the last cluster
        break;
      }
      const std::uint64_t next_used = used.next(c, true, end_, steps);
      const std::uint64_t count = std::min(next_used - c, n - taken);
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
    // The guess relied on the allocation of every cluster it passed.
    p.layout_damaged |= overlaps_any(volume_.allocation_unknown(), start, std::min(c + 1, end_));
    p.extents = extents.take();
    return p;
  }

  const VolumeRecords& volume_;
  const std::atomic<bool>& stop_;
  VolumeWalk& state_;
  WalkBudget& budget_;
  std::vector<FoundFile>& found_;
  std::uint64_t end_;  // one past the last cluster
  std::uint64_t length_ = 0;  // of the file being placed
  std::vector<Pending> live_;
  std::vector<Pending> deleted_;
  ClusterBits taken_;  // clusters a chain placement took, cleared after each
};

}  // namespace

void walk_volume(const VolumeRecords& volume, const FolderTask& start, const std::atomic<bool>& stop,
                 VolumeWalk& state, std::vector<FoundFile>& found) {
  Walk(volume, stop, state, found).run(start);
}

void mark_overwritten(std::vector<FoundFile>& files) {
  ByteRanges live;
  for (const FoundFile& file : files)
    if (file.source == FileSource::Existing)
      for (const Extent& e : file.extents) live.emplace_back(e.offset, e.offset + e.length);
  live = merged(std::move(live));
  for (FoundFile& file : files) {
    if ((file.source != FileSource::Deleted && file.source != FileSource::LostFolder) || file.space_reused) continue;
    file.overwritten = file.overwritten || std::any_of(file.extents.begin(), file.extents.end(), [&](const Extent& e) {
      return overlaps_any(live, e.offset, e.offset + e.length);
    });
  }
}

std::vector<std::string> walk_limit_messages(const VolumeWalk& state, const std::string& name) {
  std::vector<std::string> messages;
  if (state.budget.exceeded)
    messages.push_back(fmt::format(
        "The listing of the {} was cut short: its folders claim more files than a scan can hold.",
        name));
  if (state.too_deep)
    messages.push_back(fmt::format("Some folders of the {} lie more than {} levels deep and were not read.", name,
                                   kMaxFolderDepth));
  return messages;
}

}  // namespace relvane

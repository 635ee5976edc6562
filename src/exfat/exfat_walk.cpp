// Placing exFAT streams in the image, reading folders and walking a volume's
// tree into found files.
#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "exfat/exfat_reader.h"
#include "util/bytes.h"

namespace relvane {
namespace {

// For a folder's first cluster this value counts as a real FAT entry, so read_exfat_folder follows
// the FAT for it. A 0 there makes it read neighbouring clusters instead.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFF;
// The stop flag is looked at after this many entries of one folder.
constexpr std::size_t kEntriesBetweenStopChecks = 1024;

// Appends one cluster to merged ranges.
void append_cluster(const ExfatVolume& volume, std::vector<Extent>& ranges, std::uint64_t cluster) {
  const std::uint64_t start = volume.cluster_offset(static_cast<std::uint32_t>(cluster));
  // Only the last range can grow, which keeps the ranges in stream order. With 4096-byte clusters,
  // the chain 5, 6, 9 gives one range of 8192 bytes and one of 4096.
  if (!ranges.empty() && ranges.back().offset + ranges.back().length == start)
    ranges.back().length += volume.params.bytes_per_cluster;
  else
    ranges.push_back({start, volume.params.bytes_per_cluster});
}

// Appends up to count consecutive clusters from first, stopping at the end
// of the volume; returns how many were taken.
std::uint64_t append_run(const ExfatVolume& volume, std::vector<Extent>& ranges, std::uint64_t first,
                         std::uint64_t count) {
  // Callers may pass the cluster after a chain's last one, which can lie past the end of the
  // volume; nothing is appended then.
  if (count == 0 || !volume.valid_cluster(first)) return 0;
  // Cluster numbers start at 2, so this end is exclusive. With 100 clusters it is 102, and a run
  // of 5 from cluster 100 is cut to 2.
  const std::uint64_t end = static_cast<std::uint64_t>(volume.params.cluster_count) + 2;
  const std::uint64_t taken = std::min(count, end - first);
  const std::uint64_t start = volume.cluster_offset(static_cast<std::uint32_t>(first));
  const std::uint64_t bytes = taken * volume.params.bytes_per_cluster;
  if (!ranges.empty() && ranges.back().offset + ranges.back().length == start)
    ranges.back().length += bytes;
  else
    ranges.push_back({start, bytes});
  return taken;
}

// cluster_runs with a budget of FAT steps shared by a whole walk, so that
// many files sharing one long chain cannot make a walk quadratic: once the
// budget is spent, chains count as broken where they stand.
ClusterRuns runs_within(const ExfatVolume& volume, std::uint32_t first, std::uint64_t length, bool no_fat_chain,
                        bool lenient, std::uint64_t& budget) {
  ClusterRuns runs;
  if (!volume.valid_cluster(first)) return runs;
  const std::uint64_t bpc = volume.params.bytes_per_cluster;
  // Rounds up without adding to length, which could overflow: 10000 bytes in 4096-byte clusters
  // need 3. The cap keeps a false length from asking for more clusters than the volume has.
  const std::uint64_t n = std::min<std::uint64_t>(length / bpc + (length % bpc != 0), volume.params.cluster_count);
  if (n == 0) return runs;
  if (no_fat_chain) {
    append_run(volume, runs.ranges, first, n);
    return runs;
  }
  // Serves as both loop check and count of clusters placed. It starts with first, so a stream of
  // one cluster never looks at the FAT.
  std::unordered_set<std::uint32_t> taken{first};
  append_cluster(volume, runs.ranges, first);
  std::uint64_t c = first;
  while (taken.size() < n) {
    const std::uint32_t next = volume.next(c);
    // The insert comes last, so a cluster counts as taken only when the budget and the range check
    // have passed. It fails on a cluster already in the chain, which ends a loop.
    if (budget > 0 && volume.valid_cluster(next) && taken.insert(next).second) {
      --budget;
      append_cluster(volume, runs.ranges, next);
      c = next;
      continue;
    }
    // A lenient chain that breaks at its very first link is taken as one consecutive run and not
    // marked damaged. Once a link has been followed, a later break counts as damage.
    if (lenient && taken.size() == 1) {
      runs.ranges.clear();
      append_run(volume, runs.ranges, first, n);
      return runs;
    }
    runs.damaged = true;
    // The missing rest is guessed to follow the last good cluster. For n = 5 and a chain 10, 11,
    // 20 that ends early, clusters 21 and 22 are added.
    append_run(volume, runs.ranges, c + 1, n - taken.size());
    break;
  }
  return runs;
}

// True when a cluster read in consecutive mode may be followed by more of
// the same folder: it holds no end-of-folder entry and begins with an entry
// a folder holds.
bool folder_goes_on(std::span<const std::byte> cluster) {
  for (std::size_t pos = 0; cluster.size() - pos >= kExfatEntryBytes; pos += kExfatEntryBytes)
    if (cluster[pos] == std::byte{0}) return false;
  if (cluster.empty()) return false;
  // The mask drops the InUse bit, so a deleted file entry (0x05) is accepted like a live one
  // (0x85).
  switch (byte_at(cluster, 0) & 0x7F) {
    case 0x01: case 0x02: case 0x03: case 0x05: case 0x20: case 0x21: case 0x22: case 0x40: case 0x41:
      return true;
    default:
      return false;
  }
}

// Bytes and cluster numbers grow together, so the cluster at index i has its data at i times the
// cluster size in folder.bytes.
void read_cluster(const ExfatVolume& volume, ExfatFolder& folder, std::uint32_t cluster) {
  const auto bytes = static_cast<std::size_t>(volume.params.bytes_per_cluster);
  const std::size_t at = folder.bytes.size();
  folder.bytes.resize(at + bytes);
  volume.reader->read_at(volume.cluster_offset(cluster), std::span(folder.bytes).subspan(at));
  folder.clusters.push_back(cluster);
}

// A folder's clusters stop at one that another folder already took.
bool taken_elsewhere(const ExfatVisited* stop_at, std::uint32_t first, std::uint64_t cluster) {
  // The first cluster is exempt because Walk::read puts it in the visited set before the folder is
  // read; without that, every folder would come back empty.
  return stop_at && cluster != first && stop_at->count(static_cast<std::uint32_t>(cluster)) != 0;
}

// Trims the unused tail of the last cluster: ranges of 8192 and 4096 bytes cut to 10000 become
// 8192 and 1808. Ranges that add up to less than length stay as they are, which add_file detects
// by comparing sizes.
std::vector<Extent> cut_to(std::vector<Extent> ranges, std::uint64_t length) {
  std::uint64_t remaining = length;
  std::size_t kept = 0;
  for (; kept < ranges.size() && remaining > 0; ++kept) {
    ranges[kept].length = std::min(ranges[kept].length, remaining);
    remaining -= ranges[kept].length;
  }
  ranges.resize(kept);
  return ranges;
}

// Folders wait on two explicit stacks instead of being read by recursion. The visited set and the
// found list belong to the caller, while the FAT budget is shared by all files of this walk.
struct Walk {
  const ExfatVolume& volume;
  const std::atomic<bool>& stop;
  ExfatVisited& visited;
  std::vector<FoundFile>& found;
  std::uint64_t budget;
  // Live folders are read before deleted ones, so that a live folder that
  // reuses a deleted folder's cluster is listed as live.
  std::vector<FolderTask> live;
  std::vector<FolderTask> other;

  bool stopped() const { return stop.load(std::memory_order_relaxed); }

  void push(FolderTask task) {
    (task.source == FileSource::Existing ? live : other).push_back(std::move(task));
  }

  // A length of 0 is let through: read_exfat_folder then finds the folder's extent from the FAT or
  // from the clusters themselves.
  void add_folder(const FolderTask& task, const ExfatEntry& entry, FileSource source) {
    if (!volume.valid_cluster(entry.cluster) || entry.length > kMaxExfatFolderBytes) return;
    FolderTask sub;
    sub.folder = task.folder;
    sub.folder.push_back(entry.name);
    sub.cluster = entry.cluster;
    sub.source = source;
    sub.length = entry.length;
    sub.no_fat_chain = entry.no_fat_chain;
    push(std::move(sub));
  }

  // An empty file is listed without extents, whatever its cluster field says. Otherwise the size
  // is the sum of the extents placed, so it can be smaller than the entry's length.
  void add_file(const FolderTask& task, const ExfatEntry& entry, FileSource source) {
    FoundFile file;
    file.folder = task.folder;
    file.name = entry.name;
    file.modified = entry.modified;
    file.source = source;
    if (entry.length != 0) {
      const std::uint64_t bpc = volume.params.bytes_per_cluster;
      if (!volume.valid_cluster(entry.cluster) ||
          entry.length / bpc + (entry.length % bpc != 0) > volume.params.cluster_count)
        return;
      const bool lenient = entry.deleted || task.source != FileSource::Existing;
      const ClusterRuns runs = runs_within(volume, entry.cluster, entry.length, entry.no_fat_chain, lenient, budget);
      file.extents = cut_to(runs.ranges, entry.length);
      for (const Extent& e : file.extents) file.size += e.length;
      // The size test catches runs that stop short without a broken chain, such as a NoFatChain
      // file claiming 10 clusters when only 3 remain before the end of the volume.
      file.layout_damaged = runs.damaged || file.size < entry.length;
      // A live file's cluster is expected to be in use, so the bitmap says nothing about reuse
      // there. Only the first cluster is looked up.
      const bool check_reuse = task.source == FileSource::Deleted || entry.deleted ||
                               (task.source == FileSource::LostFolder && volume.almost_empty);
      file.space_reused = check_reuse && volume.in_use(entry.cluster);
    }
    found.push_back(std::move(file));
  }

  void read(const FolderTask& task) {
    const std::uint32_t first = task.cluster.value_or(volume.params.root_cluster);
    // Claiming the cluster before reading ends cycles, such as a folder that lists itself or one
    // of its parents.
    if (!visited.insert(first).second) return;
    if (task.folder.size() >= kMaxExfatFolderDepth) return;
    const ExfatFolder folder = read_exfat_folder(volume, first, task.length, task.no_fat_chain,
                                                 task.source != FileSource::Existing, &visited);
    // The later clusters are claimed too, so an entry pointing into the middle of this folder does
    // not start another read.
    visited.insert(folder.clusters.begin(), folder.clusters.end());
    const ExfatEntries parsed = parse_exfat_entries(folder.bytes);
    std::size_t seen = 0;
    for (const ExfatEntry& entry : parsed.entries) {
      if (++seen % kEntriesBetweenStopChecks == 0 && stopped()) return;
      // Only a live folder's deleted entries change source. Below a deleted or lost folder
      // everything inherits the folder's source, even entries still marked live.
      const FileSource source =
          (task.source == FileSource::Existing && entry.deleted) ? FileSource::Deleted : task.source;
      if (entry.is_folder)
        add_folder(task, entry, source);
      else
        add_file(task, entry, source);
    }
  }

  void run(const FolderTask& start) {
    push(start);
    while (!live.empty() || !other.empty()) {
      auto& stack = live.empty() ? other : live;
      // The task is moved out before the pop because read pushes onto these same stacks, which
      // would invalidate a reference into them.
      const FolderTask task = std::move(stack.back());
      stack.pop_back();
      if (stopped()) return;
      read(task);
    }
  }
};

}  // namespace

ClusterRuns cluster_runs(const ExfatVolume& volume, std::uint32_t first, std::uint64_t length, bool no_fat_chain,
                         bool lenient) {
  // No practical limit is needed for a single stream: each step takes a new cluster, and their
  // number is capped by the volume's cluster count.
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
  return runs_within(volume, first, length, no_fat_chain, lenient, budget);
}

ExfatFolder read_exfat_folder(const ExfatVolume& volume, std::uint32_t first, std::optional<std::uint64_t> length,
                              std::optional<bool> no_fat_chain, bool lenient, const ExfatVisited* stop_at) {
  ExfatFolder folder;
  if (!volume.valid_cluster(first)) return folder;
  const std::uint64_t bpc = volume.params.bytes_per_cluster;

  // Needs both a length and the NoFatChain flag. Without them, as for the root or a lost folder,
  // the end has to be found while reading.
  if (length && *length != 0 && no_fat_chain) {
    const ClusterRuns runs =
        cluster_runs(volume, first, std::min(*length, kMaxExfatFolderBytes), *no_fat_chain, lenient);
    for (const Extent& range : runs.ranges) {
      // These ranges are whole clusters, not yet cut to a length, so they convert back to cluster
      // numbers exactly.
      const std::uint64_t c0 = (range.offset - volume.heap_offset()) / bpc + 2;
      for (std::uint64_t c = c0; c < c0 + range.length / bpc; ++c) {
        if (taken_elsewhere(stop_at, first, c)) return folder;
        read_cluster(volume, folder, static_cast<std::uint32_t>(c));
      }
    }
    return folder;
  }

  const std::uint32_t after_first = volume.next(first);
  // Decided once from the first cluster. A lenient read ignores the FAT here and goes through
  // consecutive clusters while folder_goes_on accepts them.
  const bool follow = !lenient && (volume.valid_cluster(after_first) || after_first == kEndOfChain);
  std::unordered_set<std::uint32_t> read;
  for (std::uint64_t c = first;;) {
    if (folder.bytes.size() + bpc > kMaxExfatFolderBytes) break;
    const auto cluster = static_cast<std::uint32_t>(c);
    if (!read.insert(cluster).second || taken_elsewhere(stop_at, first, c)) break;
    read_cluster(volume, folder, cluster);
    if (follow) {
      // The end mark or a cleared entry fails the valid_cluster test below, which ends the loop.
      c = volume.next(c);
    } else {
      if (!folder_goes_on(std::span(folder.bytes).last(static_cast<std::size_t>(bpc)))) break;
      ++c;
    }
    if (!volume.valid_cluster(c)) break;
  }
  return folder;
}

// Adds to found, and a stop leaves what was already listed in place. Passing the same visited set
// to several calls keeps a later walk from reading folders an earlier one took.
void walk_exfat(const ExfatVolume& volume, const FolderTask& start, const std::atomic<bool>& stop,
                ExfatVisited& visited, std::vector<FoundFile>& found) {
  // Enough FAT steps for every chain of a sound volume several times over.
  const std::uint64_t budget = 4 * static_cast<std::uint64_t>(volume.fat.size()) + (1u << 20);
  Walk{volume, stop, visited, found, budget, {}, {}}.run(start);
}

}  // namespace relvane

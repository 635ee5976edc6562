// Reading FAT folders and walking a volume's tree into found files.
#include <algorithm>
#include <bit>
#include <unordered_set>
#include <utility>

#include "fat/fat_reader.h"
#include "util/bytes.h"

namespace relvane {
namespace {

constexpr std::size_t kEntryBytes = 32;

// True when some 32-byte entry of the cluster marks the end of the folder.
bool has_end_marker(std::span<const std::byte> cluster) {
  for (std::size_t pos = 0; cluster.size() - pos >= kEntryBytes; pos += kEntryBytes)
    if (cluster[pos] == std::byte{0}) return true;
  return false;
}

// Turns the clusters of a file into merged extents covering at most length
// bytes.
std::vector<Extent> extents_of(const FatVolume& volume, const std::vector<std::uint32_t>& clusters,
                               std::uint64_t length) {
  std::vector<Extent> extents;
  std::uint64_t remaining = length;
  for (std::uint32_t c : clusters) {
    if (remaining == 0) break;
    const std::uint64_t part = std::min(remaining, volume.bytes_per_cluster);
    const std::uint64_t start = volume.cluster_offset(c);
    if (!extents.empty() && extents.back().offset + extents.back().length == start)
      extents.back().length += part;
    else
      extents.push_back({start, part});
    remaining -= part;
  }
  return extents;
}

struct Placement {
  std::vector<std::uint32_t> clusters;
  bool layout_damaged = false;
  bool space_reused = false;
};

// A live file: follow its chain for n clusters; where the chain breaks,
// assume the rest follows the last cluster taken. A chain that comes back
// to a cluster it already took is broken there too: taking the cluster
// again would repeat data and still look sound.
Placement place_live(const FatVolume& volume, std::uint32_t start, std::uint64_t n) {
  Placement p;
  p.clusters.reserve(static_cast<std::size_t>(n));
  std::unordered_set<std::uint32_t> taken{start};
  std::uint64_t c = start;
  p.clusters.push_back(start);
  bool following = true;
  while (p.clusters.size() < n) {
    if (following) {
      const std::uint32_t next = volume.table[c];
      if (volume.valid_cluster(next) && taken.insert(next).second) {
        c = next;
        p.clusters.push_back(next);
        continue;
      }
      following = false;
      p.layout_damaged = true;
    }
    if (!volume.valid_cluster(c + 1)) break;
    ++c;
    p.clusters.push_back(static_cast<std::uint32_t>(c));
  }
  return p;
}

// Which clusters are free, as bits, so that a one-run placement skips a
// long stretch of clusters in use 64 at a time instead of one by one.
class FreeClusters {
 public:
  explicit FreeClusters(const std::vector<std::uint32_t>& table)
      : words_((table.size() + 63) / 64, 0), end_(table.size()) {
    for (std::size_t c = 2; c < table.size(); ++c)
      if (table[c] == 0) words_[c / 64] |= std::uint64_t{1} << (c % 64);
  }
  // The first free cluster at or after c; the table's size when there is none.
  std::uint64_t next(std::uint64_t c) const {
    if (c >= end_) return end_;
    std::size_t w = static_cast<std::size_t>(c / 64);
    std::uint64_t bits = words_[w] & (~std::uint64_t{0} << (c % 64));
    while (bits == 0) {
      if (++w == words_.size()) return end_;
      bits = words_[w];
    }
    return std::min<std::uint64_t>(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)), end_);
  }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t end_;
};

// A deleted file (or one whose start is free in the table): one run upward
// from the start. Over free space it skips clusters in use, assuming the
// file took the free ones; when the start itself is in use, the space was
// reused and every cluster is taken.
Placement place_one_run(const FatVolume& volume, std::uint32_t start, std::uint64_t n,
                        std::optional<FreeClusters>& free) {
  Placement p;
  p.space_reused = volume.table[start] != 0;
  if (p.space_reused) {
    for (std::uint64_t c = start; p.clusters.size() < n; ++c) {
      if (!volume.valid_cluster(c)) {
        p.layout_damaged = true;
        break;
      }
      p.clusters.push_back(static_cast<std::uint32_t>(c));
    }
    return p;
  }
  if (!free) free.emplace(volume.table);
  for (std::uint64_t c = start; p.clusters.size() < n; ++c) {
    c = free->next(c);
    if (!volume.valid_cluster(c)) {
      p.layout_damaged = true;
      break;
    }
    p.clusters.push_back(static_cast<std::uint32_t>(c));
  }
  return p;
}

}  // namespace

FatFolder read_fat_folder(const FatVolume& volume, std::optional<std::uint32_t> start, bool contiguous) {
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
    return folder;
  }

  std::uint64_t c = start.value_or(params.root_cluster);
  if (!volume.valid_cluster(c)) return folder;
  const bool follow = !contiguous && volume.table[c] != 0;
  const std::size_t cluster_bytes = static_cast<std::size_t>(volume.bytes_per_cluster);
  std::unordered_set<std::uint32_t> read;
  for (;;) {
    if (folder.bytes.size() + cluster_bytes > kMaxFatFolderBytes) break;
    const auto cluster = static_cast<std::uint32_t>(c);
    if (!read.insert(cluster).second) break;  // the chain loops
    const std::size_t at = folder.bytes.size();
    folder.bytes.resize(at + cluster_bytes);
    const auto data = std::span(folder.bytes).subspan(at, cluster_bytes);
    volume.reader->read_at(volume.cluster_offset(cluster), data);
    folder.clusters.push_back(cluster);
    if (follow) {
      c = volume.table[c];
      if (!volume.valid_cluster(c)) break;
    } else {
      if (has_end_marker(data)) break;
      ++c;
      // The next cluster belongs to something else once it is in use.
      if (!volume.valid_cluster(c) || volume.table[c] != 0) break;
    }
  }
  return folder;
}

void walk_fat(const FatVolume& volume, const FolderTask& start, const std::atomic<bool>& stop,
              VisitedClusters& visited, std::vector<FoundFile>& found) {
  const bool fat32 = volume.is_fat32();
  const bool infer_high = fat32 && volume.params.cluster_count > 0xFFFF;
  std::optional<FreeClusters> free;  // built when a one-run placement first needs it
  std::vector<FolderTask> stack{start};
  while (!stack.empty()) {
    FolderTask task = std::move(stack.back());
    stack.pop_back();
    if (stop.load(std::memory_order_relaxed)) return;

    if (fat32 || task.cluster) {
      const std::uint32_t first = task.cluster.value_or(volume.params.root_cluster);
      if (!visited.insert(first).second) continue;
    }
    if (task.folder.size() >= kMaxFolderDepth) continue;

    const FatFolder folder = read_fat_folder(volume, task.cluster, task.contiguous);
    visited.insert(folder.clusters.begin(), folder.clusters.end());
    const auto entries = parse_fat_entries(folder.bytes, fat32, task.source != FileSource::Existing);

    std::optional<std::uint16_t> remembered_high;
    for (const FatEntry& entry : entries) {
      std::uint32_t first = entry.cluster;
      bool start_inferred = false;
      if (entry.cluster_high != 0) {
        remembered_high = entry.cluster_high;
      } else if (infer_high && remembered_high && (entry.deleted || task.source == FileSource::Deleted)) {
        // Deleting on FAT32 may wipe the high word of the start cluster; a
        // neighbour in the same folder tells which 64 Ki-cluster band it was.
        for (std::uint64_t high : {std::uint64_t{*remembered_high}, std::uint64_t{*remembered_high} + 1}) {
          const std::uint64_t candidate = (high << 16) | entry.cluster;
          if (volume.valid_cluster(candidate) && volume.table[candidate] == 0) {
            first = static_cast<std::uint32_t>(candidate);
            start_inferred = true;
            break;
          }
        }
      }

      const FileSource source =
          (task.source == FileSource::Existing && entry.deleted) ? FileSource::Deleted : task.source;

      if (entry.is_folder) {
        if (volume.valid_cluster(first) && entry.length == 0) {
          FolderTask sub;
          sub.folder = task.folder;
          sub.folder.push_back(entry.name);
          sub.cluster = first;
          sub.source = source;
          sub.contiguous = task.source == FileSource::Deleted || entry.deleted || volume.table[first] == 0;
          stack.push_back(std::move(sub));
        }
        continue;
      }

      FoundFile file;
      file.folder = task.folder;
      file.name = entry.name;
      file.modified = entry.modified;
      file.source = source;
      if (entry.length != 0) {
        if (!volume.valid_cluster(first)) continue;
        const std::uint64_t n = (entry.length + volume.bytes_per_cluster - 1) / volume.bytes_per_cluster;
        if (n > volume.params.cluster_count) continue;
        const bool live = task.source != FileSource::Deleted && !entry.deleted && volume.table[first] != 0;
        const Placement placement = live ? place_live(volume, first, n) : place_one_run(volume, first, n, free);
        file.extents = extents_of(volume, placement.clusters, entry.length);
        for (const Extent& e : file.extents) file.size += e.length;
        file.layout_damaged = placement.layout_damaged;
        file.space_reused = placement.space_reused;
        file.start_inferred = start_inferred;
      }
      found.push_back(std::move(file));
    }
  }
}

}  // namespace relvane

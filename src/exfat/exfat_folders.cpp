// Placing exFAT streams in the image, reading folders for the walk a piece
// at a time, and recognising the clusters of folders nothing links to.
#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "exfat/exfat_reader.h"
#include "util/bytes.h"

namespace relvane {
namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFF;
// Folders are read in pieces of at most this size, so a cluster of 32 MiB
// costs no more memory than a small one.
constexpr std::uint64_t kPieceBytes = 1 << 20;

// Appends up to count consecutive clusters from first, stopping at the end
// of the volume; returns how many were taken.
std::uint64_t append_run(const ExfatVolume& volume, std::vector<Extent>& ranges, std::uint64_t first,
                         std::uint64_t count) {
  if (count == 0 || !volume.valid_cluster(first)) return 0;
  const std::uint64_t end = volume.cluster_count() + 2;
  const std::uint64_t taken = std::min(count, end - first);
  const std::uint64_t start = volume.cluster_offset(static_cast<std::uint32_t>(first));
  const std::uint64_t bytes = taken * volume.bytes_per_cluster();
  if (!ranges.empty() && ranges.back().offset + ranges.back().length == start)
    ranges.back().length += bytes;
  else
    ranges.push_back({start, bytes});
  return taken;
}

// True when an entry of this type may stand in a folder.
bool folder_entry_type(std::uint8_t type) {
  switch (type & 0x7F) {
    case 0x01: case 0x02: case 0x03: case 0x05: case 0x20: case 0x21: case 0x22: case 0x40: case 0x41:
      return true;
    default:
      return false;
  }
}

// The clusters of one folder, decided one at a time: a list found by the
// deep scan, a run or chain of known length, or (root and lost folders)
// the chain, else consecutive clusters while they read like a folder.
class FolderClusters {
 public:
  FolderClusters(const ExfatVolume& volume, const FolderTask& task)
      : volume_(volume), task_(task), first_(task.cluster.value_or(volume.params.root_cluster)) {
    const std::uint64_t bpc = volume.bytes_per_cluster();
    if (task.clusters.empty() && task.length && *task.length != 0 && task.no_fat_chain) {
      known_ = std::min(*task.length, kMaxExfatFolderBytes) / bpc +
               (std::min(*task.length, kMaxExfatFolderBytes) % bpc != 0);
      consecutive_ = *task.no_fat_chain;
    } else {
      const std::uint32_t after_first = volume.next(first_);
      consecutive_ = task.source != FileSource::Existing ||
                     !(volume.valid_cluster(after_first) || after_first == kEndOfChain);
    }
  }

  // The next cluster, or nothing when the folder ends here.
  std::optional<std::uint32_t> next() {
    std::uint64_t c;
    if (!task_.clusters.empty()) {
      if (index_ == task_.clusters.size()) return std::nullopt;
      c = task_.clusters[index_];
    } else if (index_ == 0) {
      c = first_;
    } else if (known_ && index_ >= *known_) {
      return std::nullopt;
    } else if (consecutive_) {
      c = last_ + 1;
      if (!known_ && !goes_on(c)) return std::nullopt;
    } else {
      c = volume_.next(last_);
    }
    if (!volume_.valid_cluster(c) || !read_.insert(static_cast<std::uint32_t>(c)).second) return std::nullopt;
    ++index_;
    last_ = c;
    return static_cast<std::uint32_t>(c);
  }

 private:
  // A cluster read as the next of a folder of unknown length must begin
  // with an entry a folder holds.
  bool goes_on(std::uint64_t c) const {
    if (!volume_.valid_cluster(c)) return false;
    std::array<std::byte, 1> type{};
    volume_.reader->read_at(volume_.cluster_offset(static_cast<std::uint32_t>(c)), type);
    return folder_entry_type(std::to_integer<std::uint8_t>(type[0]));
  }

  const ExfatVolume& volume_;
  const FolderTask& task_;
  std::uint32_t first_;
  std::optional<std::uint64_t> known_;  // clusters, when the length is known
  bool consecutive_ = false;
  std::size_t index_ = 0;
  std::uint64_t last_ = 0;
  std::unordered_set<std::uint32_t> read_;
};

}  // namespace

ClusterRuns cluster_runs(const ExfatVolume& volume, std::uint32_t first, std::uint64_t length, bool no_fat_chain) {
  ClusterRuns runs;
  if (!volume.valid_cluster(first)) return runs;
  const std::uint64_t bpc = volume.bytes_per_cluster();
  const std::uint64_t n = std::min<std::uint64_t>(length / bpc + (length % bpc != 0), volume.cluster_count());
  if (n == 0) return runs;
  if (no_fat_chain) {
    append_run(volume, runs.ranges, first, n);
    return runs;
  }
  std::unordered_set<std::uint32_t> taken{first};
  append_run(volume, runs.ranges, first, 1);
  std::uint64_t c = first;
  while (taken.size() < n) {
    const auto next = volume.next_cluster(static_cast<std::uint32_t>(c));
    if (!next || !taken.insert(*next).second) {
      runs.damaged = true;
      append_run(volume, runs.ranges, c + 1, n - taken.size());
      break;
    }
    append_run(volume, runs.ranges, *next, 1);
    c = *next;
  }
  return runs;
}

FolderTask ExfatVolume::root_task() const {
  FolderTask root;
  root.cluster = params.root_cluster;
  return root;
}

FolderRead ExfatVolume::read_folder(const FolderTask& task, const VisitedClusters& taken, const RecordSink& sink) const {
  FolderRead read;
  const std::uint32_t first = task.cluster.value_or(params.root_cluster);
  if (!valid_cluster(first)) return read;
  const std::uint64_t bpc = bytes_per_cluster();
  FolderClusters clusters(*this, task);
  std::vector<std::byte> buffer;
  std::size_t carried = 0;  // bytes at the front of buffer left by the previous piece
  std::uint64_t total = 0;
  bool after_gap = false;  // never-rescued bytes came earlier in the folder
  while (const auto c = clusters.next()) {
    // Past its first cluster a folder is capped, and ends at a cluster that
    // another folder was read from.
    if (*c != first && (taken.contains(*c) || total + bpc > kMaxExfatFolderBytes)) break;
    total += bpc;
    read.clusters.push_back(*c);
    for (std::uint64_t done = 0; done < bpc;) {
      const std::uint64_t piece = std::min(kPieceBytes, bpc - done);
      buffer.resize(carried + static_cast<std::size_t>(piece));
      const std::uint64_t at = cluster_offset(*c) + done;
      reader->read_at(at, std::span(buffer).subspan(carried));
      ByteRanges gaps = reader->lacking_parts(at, piece);
      for (auto& [from, to] : gaps) from += carried, to += carried;
      done += piece;
      ExfatEntries parsed = parse_exfat_entries(buffer, true, gaps);
      for (FolderRecord& record : parsed.entries) {
        record.after_gap |= after_gap;
        if (!sink(std::move(record))) return read;
      }
      after_gap |= !gaps.empty();
      if (parsed.ended) return read;
      std::copy(buffer.end() - static_cast<std::ptrdiff_t>(parsed.unparsed), buffer.end(), buffer.begin());
      carried = parsed.unparsed;
    }
  }
  return read;
}

FolderCluster ExfatVolume::folder_cluster(std::uint64_t u, std::span<const std::byte> sector) const {
  const auto at = cluster_at(u);
  if (sector.empty() || !at) return {};
  const std::uint32_t c = *at;
  // A cluster that begins with a whole entry set may be a folder's first or
  // one of its later ones; a cluster of folder entries that begins inside a
  // set continues one.
  if (is_entry_set(sector)) return {FolderClusterKind::Either, c};
  const std::uint8_t first = byte_at(sector, 0);
  if (first != 0xC0 && first != 0xC1 && first != 0x40 && first != 0x41) return {};
  std::size_t pos = 0;
  for (; sector.size() - pos >= kExfatEntryBytes; pos += kExfatEntryBytes) {
    const std::uint8_t type = byte_at(sector, pos);
    if (type == 0x00) break;
    if (type != 0x85 && type != 0x05 && type != 0xC0 && type != 0xC1 && type != 0x40 && type != 0x41) return {};
  }
  if (!std::all_of(sector.begin() + static_cast<std::ptrdiff_t>(pos), sector.end(),
                   [](std::byte b) { return b == std::byte{0}; }))
    return {};
  return {FolderClusterKind::Continuation, c};
}

bool ExfatVolume::cluster_ends_folder(std::uint32_t cluster) const {
  if (!valid_cluster(cluster)) return true;
  std::vector<std::byte> piece(static_cast<std::size_t>(std::min(kPieceBytes, bytes_per_cluster())));
  for (std::uint64_t done = 0; done < bytes_per_cluster(); done += piece.size()) {
    const std::uint64_t at = cluster_offset(cluster) + done;
    reader->read_at(at, piece);
    const ByteRanges gaps = reader->lacking_parts(at, piece.size());
    for (std::size_t pos = 0; pos + kExfatEntryBytes <= piece.size(); pos += kExfatEntryBytes)
      if (piece[pos] == std::byte{0} && !overlaps_any(gaps, pos, pos + kExfatEntryBytes)) return true;
  }
  return false;
}

}  // namespace relvane

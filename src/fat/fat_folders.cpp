// Reading FAT folders for the walk, and recognising the clusters of folders
// that nothing links to any more.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "fat/fat_reader.h"
#include "util/bytes.h"

namespace relvane {
namespace {

constexpr std::size_t kEntryBytes = 32;

// True when some 32-byte entry of the cluster marks the end of the folder.
// Zeros that stand for never-rescued bytes do not.
bool has_end_marker(std::span<const std::byte> cluster, const ByteRanges& gaps) {
  for (std::size_t pos = 0; cluster.size() - pos >= kEntryBytes; pos += kEntryBytes)
    if (cluster[pos] == std::byte{0} && !overlaps_any(gaps, pos, pos + kEntryBytes)) return true;
  return false;
}

// Never-rescued parts of count bytes at image offset pos, shifted to start
// at base, appended to gaps.
void add_gaps(const ImageReader& reader, std::uint64_t pos, std::uint64_t count, std::uint64_t base,
              ByteRanges& gaps) {
  for (const auto& [from, to] : reader.lacking_parts(pos, count)) gaps.emplace_back(base + from, base + to);
}

}  // namespace

FatFolder read_fat_clusters(const FatVolume& volume, std::span<const std::uint32_t> clusters) {
  FatFolder folder;
  const auto cluster_bytes = static_cast<std::size_t>(volume.cluster_bytes);
  std::unordered_set<std::uint32_t> read;
  for (const std::uint32_t c : clusters) {
    if (!volume.valid_cluster(c) || folder.bytes.size() + cluster_bytes > kMaxFatFolderBytes) break;
    if (!read.insert(c).second) continue;
    const std::size_t at = folder.bytes.size();
    folder.bytes.resize(at + cluster_bytes);
    const std::uint64_t pos = volume.cluster_offset(c);
    volume.reader->read_at(pos, std::span(folder.bytes).subspan(at));
    add_gaps(*volume.reader, pos, cluster_bytes, at, folder.gaps);
    folder.clusters.push_back(c);
  }
  return folder;
}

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
  const std::size_t cluster_bytes = static_cast<std::size_t>(volume.cluster_bytes);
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

FolderTask FatVolume::root_task() const {
  FolderTask root;
  if (is_fat32()) root.cluster = params.root_cluster;
  return root;
}

FolderRead FatVolume::read_folder(const FolderTask& task, const VisitedClusters& taken, const RecordSink& sink) const {
  const FatFolder folder = task.clusters.empty() ? read_fat_folder(*this, task.cluster, task.contiguous, &taken)
                                                 : read_fat_clusters(*this, task.clusters);
  const bool trusted = task.source == FileSource::Existing;
  for (FolderRecord& record : parse_fat_entries(folder.bytes, is_fat32(), !trusted, folder.gaps)) {
    // A folder's size field means nothing; a deleted one that claims a size
    // is a folder only when its start cluster still begins like one.
    if (record.is_folder && record.length != 0 && (!trusted || record.deleted)) {
      if (!valid_cluster(record.cluster)) continue;
      std::array<std::byte, 2 * kEntryBytes> head{};
      reader->read_at(cluster_offset(record.cluster), head);
      if (!begins_folder(head, true)) continue;
      record.length = 0;
    }
    if (!sink(std::move(record))) break;
  }
  return FolderRead{folder.clusters};
}

FolderCluster FatVolume::folder_cluster(std::uint64_t u, std::span<const std::byte> sector) const {
  const auto at = cluster_at(u);
  if (sector.size() < 2 * kEntryBytes || !at) return {};
  const std::uint32_t c = *at;
  if (sector[0] == std::byte{'.'}) {
    // A "." entry names its own cluster; one naming another is a copy.
    if (!begins_folder(sector, true)) return {};
    const std::uint32_t high = is_fat32() ? le16(sector, 20) : 0;
    if (((high << 16) | le16(sector, 26)) != c) return {};
    return {FolderClusterKind::Start, c};
  }
  if (!plausible_fat_entries(sector)) return {};
  return {FolderClusterKind::Continuation, c};
}

bool FatVolume::cluster_ends_folder(std::uint32_t cluster) const {
  if (!valid_cluster(cluster)) return true;
  const std::uint32_t only[] = {cluster};
  const FatFolder folder = read_fat_clusters(*this, only);
  return has_end_marker(folder.bytes, folder.gaps);
}

}  // namespace relvane

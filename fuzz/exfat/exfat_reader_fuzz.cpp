// libFuzzer target for the exFAT reader. An input that is a whole exFAT
// image is opened and walked as it is; any other input becomes the FAT and
// cluster heap of a small volume with a fixed boot sector, so that mutations
// reach entry sets, chains, the bitmap and sub-folders. Every input must be
// read without crashing, hanging or allocating without bound.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "exfat/exfat_reader.h"
#include "image/image_reader.h"
#include "partition/partitions.h"
#include "scan/walk.h"

namespace {

constexpr std::size_t kSector = 512;
constexpr std::uint32_t kFatOffset = 24;   // sectors
constexpr std::uint32_t kFatLength = 1;    // sectors: 128 entries
constexpr std::uint32_t kHeapOffset = 32;  // sectors
constexpr std::uint32_t kClusters = 126;   // 512-byte clusters

void put32(std::vector<std::uint8_t>& b, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A boot sector, then the input's first 512 bytes as the FAT and the rest
// as the cluster heap, root folder in cluster 2.
std::vector<std::uint8_t> small_volume(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> image((kHeapOffset + kClusters) * kSector, 0);
  const std::uint8_t jump[] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
  std::memcpy(image.data(), jump, sizeof jump);
  put32(image, 80, kFatOffset);
  put32(image, 84, kFatLength);
  put32(image, 88, kHeapOffset);
  put32(image, 92, kClusters);
  put32(image, 96, 2);
  image[108] = 9;
  image[109] = 0;
  image[510] = 0x55;
  image[511] = 0xAA;
  const std::size_t fat = std::min<std::size_t>(input.size(), kSector);
  const std::size_t heap = std::min<std::size_t>(input.size() - fat, kClusters * kSector);
  std::copy_n(input.begin(), fat, image.begin() + kFatOffset * kSector);
  std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(fat), heap, image.begin() + kHeapOffset * kSector);
  return image;
}

void read_whole(std::span<const std::uint8_t> image) {
  const auto bytes = std::as_bytes(image);
  const auto reader = relvane::ImageReader::from_bytes(std::vector<std::byte>(bytes.begin(), bytes.end()));
  auto sector = reader->read_range(0, kSector);
  if (!sector) return;
  auto params = relvane::parse_exfat_boot(*sector);
  if (!params) return;
  auto volume = relvane::open_exfat(reader, 0, *params);
  if (!volume) return;
  std::atomic<bool> stop{false};
  relvane::VolumeWalk state;
  std::vector<relvane::FoundFile> found;
  relvane::walk_volume(*volume, volume->root_task(), stop, state, found);
  // The same data as a lost folder: lenient reading from every cluster, and
  // every cluster as one recognised by its contents.
  for (std::uint32_t c = 2; c < 2 + std::min<std::uint32_t>(params->cluster_count, 8); ++c) {
    relvane::FolderTask lost;
    lost.folder = {"lost"};
    lost.cluster = c;
    lost.source = relvane::FileSource::LostFolder;
    relvane::walk_volume(*volume, lost, stop, state, found);
    lost.clusters = {c, c + 1};
    relvane::walk_volume(*volume, lost, stop, state, found);
    (void)volume->cluster_ends_folder(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto bytes = std::as_bytes(input);
  for (std::size_t pos = 0; pos + 32 <= bytes.size() && pos < 4096; pos += 32)
    (void)relvane::is_entry_set(bytes.subspan(pos));
  (void)relvane::parse_exfat_entries(bytes);
  if (size >= kSector && relvane::parse_exfat_boot(bytes.first(kSector)))
    read_whole(input);
  else
    read_whole(small_volume(input));
  return 0;
}

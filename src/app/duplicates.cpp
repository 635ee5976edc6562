/*
 * Files are matched in two steps: equal sizes narrow the list to candidates, then a background
 * worker hashes each candidate's bytes in the image. The worker puts each hash with its file's
 * index into a queue under a mutex, and take_hashes empties that queue from the caller's side.
 * duplicate_groups turns sizes and hashes into group numbers, and duplicate_group_sizes counts the
 * members of each number.
 */
#include "app/duplicates.h"

#include <algorithm>
#include <map>

#include "found/found_bytes.h"
#include "platform/sha256.h"

namespace relvane::app {

namespace {

constexpr std::size_t kHashChunk = 1 << 20;

}  // namespace

std::optional<ContentHash> hash_found_file(const ImageReader& image, const FoundFile& file, const StopFlag& stop) {
  const FoundFileBytes bytes(image, file);
  platform::Sha256 sha;
  // An empty file gets an empty buffer and skips the loop, so its hash covers only the length
  // added at the end.
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kHashChunk)));
  std::uint64_t at = 0;
  while (at < file.size) {
    if (stop.load()) return std::nullopt;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file.size - at, buffer.size()));
    const std::size_t got = bytes.read_at(at, std::span(buffer.data(), want));
    if (got == 0) break;  // past what the image holds: the rest hashes as missing
    sha.update(std::span<const std::byte>(buffer.data(), got));
    at += got;
  }
  // Two files cut short at different places must not match on what they share.
  const std::uint64_t read = at;
  // The count of bytes read goes in as eight bytes, lowest first: 258 becomes 02 01 00 00 00 00 00
  // 00. The result therefore differs from a plain SHA-256 of the content.
  std::array<std::byte, sizeof read> length{};
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::byte>(read >> (8 * i));
  sha.update(length);
  return sha.finish();
}

std::vector<std::size_t> same_size_files(const std::vector<FoundFile>& files) {
  std::map<std::uint64_t, std::size_t> counts;
  for (const FoundFile& file : files)
    if (file.size > 0) ++counts[file.size];
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].size > 0 && counts[files[i].size] > 1) out.push_back(i);
  return out;
}

std::vector<std::uint32_t> duplicate_groups(const std::vector<FoundFile>& files,
                                            const std::vector<std::optional<ContentHash>>& hashes) {
  std::vector<std::uint32_t> groups(files.size(), 0);
  // Indices are added in ascending order, so front() is each group's first file.
  std::map<std::pair<std::uint64_t, ContentHash>, std::vector<std::size_t>> same;
  for (std::size_t i = 0; i < std::min(files.size(), hashes.size()); ++i)
    if (hashes[i] && files[i].size > 0) same[{files[i].size, *hashes[i]}].push_back(i);
  std::vector<const std::vector<std::size_t>*> found;
  for (const auto& [key, members] : same)
    if (members.size() > 1) found.push_back(&members);
  // The map runs by size and hash; sorting by first file makes the numbers follow the list. The
  // pointers stay valid because the map is no longer changed.
  std::sort(found.begin(), found.end(), [](const auto* a, const auto* b) { return a->front() < b->front(); });
  std::uint32_t number = 0;
  for (const auto* members : found) {
    ++number;
    for (std::size_t i : *members) groups[i] = number;
  }
  return groups;
}

std::vector<std::uint32_t> duplicate_group_sizes(const std::vector<std::uint32_t>& groups) {
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t group : groups) {
    if (group == 0) continue;
    // Groups 0, 2, 1, 2 give sizes 0, 1, 2. With no group at all the result is empty, without even
    // the entry for 0.
    if (group >= sizes.size()) sizes.resize(std::size_t{group} + 1, 0);
    ++sizes[group];
  }
  return sizes;
}

void DuplicateFinder::start(std::shared_ptr<const ImageReader> image, std::shared_ptr<const ScanResult> list,
                            HashOne hash) {
  // This comes before the checks, so a call with a null image or list still ends the earlier run.
  stop();
  if (!image || !list || !hash) return;
  std::vector<std::size_t> candidates = same_size_files(list->files);
  if (candidates.empty()) return;
  worker_ = Worker<Queue, bool>::start(
      std::make_shared<Queue>(), std::make_shared<StopFlag>(false),
      [image = std::move(image), list = std::move(list), hash = std::move(hash),
       candidates = std::move(candidates)](const StopFlag& stop, Queue& queue) {
        for (std::size_t index : candidates) {
          if (stop.load()) return false;
          std::optional<ContentHash> made = hash(*image, list->files[index], stop);
          // The hash is made before the lock is taken, so take_hashes never waits for a read of
          // the image.
          if (!made || stop.load()) return false;
          std::lock_guard lock(queue.mutex);
          queue.done.emplace_back(index, *made);
        }
        return true;
      });
}

void DuplicateFinder::stop() { worker_ = {}; }

std::vector<std::pair<std::size_t, ContentHash>> DuplicateFinder::take_hashes() {
  std::vector<std::pair<std::size_t, ContentHash>> out;
  if (!worker_.progress()) return out;
  std::lock_guard lock(worker_.progress()->mutex);
  // Swapping empties the queue, so each hash is handed over once.
  out.swap(worker_.progress()->done);
  return out;
}

}  // namespace relvane::app

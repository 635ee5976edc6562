// Found files with the same content: a deep scan finds a photo once in its
// folder and again among the carved files, or twice when a folder was
// copied. Files of the same size are candidates; a hash of their bytes in
// the image, computed in the background, settles which are the same.
//
//   finder.start(image, list);             // hashes only files sharing a size
//   each frame: for (auto& [index, hash] : finder.take_hashes()) ...
//   a new scan, a rescue closed, the window closing: finder.stop();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "image/image_reader.h"
#include "scan/scan_job.h"
#include "util/worker.h"

namespace relvane::app {

using ContentHash = std::array<std::byte, 32>;

// One file's hash from its bytes in the image (SHA-256 over its extents);
// nothing when stopped first.
using HashOne = std::function<std::optional<ContentHash>(const ImageReader& image, const FoundFile& file,
                                                         const StopFlag& stop)>;
std::optional<ContentHash> hash_found_file(const ImageReader& image, const FoundFile& file, const StopFlag& stop);

// The files (indices, ascending) that share their size with another file;
// empty files are never duplicates of anything.
std::vector<std::size_t> same_size_files(const std::vector<FoundFile>& files);

// For each file, its duplicate group (1, 2, ... in the order of each
// group's first file), or 0 when no other file has the same size and hash.
// hashes holds one entry per file; files without a hash yet are in no group.
std::vector<std::uint32_t> duplicate_groups(const std::vector<FoundFile>& files,
                                            const std::vector<std::optional<ContentHash>>& hashes);

// How many files each group holds, by group number (entry 0 unused).
std::vector<std::uint32_t> duplicate_group_sizes(const std::vector<std::uint32_t>& groups);

class DuplicateFinder {
 public:
  // Starts over for a new list, after stopping any earlier run.
  void start(std::shared_ptr<const ImageReader> image, std::shared_ptr<const ScanResult> list,
             HashOne hash = hash_found_file);
  // Stops the run and waits for it: a hash stops within one read.
  void stop();
  bool running() const { return worker_.running() && !worker_.finished(); }
  // The hashes reached since the last call, with their files' indices.
  std::vector<std::pair<std::size_t, ContentHash>> take_hashes();

 private:
  struct Queue {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, ContentHash>> done;
  };
  Worker<Queue, bool> worker_;
};

}  // namespace relvane::app

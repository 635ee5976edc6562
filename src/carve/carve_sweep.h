// Carving every sector of an image in order, as the deep scan does, and
// settling hits that start inside earlier ones. Every sector offered is
// examined, also inside an earlier hit. A start inside an earlier file is
// part of it only where that file's format holds whole files: its end is
// proven by its structure and the inner format is one it may contain (a
// thumbnail in a JPEG, a picture in a PDF, a frame of a video), or the start
// lies at a place its structure points to (a raw's preview). Otherwise the
// inner file is carved as its own and the earlier one ends where it starts.
//
//   CarveSweep sweep(source, &stop);
//   for each sector outside known files, ascending: sweep.offer(offset, sector);
//   for (const CarvedFile& f : sweep.files()) ...
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "carve/carve.h"

namespace relvane {

struct CarvedFile {
  std::uint64_t offset = 0;
  std::string extension;
  std::uint64_t length = 0;
  CarveEnd end = CarveEnd::Proven;
  // Another file starts inside the length this one's structure claims, so
  // it was cut there.
  bool ends_early = false;
  friend bool operator==(const CarvedFile&, const CarvedFile&) = default;
};

class CarveSweep {
 public:
  explicit CarveSweep(const ByteSource& source, const std::atomic<bool>* stop = nullptr);

  // Offers the sector at offset (its first bytes, 512 in a scan); offsets
  // must ascend. Sectors inside files known otherwise are simply not offered.
  void offer(std::uint64_t offset, std::span<const std::byte> sector);

  // The files found so far, by offset.
  const std::vector<CarvedFile>& files() const { return files_; }
  std::vector<CarvedFile> take_files() { return std::move(files_); }

  // Offsets of JPEG starts whose structure could not be followed to an
  // end, ascending (at most kMostBrokenStarts): a photo written in pieces
  // around other files breaks where its first piece ends, and the scan may
  // join its pieces by their content.
  static constexpr std::size_t kMostBrokenStarts = 1 << 16;
  std::vector<std::uint64_t> take_broken_jpegs() { return std::move(broken_jpegs_); }

 private:
  // The latest file whose claimed length the sweep is still inside.
  struct Open {
    std::size_t index = 0;
    std::uint64_t end = 0;
    const FileFormat* format = nullptr;
    CarveHit hit;
  };

  bool belongs_to_open(const FileFormat& inner, std::uint64_t offset) const;

  CarveEngine engine_;
  std::vector<CarvedFile> files_;
  std::vector<std::uint64_t> broken_jpegs_;
  std::optional<Open> open_;
};

}  // namespace relvane

// The imaging engine's test rig: an in-memory card with scripted faults, a
// rescue map, image and map file in a temporary folder, and checks of what
// was written.
#pragma once

#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imager/imaging_engine.h"
#include "support/test_support.h"

namespace relvane {
namespace {

using ::testing::ElementsAreArray;
using test::TempDir;

constexpr std::uint64_t K = 1024;

inline std::byte content_at(std::uint64_t pos) { return static_cast<std::byte>((pos * 131 + pos / 4096) & 0xFF); }

class NoCanceller final : public Canceller {
 public:
  void cancel_pending_read() override {}
};

struct Read {
  std::uint64_t pos;
  std::uint64_t len;
  friend bool operator==(const Read&, const Read&) = default;
};

// A card whose bytes follow content_at, with sectors that always fail, weak
// sectors that fail their first few reads, and a script keyed by read number.
class FakeCard final : public CardSource {
 public:
  explicit FakeCard(std::uint64_t size) : size_(size) {}

  std::set<std::uint64_t> bad_sectors;                        // sector start offsets
  std::map<std::uint64_t, int> weak_sectors;                  // sector start -> failures left
  std::map<std::size_t, ReadResult> scripted;                 // read number -> forced result
  std::optional<std::size_t> absent_from_read;                // still_present false from then on
  std::atomic<bool>* stop_after_read_flag = nullptr;          // set after read number stop_after
  std::size_t stop_after = 0;
  std::map<std::uint64_t, std::chrono::milliseconds> stalls;  // a read covering the key takes this long
  std::vector<Read> reads;

  std::uint64_t size() const override { return size_; }
  std::uint32_t sector_size() const override { return 512; }
  bool still_present() override { return !absent_from_read || reads.size() <= *absent_from_read; }
  std::shared_ptr<Canceller> canceller() override { return std::make_shared<NoCanceller>(); }
  void close() override {}

  ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) override {
    const std::size_t number = reads.size();
    reads.push_back({pos, len});
    if (stop_after_read_flag && number == stop_after) stop_after_read_flag->store(true);
    if (auto it = scripted.find(number); it != scripted.end()) return it->second;
    for (const auto& [at, length] : stalls)
      if (pos <= at && at < pos + len) std::this_thread::sleep_for(length);
    bool failed = false;
    for (std::uint64_t s = pos; s < pos + len; s += 512) {
      if (bad_sectors.count(s)) failed = true;
      if (auto weak = weak_sectors.find(s); weak != weak_sectors.end() && weak->second > 0) {
        --weak->second;
        failed = true;
      }
    }
    if (failed) return {ReadOutcome::ReadError, 5};
    for (std::size_t i = 0; i < len; ++i) buffer[i] = content_at(pos + i);
    return ReadResult::success();
  }

  std::vector<std::uint64_t> read_positions_of_length(std::uint64_t len) const {
    std::vector<std::uint64_t> out;
    for (const Read& r : reads)
      if (r.len == len) out.push_back(r.pos);
    return out;
  }

 private:
  std::uint64_t size_;
};

// An image file at full size, the map and the progress record of one run.
struct Rig {
  explicit Rig(std::uint64_t size, RescueMap initial = {})
      : map(initial.total_size() ? std::move(initial) : RescueMap::new_blank(size)),
        progress(progress_from_map(map)) {
    auto file = platform::File::create_new(dir / "card.img");
    EXPECT_TRUE(file);
    image = std::move(*file);
    EXPECT_TRUE(image.set_length(size));
    // What an earlier run rescued is in the image already.
    for (const MapEntry& e : map.entries_with(BlockStatus::Rescued)) {
      std::vector<std::byte> bytes(e.size);
      for (std::uint64_t i = 0; i < e.size; ++i) bytes[i] = content_at(e.pos + i);
      EXPECT_TRUE(image.write_at(e.pos, bytes));
    }
  }

  ImagingOutcome run(CardSource& card, const ImagingOptions& options) {
    return run_imaging(card, image, map, map_file, options, stop, progress);
  }

  TempDir dir;
  std::filesystem::path map_file = dir / "card.map";
  platform::File image;
  RescueMap map;
  std::atomic<bool> stop{false};
  SharedImagingProgress progress;
};

inline ImagingOptions small_blocks(std::uint64_t block, std::uint64_t max_skip, std::uint32_t extra = 1) {
  ImagingOptions options;
  options.block_size = block;
  options.max_skip = max_skip;
  options.extra_attempts = extra;
  return options;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// Every rescued byte of the image equals the card.
inline void expect_rescued_bytes_match(const RescueMap& map, const std::filesystem::path& image) {
  const auto bytes = test::read_bytes(image);
  ASSERT_EQ(bytes.size(), map.total_size());
  for (const MapEntry& e : map.entries_with(BlockStatus::Rescued))
    for (std::uint64_t p = e.pos; p < e.pos + e.size; ++p)
      ASSERT_EQ(bytes[p], content_at(p)) << "at byte " << p;
}

}  // namespace
}  // namespace relvane

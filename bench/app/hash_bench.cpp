// The duplicate finder's hashing on a large card: an image of FILES photos
// of about KB kilobytes each (pseudo-random bytes, so nothing compresses or
// repeats), laid out one after another, every size shared by two files so
// that every file is a candidate and hashed (the worst case; on a real card
// only files that share a size are). Prints the time until the finder has
// hashed them all and the rate in MB/s, and for comparison SHA-256 alone
// over a buffer in memory.
//
// The image is written first, so it is read back from the page cache: the
// figure is the hashing's own cost (what the window adds), not the disk's.
// On a cold cache the image's disk sets the pace instead.
//
//   relvane_hash_bench [FILES [KB]]      (defaults: 10000 files of 400 KB, 4 GB)
//   The image goes to RELVANE_BENCH_DIR, else the temporary folder, and is
//   deleted afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/duplicates.h"
#include "image/image_reader.h"
#include "platform/sha256.h"

namespace {

using namespace relvane;
using namespace relvane::app;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// xorshift64*: fast pseudo-random words, the same for every run.
struct Noise {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
  void fill(std::vector<std::byte>& out) {
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t word = next();
      for (std::size_t b = 0; b < 8; ++b) out[i + b] = static_cast<std::byte>(word >> (8 * b));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const std::uint64_t kilobytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 400;
  if (files < 2 || kilobytes == 0) {
    std::fprintf(stderr, "usage: relvane_hash_bench [FILES [KB]]\n");
    return 2;
  }
  const char* dir = std::getenv("RELVANE_BENCH_DIR");
  const fs::path path = (dir != nullptr ? fs::path(dir) : fs::temp_directory_path()) / "relvane-hash-bench.img";

  // The files: pairs share a size, sizes step by 4 KB around KB.
  auto list = std::make_shared<ScanResult>();
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < files; ++i) {
    FoundFile f;
    f.name = "IMG_" + std::to_string(i) + ".JPG";
    f.size = kilobytes * 1024 + (i / 2 % 64) * 4096;
    f.extents = {{offset, f.size}};
    offset += (f.size + 4095) / 4096 * 4096;
    list->files.push_back(std::move(f));
  }
  const std::uint64_t total_bytes = [&] {
    std::uint64_t sum = 0;
    for (const FoundFile& f : list->files) sum += f.size;
    return sum;
  }();

  {
    const auto started = std::chrono::steady_clock::now();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::byte> chunk(8 << 20);
    Noise noise;
    for (std::uint64_t written = 0; written < offset && out; written += chunk.size()) {
      noise.fill(chunk);
      const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), offset - written));
      out.write(reinterpret_cast<const char*>(chunk.data()), n);
    }
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
      return 1;
    }
    std::printf("image: %zu files, %.2f GB in files, written in %.1f s\n", files,
                static_cast<double>(total_bytes) / 1e9, Seconds(std::chrono::steady_clock::now() - started).count());
  }

  auto reader = ImageReader::open(path, {});
  if (!reader) {
    std::fprintf(stderr, "cannot open %s\n", path.string().c_str());
    fs::remove(path);
    return 1;
  }
  std::shared_ptr<const ImageReader> image = std::move(*reader);
  const std::size_t candidates = same_size_files(list->files).size();

  DuplicateFinder finder;
  const auto started = std::chrono::steady_clock::now();
  finder.start(image, list);
  std::size_t hashed = 0;
  std::vector<std::optional<ContentHash>> hashes(files);
  for (;;) {
    const bool done = !finder.running();
    for (auto& [index, hash] : finder.take_hashes()) {
      hashes[index] = hash;
      ++hashed;
    }
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));  // a frame
  }
  const double seconds = Seconds(std::chrono::steady_clock::now() - started).count();
  const auto grouping_started = std::chrono::steady_clock::now();
  const auto groups = duplicate_groups(list->files, hashes);
  const double grouping = Seconds(std::chrono::steady_clock::now() - grouping_started).count();
  std::size_t grouped = 0;
  for (std::uint32_t g : groups) grouped += g != 0 ? 1 : 0;
  std::printf("hashed %zu of %zu candidates in %.2f s: %.0f MB/s (%.1f ms a file); grouping took %.2f ms, "
              "%zu files in groups\n",
              hashed, candidates, seconds, static_cast<double>(total_bytes) / 1e6 / seconds,
              seconds * 1000 / static_cast<double>(std::max<std::size_t>(hashed, 1)), grouping * 1000, grouped);
  image.reset();
  fs::remove(path);

  // SHA-256 alone, in memory.
  std::vector<std::byte> buffer(64 << 20);
  Noise().fill(buffer);
  const auto sha_started = std::chrono::steady_clock::now();
  int rounds = 0;
  while (Seconds(std::chrono::steady_clock::now() - sha_started).count() < 2) {
    platform::Sha256 sha;
    sha.update(buffer);
    (void)sha.finish();
    ++rounds;
  }
  const double sha_seconds = Seconds(std::chrono::steady_clock::now() - sha_started).count();
  std::printf("SHA-256 alone, in memory: %.0f MB/s\n",
              static_cast<double>(buffer.size()) * rounds / 1e6 / sha_seconds);
  return hashed == candidates ? 0 : 1;
}

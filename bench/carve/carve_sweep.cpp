// Runs the carving engine over every 512-byte sector of an image in 4 MiB
// chunks, as the deep scan does, and skips the sectors inside each hit.
//
//   carve_sweep IMAGE [--quiet] [--save DIR]
//
// Prints "offset<TAB>extension<TAB>length<TAB>exact|estimated" per hit (unless
// --quiet), then a summary line with the hit counts and MB/s. --save writes
// each hit's bytes to DIR/carved_{sector}.{extension}.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "carve/carve.h"
#include "image/image_reader.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: carve_sweep IMAGE [--quiet] [--save DIR]\n");
    return 2;
  }
  bool quiet = false;
  std::string save;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quiet") quiet = true;
    if (arg == "--save" && i + 1 < argc) save = argv[++i];
  }
  auto reader = relvane::ImageReader::open(argv[1], {});
  if (!reader) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const auto& image = **reader;
  const auto start = std::chrono::steady_clock::now();
  constexpr std::size_t kChunk = 4u << 20;
  std::vector<std::byte> chunk(kChunk);
  std::uint64_t skip_until = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;  // extension: exact, estimated
  for (std::uint64_t d = 0; d < image.length(); d += kChunk) {
    const std::size_t n = image.read_at(d, chunk);
    for (std::size_t s = 0; s + 512 <= n; s += 512) {
      const std::uint64_t u = d + s;
      if (u < skip_until) continue;
      const auto hit = relvane::identify_signature(image, u, std::span(chunk).subspan(s, 512));
      if (!hit) continue;
      skip_until = (u + hit->length + 511) / 512 * 512;
      auto& count = counts[hit->extension];
      (hit->length_estimated ? count.second : count.first) += 1;
      if (!quiet)
        fmt::print("{}\t{}\t{}\t{}\n", u, hit->extension, hit->length, hit->length_estimated ? "estimated" : "exact");
      if (!save.empty()) {
        auto bytes = image.read_range(u, hit->length);
        std::ofstream out(fmt::format("{}/carved_{:010}.{}", save, u / 512, hit->extension), std::ios::binary);
        if (bytes) out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mb = static_cast<double>(image.length()) / 1e6;
  std::string summary;
  for (const auto& [extension, count] : counts)
    summary += fmt::format(" {}={}+{}", extension, count.first, count.second);
  fmt::print(stderr, "hits (exact+estimated):{} | {:.0f} MB in {:.2f} s = {:.0f} MB/s\n",
             summary.empty() ? " none" : summary, mb, seconds, mb / seconds);
  return 0;
}

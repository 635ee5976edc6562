// Runs the carving over every 512-byte sector of an image in 4 MiB chunks,
// as the deep scan does (hits inside earlier hits included).
//
//   carve_sweep IMAGE [--quiet] [--save DIR]
//
// Prints "offset<TAB>extension<TAB>length<TAB>proven|header|estimated[<TAB>cut]"
// per file (unless --quiet), then a summary line with the counts and MB/s.
// --save writes each file's bytes to DIR/carved_{sector}.{extension}.
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "carve/carve_sweep.h"
#include "carve/carve_window.h"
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
  const relvane::ImageSource source(image);
  relvane::CarveSweep sweep(source);
  for (std::uint64_t d = 0; d < image.length(); d += kChunk) {
    const std::size_t n = image.read_at(d, chunk);
    for (std::size_t s = 0; s + 512 <= n; s += 512) sweep.offer(d + s, std::span(chunk).subspan(s, 512));
  }
  // extension: proven, length from header, estimated
  std::map<std::string, std::array<std::uint64_t, 3>> counts;
  for (const auto& file : sweep.files()) {
    counts[file.extension][static_cast<std::size_t>(file.end)] += 1;
    const char* how = file.end == relvane::CarveEnd::Proven       ? "proven"
                      : file.end == relvane::CarveEnd::FromHeader ? "header"
                                                                  : "estimated";
    if (!quiet)
      fmt::print("{}\t{}\t{}\t{}{}\n", file.offset, file.extension, file.length, how, file.ends_early ? "\tcut" : "");
    if (!save.empty()) {
      auto bytes = image.read_range(file.offset, file.length);
      std::ofstream out(fmt::format("{}/carved_{:010}.{}", save, file.offset / 512, file.extension), std::ios::binary);
      if (bytes) out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mb = static_cast<double>(image.length()) / 1e6;
  std::string summary;
  for (const auto& [extension, count] : counts)
    summary += fmt::format(" {}={}+{}+{}", extension, count[0], count[1], count[2]);
  fmt::print(stderr, "files (proven+header+estimated):{} | {:.0f} MB in {:.2f} s = {:.0f} MB/s\n",
             summary.empty() ? " none" : summary, mb, seconds, mb / seconds);
  return 0;
}

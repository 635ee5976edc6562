// verify_speed FILE...: each file's verifier (chosen by its extension) run
// over the file in memory until a second of processor time has passed.
// Prints the verdict and the speed in MB/s of processor time, which is the
// speed of one core whatever else the machine runs, and of wall time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "carve/formats.h"
#include "carve/verify.h"

int main(int argc, char** argv) {
  using namespace relvane;
  const std::atomic<bool> stop{false};
  double total_bytes = 0;
  double total_cpu = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const MemoryBytes bytes(std::as_bytes(std::span(data)));
    const FileFormat* format = format_of_name(argv[i]);
    Verdict verdict;
    int rounds = 0;
    const std::clock_t cpu0 = std::clock();
    const auto wall0 = std::chrono::steady_clock::now();
    double cpu = 0;
    do {
      verdict = verify_file(format, bytes, stop);
      rounds += 1;
      cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    } while (cpu < 1.0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double mb = static_cast<double>(data.size()) * rounds / 1e6;
    total_bytes += mb;
    total_cpu += cpu;
    fmt::print("{}: {} bytes, {}; {:.1f} MB/s per core ({:.1f} MB/s wall)\n", argv[i], data.size(),
               verdict_text(verdict), mb / cpu, mb / wall);
  }
  if (argc > 2) fmt::print("all: {:.1f} MB/s per core\n", total_bytes / total_cpu);
  return 0;
}

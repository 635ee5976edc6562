// Replays fuzz inputs through a libFuzzer target when the compiler has no
// libFuzzer (GCC): every file under the folders given on the command line,
// then deterministic mutations of each (bit flips, cut lengths, bytes set to
// 0x00 and 0xFF), so that ordinary test runs keep the parsers honest on saved
// inputs and their near neighbours. Large inputs (whole card images, camera
// files) get fewer mutations, half of them in their first 64 KiB where the
// structures lie: 200 runs over megabytes of mostly picture data find little
// and cost minutes under the sanitizers.
//
// --memory-limit-mb=N caps the address space (so an allocation beyond it
// fails at once) and fails the run when its peak resident size exceeds N.
// Under AddressSanitizer, which reserves a huge address space of its own,
// only the peak is checked.
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMutationsPerInput = 200;
constexpr std::size_t kMinMutationsPerInput = 16;
constexpr std::size_t kMutatedBytesPerInput = 8u << 20;  // beyond it, fewer mutations
constexpr std::size_t kStructureBytes = 64u << 10;
constexpr std::size_t kMaxInput = 4u << 20;

std::vector<std::uint8_t> read_input(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxInput) bytes.resize(kMaxInput);
  return bytes;
}

void run(const std::vector<std::uint8_t>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

std::size_t mutations_for(std::size_t size) {
  if (size == 0) return 0;
  return std::clamp(kMutatedBytesPerInput / size, kMinMutationsPerInput, kMutationsPerInput);
}

// A position to mutate: anywhere in a small input; in a large one, half the
// time within its first bytes.
std::size_t position(std::mt19937_64& rng, std::size_t size) {
  const bool near_start = size > kStructureBytes && rng() % 2 == 0;
  return rng() % (near_start ? kStructureBytes : size);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

void cap_address_space(std::uint64_t limit_mb) {
  if (kAddressSanitizer) return;
  const rlim_t bytes = static_cast<rlim_t>(limit_mb) << 20;
  struct rlimit limit {bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::perror("setrlimit");
}

std::uint64_t peak_resident_mb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) / 1024;  // ru_maxrss is in KiB
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937_64 rng(12345);
  std::size_t inputs = 0;
  std::uint64_t memory_limit_mb = 0;
  constexpr std::string_view kMemoryFlag = "--memory-limit-mb=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(kMemoryFlag))
      memory_limit_mb = std::stoull(std::string(std::string_view(argv[i]).substr(kMemoryFlag.size())));
  if (memory_limit_mb != 0) cap_address_space(memory_limit_mb);
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_directory(argv[i], ec)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i], ec)) {
      if (!entry.is_regular_file()) continue;
      auto input = read_input(entry.path());
      run(input);
      ++inputs;
      const std::size_t size = input.size();
      for (std::size_t m = 0; m < mutations_for(size); ++m) {
        auto mutated = input;
        switch (rng() % 4) {
          case 0:
            for (int k = 0; k < 8; ++k) mutated[position(rng, size)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
          case 1: mutated.resize(rng() % size); break;
          case 2: mutated[position(rng, size)] = 0x00; break;
          default:
            for (int k = 0; k < 4; ++k) mutated[position(rng, size)] = 0xFF;
        }
        run(mutated);
      }
    }
  }
  // Inputs nobody saved: random bytes of a few sizes around a sector.
  for (std::size_t size : {0, 1, 511, 512, 513, 4096, 65536}) {
    std::vector<std::uint8_t> input(size);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    run(input);
  }
  std::printf("replayed %zu inputs and their mutations\n", inputs);
  // Sanitizers keep their own shadow memory; the limit is for the target.
  const std::uint64_t peak = peak_resident_mb();
  const std::uint64_t allowed = kAddressSanitizer ? memory_limit_mb * 4 : memory_limit_mb;
  if (memory_limit_mb != 0 && peak > allowed) {
    std::printf("peak resident size %llu MB is over the limit of %llu MB\n", static_cast<unsigned long long>(peak),
                static_cast<unsigned long long>(allowed));
    return 1;
  }
  return 0;
}

// Imaging a card of 1 TiB with many bad areas: the whole engine (every
// pass) over a simulated card whose controller answers zeros, so that the
// bench measures the engine and its map rather than the disk, into
// /dev/null. Prints the time of each pass, the map's size and the peak
// memory (goal: under 1 GB with 100,000 bad areas). /dev/null cannot be
// flushed, so the engine is given no save during the run (its final save
// then fails on the flush, as expected here) and the bench writes the map
// file itself at the end.
//
//   relvane_terabyte_imaging [BAD_AREAS] [SIZE_GIB]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "imager/imaging_engine.h"
#include "imager/imaging_job.h"
#include "imager/simulated_card.h"
#include "platform/file.h"

using namespace relvane;

int main(int argc, char** argv) {
  const std::uint64_t bad_areas = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 30;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "relvane_terabyte_imaging";
  std::filesystem::create_directories(dir);
  // The simulated card reads its size from a file: a sparse one of that size.
  const std::filesystem::path card_file = dir / "card.bin";
  {
    auto f = platform::File::create_new(card_file);
    if (!f) (void)std::filesystem::remove(card_file), f = platform::File::create_new(card_file);
    if (!f || !f->set_length(size)) {
      std::fprintf(stderr, "cannot make the sparse card file\n");
      return 1;
    }
  }
  FaultPlan plan;
  plan.answers_zeros = true;
  // Bad areas of 4 KiB to 36 KiB, spread evenly.
  const std::uint64_t stride = size / std::max<std::uint64_t>(bad_areas, 1);
  for (std::uint64_t i = 0; i < bad_areas; ++i) {
    const std::uint64_t start = i * stride + stride / 2 / 512 * 512;
    plan.bad_ranges.emplace_back(start, start + 4096 * (1 + i % 9));
  }
  auto card = simulated_card_description(card_file);
  auto source = open_simulated_card(card_file, plan, *card);
  auto image = platform::File::open_read_write("/dev/null");
  if (!source || !image) {
    std::fprintf(stderr, "cannot open the card or /dev/null\n");
    return 1;
  }
  RescueMap map = RescueMap::new_blank(size);
  SharedImagingProgress progress(progress_from_map(map));
  std::atomic<bool> stop{false};
  ImagingOptions options = job_imaging_options(0);
  options.save_interval = std::chrono::hours(100);

  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread watch([&] {
    ImagingPhase last = ImagingPhase::CopyReadable;
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const ImagingProgress p = progress.copy();
      if (p.phase != last) {
        std::printf("  %.1f s: %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                    phase_text(p.phase, p.pass).c_str());
        std::fflush(stdout);
        last = p.phase;
      }
    }
  });
  const ImagingOutcome outcome = run_imaging(**source, *image, map, dir / "card.map", options, stop, progress);
  done.store(true);
  watch.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (outcome.is_error()) std::printf("  the engine ended with: %s\n", outcome.error_text().c_str());
  (void)write_map_file(map, dir / "card.map", 0, '+', 1);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s: %.1f s for %llu GiB with %llu bad areas; map %zu areas, %llu bytes unreadable, map file %llu "
              "bytes; peak memory %ld MiB\n",
              map.bytes_with(BlockStatus::NotRead) + map.bytes_with(BlockStatus::FailedOnce) == 0 ? "every pass ran"
                                                                                                 : "ended early",
              seconds,
              static_cast<unsigned long long>(size >> 30), static_cast<unsigned long long>(bad_areas),
              map.entry_count(), static_cast<unsigned long long>(map.bytes_with(BlockStatus::Unreadable)),
              static_cast<unsigned long long>(std::filesystem::file_size(dir / "card.map")), usage.ru_maxrss / 1024);
  std::filesystem::remove_all(dir);
  return 0;
}

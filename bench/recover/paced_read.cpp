// paced_read: a preload library that makes positioned reads of one file take
// as long as a card would, so that a recovery can be timed as if its source
// read at card speed while the bytes still come from the page cache.
//
//   RELVANE_PACE_FILE=card.img RELVANE_PACE_MBPS=40
//   LD_PRELOAD=build/ci/bench/recover/libpaced_read.so relvane-cli recover card.img --to out
//   (all three on one command line)
//
// Reads of that file (matched by device and inode) are queued one behind
// the other at the given rate in MB/s, as on a card's single channel; every
// other file reads as usual. Linux only; used by verify_overhead.sh.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using Pread = ssize_t (*)(int, void*, size_t, off_t);

struct Pace {
  dev_t dev = 0;
  ino_t ino = 0;
  double bytes_per_second = 0;
  bool active = false;
  std::mutex mutex;
  std::chrono::steady_clock::time_point free_at{};
};

Pace& pace() {
  static Pace* p = [] {
    auto* made = new Pace;
    const char* file = std::getenv("RELVANE_PACE_FILE");
    const char* rate = std::getenv("RELVANE_PACE_MBPS");
    struct stat st {};
    if (file != nullptr && rate != nullptr && ::stat(file, &st) == 0 && std::atof(rate) > 0) {
      made->dev = st.st_dev;
      made->ino = st.st_ino;
      made->bytes_per_second = std::atof(rate) * 1e6;
      made->active = true;
    }
    return made;
  }();
  return *p;
}

Pread next_pread(const char* name) { return reinterpret_cast<Pread>(dlsym(RTLD_NEXT, name)); }

ssize_t paced(Pread real, int fd, void* buffer, size_t count, off_t offset) {
  const ssize_t n = real(fd, buffer, count, offset);
  Pace& p = pace();
  struct stat st {};
  if (n <= 0 || !p.active || ::fstat(fd, &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino) return n;
  std::chrono::steady_clock::time_point done;
  {
    const std::lock_guard lock(p.mutex);
    const auto now = std::chrono::steady_clock::now();
    const auto start = p.free_at > now ? p.free_at : now;
    done = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(n) / p.bytes_per_second));
    p.free_at = done;
  }
  std::this_thread::sleep_until(done);
  return n;
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static const Pread real = next_pread("pread");
  return paced(real, fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static const Pread real = next_pread("pread64");
  return paced(real, fd, buffer, count, offset);
}

// faulty_fuse: a FUSE file system with one file, "card", whose reads fail in
// chosen sectors or hang until released. Attached to a loop device it gives
// the tests a real block device with real bad sectors and a real hanging read.
//
//   faulty_fuse --image FILE --mount DIR [--bad FIRST[-LAST]]...
//               [--hang SECTOR --hang-flag FILE]
//
// Sectors are 512 bytes. A read that touches a bad sector fails with EIO. A
// read that touches the hang sector creates the hang-flag file and waits
// until the process receives SIGUSR1; after that the sector reads normally.
// The program stays in the foreground until the file system is unmounted.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t kSector = 512;
constexpr const char* kFileName = "card";

struct SectorRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

struct Settings {
  std::string image;
  std::string mount;
  std::vector<SectorRange> bad;
  bool hang_enabled = false;
  std::uint64_t hang_sector = 0;
  std::string hang_flag;
};

Settings settings;
int image_fd = -1;
std::uint64_t image_size = 0;
std::atomic<bool> released{false};

void on_release(int) { released.store(true); }

bool touches(std::uint64_t offset, std::uint64_t len, std::uint64_t first, std::uint64_t last) {
  if (len == 0) return false;
  std::uint64_t first_sector = offset / kSector;
  std::uint64_t last_sector = (offset + len - 1) / kSector;
  return first_sector <= last && last_sector >= first;
}

int do_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof(*st));
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path + 1, kFileName) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(image_size);
    return 0;
  }
  return -ENOENT;
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kFileName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int do_open(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path + 1, kFileName) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  // No page cache in between: every read of the loop device reaches us.
  fi->direct_io = 1;
  return 0;
}

int do_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (std::strcmp(path + 1, kFileName) != 0) return -ENOENT;
  const auto pos = static_cast<std::uint64_t>(offset);
  if (pos >= image_size) return 0;
  std::uint64_t len = std::min<std::uint64_t>(size, image_size - pos);
  if (settings.hang_enabled && !released.load() && touches(pos, len, settings.hang_sector, settings.hang_sector)) {
    int flag = ::open(settings.hang_flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (flag >= 0) ::close(flag);
    while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& r : settings.bad)
    if (touches(pos, len, r.first, r.last)) return -EIO;
  std::uint64_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(image_fd, buf + done, len - done, static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -EIO;
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<int>(done);
}

bool parse_range(const std::string& text, SectorRange& out) {
  char* end = nullptr;
  out.first = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  out.last = out.first;
  if (*end == '-') {
    const char* rest = end + 1;
    out.last = std::strtoull(rest, &end, 10);
    if (end == rest) return false;
  }
  return *end == '\0' && out.last >= out.first;
}

int usage() {
  std::fprintf(stderr,
               "usage: faulty_fuse --image FILE --mount DIR [--bad FIRST[-LAST]]... "
               "[--hang SECTOR --hang-flag FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--image") {
      settings.image = value;
    } else if (arg == "--mount") {
      settings.mount = value;
    } else if (arg == "--bad") {
      SectorRange r;
      if (!parse_range(value, r)) return usage();
      settings.bad.push_back(r);
    } else if (arg == "--hang") {
      SectorRange r;
      if (!parse_range(value, r)) return usage();
      settings.hang_enabled = true;
      settings.hang_sector = r.first;
    } else if (arg == "--hang-flag") {
      settings.hang_flag = value;
    } else {
      return usage();
    }
  }
  if (settings.image.empty() || settings.mount.empty()) return usage();
  if (settings.hang_enabled && settings.hang_flag.empty()) return usage();

  image_fd = ::open(settings.image.c_str(), O_RDONLY | O_CLOEXEC);
  if (image_fd < 0) {
    std::perror("faulty_fuse: image");
    return 1;
  }
  struct stat st {};
  if (::fstat(image_fd, &st) != 0) {
    std::perror("faulty_fuse: image");
    return 1;
  }
  image_size = static_cast<std::uint64_t>(st.st_size);

  struct sigaction sa {};
  sa.sa_handler = on_release;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);

  struct fuse_operations ops {};
  ops.getattr = do_getattr;
  ops.readdir = do_readdir;
  ops.open = do_open;
  ops.read = do_read;

  std::string program = argv[0];
  std::string foreground = "-f";
  std::string options = "-o";
  std::string option_values = "ro,fsname=faulty_fuse";
  std::vector<char*> fuse_args = {program.data(), foreground.data(), options.data(), option_values.data(),
                                  settings.mount.data()};
  return fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &ops, nullptr);
}

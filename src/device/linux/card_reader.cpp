// The Linux card reader. The device is opened read-only with O_DIRECT and
// read into sector-aligned buffers: through the page cache, read-ahead would
// turn one bad sector into a whole area marked bad and multiply the failing
// reads.
//
// A read stuck in the block layer sleeps uninterruptibly: no signal reaches
// it and even SIGKILL waits. So every read runs on a reader thread with its
// own aligned buffer while read_at waits for it; the canceller wakes that
// wait, read_at answers Cancelled at once, and the stuck thread is left to
// finish on its own. It owns its buffer and a reference to the open device,
// so it never touches the engine's memory and closing the reader stays safe.
//
// The read time limit: a SCSI disk (most USB card readers) is read through
// SG_IO, whose READ commands carry the limit to the kernel, which aborts a
// command over it; the area is then TimedOut and tried again later. A device
// without SG_IO (an mmcblk slot) cannot give a read up: a second read would
// only queue behind the stuck one. There the rescue waits and the engine
// reports the stall with the time since the last good read.
#include "device/card_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "device/discovery.h"
#include "device/linux/linux_system.h"
#include "device/linux/sg_read.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace relvane {

ReadOutcome classify_errno_read_error(int code) {
  switch (code) {
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case ENOENT:
    case EBADF:
      return ReadOutcome::Gone;
    case ECANCELED:
      return ReadOutcome::Cancelled;
    default:
      return ReadOutcome::ReadError;
  }
}

CardList list_cards() { return linux_backend::list_cards(linux_backend::system_from_environment()); }

CardList list_cards(const std::atomic<bool>& stop) {
  return linux_backend::list_cards(linux_backend::system_from_environment(), &stop);
}

Result<std::unique_ptr<CardSource>> open_card(const CardDescription& card) {
  return linux_backend::open_card(card, linux_backend::system_from_environment());
}

namespace linux_backend {

namespace {

// Sent to a reader thread to interrupt a read that can be interrupted. Its
// default action is to do nothing, so it is harmless wherever our handler
// is not installed.
constexpr int kInterruptSignal = SIGURG;

void on_interrupt(int) {}

// Installs the handler once, without SA_RESTART so that an interrupted read
// returns EINTR. Leaves a handler someone else installed alone (and then
// sends nothing).
bool interrupt_signal_ready() {
  static const bool ready = [] {
    struct sigaction old {};
    if (sigaction(kInterruptSignal, nullptr, &old) != 0) return false;
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) return false;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    return sigaction(kInterruptSignal, &sa, nullptr) == 0;
  }();
  return ready;
}

struct AlignedFree {
  void operator()(std::byte* p) const { std::free(p); }
};

// One reader thread and what it shares with read_at and the canceller.
struct ReadJob {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;    // a request waits or runs
  bool done = false;       // the request finished; result and buffer are valid
  bool abandoned = false;  // read_at gave up waiting; the thread ends after this read
  bool quit = false;
  std::atomic<bool> cancelled{false};
  std::uint64_t pos = 0;
  std::size_t len = 0;
  ReadResult result;
  std::unique_ptr<std::byte, AlignedFree> buffer;
  std::size_t capacity = 0;
  std::shared_ptr<const platform::UniqueFd> device;
  pthread_t thread{};
  // Read through SG_IO in pieces of at most sg_max_bytes, each given up
  // after sg_timeout; otherwise pread.
  bool use_sg = false;
  std::size_t sg_max_bytes = 0;
  std::uint32_t sector_size = 512;
  std::chrono::milliseconds sg_timeout{0};
};

ReadResult read_with_pread(ReadJob& job, std::uint64_t pos, std::size_t len);

// A piece SG_IO refuses (too long for the reader, or not allowed) is read
// the ordinary way instead.
ReadResult read_through_sg(ReadJob& job, std::uint64_t pos, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const std::size_t piece = std::min(len - done, job.sg_max_bytes);
    ReadResult result = sg_read(job.device->get(), pos + done, job.buffer.get() + done, piece, job.sector_size,
                                job.sg_timeout);
    if (!result.ok() && sg_refused(result.os_code)) return read_with_pread(job, pos, len);
    if (!result.ok()) return result;
    done += piece;
  }
  return ReadResult::success();
}

ReadResult read_fully(ReadJob& job, std::uint64_t pos, std::size_t len) {
  return job.use_sg ? read_through_sg(job, pos, len) : read_with_pread(job, pos, len);
}

ReadResult read_with_pread(ReadJob& job, std::uint64_t pos, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(job.device->get(), job.buffer.get() + done, len - done, static_cast<off_t>(pos + done));
    if (n < 0) {
      int code = errno;
      if (code == EINTR) {
        if (job.cancelled.load()) return {ReadOutcome::Cancelled, code};
        continue;
      }
      return {classify_errno_read_error(code), code};
    }
    if (n == 0) return {ReadOutcome::ReadError, 0};
    done += static_cast<std::size_t>(n);
  }
  return ReadResult::success();
}

void reader_thread(std::shared_ptr<ReadJob> job) {
  std::unique_lock lock(job->mutex);
  for (;;) {
    job->changed.wait(lock, [&] { return job->pending || job->quit; });
    if (job->quit) return;
    const std::uint64_t pos = job->pos;
    const std::size_t len = job->len;
    lock.unlock();
    ReadResult result = read_fully(*job, pos, len);
    lock.lock();
    job->result = result;
    job->pending = false;
    job->done = true;
    job->changed.notify_all();
    if (job->abandoned) return;
  }
}

class LinuxCanceller : public Canceller {
 public:
  void cancel_pending_read() override {
    std::lock_guard lock(mutex_);
    // A stop can arrive after the engine looked at its stop flag but before
    // the next read is handed to the thread; that read must not start, or it
    // may hang with nobody left to cancel it. So the request is remembered
    // until the card is closed, and read_at looks at it under the job's lock.
    requested_.store(true);
    if (!job_) return;
    std::lock_guard job_lock(job_->mutex);
    if (!job_->pending) return;
    job_->cancelled.store(true);
    job_->changed.notify_all();
    // The thread cannot end while it has a pending request and we hold its
    // lock, so its id is still valid.
    if (interrupt_signal_ready()) pthread_kill(job_->thread, kInterruptSignal);
  }

  void set_job(std::shared_ptr<ReadJob> job) {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
  }

  bool requested() const { return requested_.load(); }

 private:
  std::mutex mutex_;
  std::shared_ptr<ReadJob> job_;
  std::atomic<bool> requested_{false};
};

class LinuxCardReader : public CardSource {
 public:
  LinuxCardReader(std::shared_ptr<const platform::UniqueFd> device, DiskGeometry geometry)
      : device_(std::move(device)), geometry_(geometry), canceller_(std::make_shared<LinuxCanceller>()) {
    if (sg_capable(device_->get())) {
      sg_max_bytes_ = 65'536;
      unsigned short max_sectors = 0;
      if (::ioctl(device_->get(), BLKSECTGET, &max_sectors) == 0 && max_sectors != 0)
        sg_max_bytes_ = std::max<std::size_t>(std::size_t{max_sectors} * 512 / geometry_.sector_size *
                                                  geometry_.sector_size,
                                              geometry_.sector_size);
    }
  }

  bool set_read_timeout(std::chrono::milliseconds limit) override {
    sg_timeout_ = limit;
    return sg_max_bytes_ != 0 && limit.count() > 0;
  }
  ~LinuxCardReader() override { close(); }
  LinuxCardReader(const LinuxCardReader&) = delete;
  LinuxCardReader& operator=(const LinuxCardReader&) = delete;

  std::uint64_t size() const override { return geometry_.size; }
  std::uint32_t sector_size() const override { return geometry_.sector_size; }

  ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) override {
    if (!device_) return {ReadOutcome::Gone, EBADF};
    if (len == 0) return ReadResult::success();
    if (!job_ && !start_thread()) return {ReadOutcome::ReadError, EAGAIN};
    if (!ensure_capacity(len)) return {ReadOutcome::ReadError, ENOMEM};

    std::unique_lock lock(job_->mutex);
    if (canceller_->requested()) return {ReadOutcome::Cancelled, ECANCELED};
    job_->pos = pos;
    job_->len = len;
    job_->use_sg = sg_max_bytes_ != 0 && sg_timeout_.count() > 0;
    job_->sg_max_bytes = sg_max_bytes_;
    job_->sector_size = geometry_.sector_size;
    job_->sg_timeout = sg_timeout_;
    job_->done = false;
    job_->cancelled.store(false);
    job_->pending = true;
    job_->changed.notify_all();
    job_->changed.wait(lock, [&] { return job_->done || job_->cancelled.load(); });
    if (job_->done) {
      ReadResult result = job_->result;
      if (result.ok()) std::memcpy(buffer, job_->buffer.get(), len);
      return result;
    }
    // Leave the stuck read behind; the next read gets a fresh thread.
    job_->abandoned = true;
    lock.unlock();
    canceller_->set_job(nullptr);
    thread_.detach();
    job_.reset();
    return {ReadOutcome::Cancelled, ECANCELED};
  }

  bool still_present() override {
    if (!device_) return false;
    std::uint64_t bytes = 0;
    if (::ioctl(device_->get(), BLKGETSIZE64, &bytes) != 0) return false;
    return bytes > 0 && bytes == geometry_.size;
  }

  std::shared_ptr<Canceller> canceller() override { return canceller_; }

  void close() override {
    canceller_->set_job(nullptr);
    if (job_) {
      {
        std::lock_guard lock(job_->mutex);
        job_->quit = true;
        job_->changed.notify_all();
      }
      thread_.join();
      job_.reset();
    }
    device_.reset();
  }

 private:
  bool start_thread() {
    auto job = std::make_shared<ReadJob>();
    job->device = device_;
    try {
      thread_ = std::thread(reader_thread, job);
    } catch (const std::system_error&) {
      return false;
    }
    job->thread = thread_.native_handle();
    job_ = std::move(job);
    canceller_->set_job(job_);
    return true;
  }

  // The thread is idle between reads, so its buffer may be replaced here.
  bool ensure_capacity(std::size_t len) {
    if (job_->capacity >= len) return true;
    const std::size_t alignment = std::max<std::size_t>(4096, geometry_.sector_size);
    const std::size_t capacity = (len + alignment - 1) / alignment * alignment;
    auto* p = static_cast<std::byte*>(std::aligned_alloc(alignment, capacity));
    if (!p) return false;
    std::lock_guard lock(job_->mutex);
    job_->buffer.reset(p);
    job_->capacity = capacity;
    return true;
  }

  std::shared_ptr<const platform::UniqueFd> device_;
  DiskGeometry geometry_;
  std::shared_ptr<LinuxCanceller> canceller_;
  std::shared_ptr<ReadJob> job_;
  std::thread thread_;
  // Non-zero when the device answers SG_IO: the largest piece it takes.
  std::size_t sg_max_bytes_ = 0;
  std::chrono::milliseconds sg_timeout_{0};
};

std::optional<DiskGeometry> measure(int fd) {
  std::uint64_t bytes = 0;
  int sector = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ::ioctl(fd, BLKSSZGET, &sector) != 0) return std::nullopt;
  if (bytes == 0 || sector <= 0) return std::nullopt;
  return DiskGeometry{bytes, static_cast<std::uint32_t>(sector)};
}

}  // namespace

Result<std::unique_ptr<CardSource>> open_card(const CardDescription& card, const LinuxSystem& system) {
  // Read-only, always: nothing in the program opens a card for writing.
  int fd = ::open(card.device_path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return Unexpected(platform::last_os_error().text());
  auto device = std::make_shared<const platform::UniqueFd>(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return Unexpected(std::string(kDeviceNotIdentifiedMessage));
  auto probe = make_probe(system, major(st.st_rdev), minor(st.st_rdev), [fd] { return measure(fd); });
  auto geometry = check_opened_card(card, *probe);
  if (!geometry) return Unexpected(geometry.error());
  return std::unique_ptr<CardSource>(std::make_unique<LinuxCardReader>(std::move(device), *geometry));
}

}  // namespace linux_backend
}  // namespace relvane

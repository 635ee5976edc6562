// One long job on a thread of its own, the one shape every job of the
// program has (imaging, scan, recovery, a preview, a card list refresh, a
// chooser): it shares with whoever started it only a progress record (which
// keeps its own lock), a stop flag and, at the end, its output. Stopping
// sets the flag; a worker that goes away sets the flag and joins its
// thread, so no thread ever outlives its worker.
//
//   auto worker = Worker<ScanProgress, ScanResult>::start(progress, stop,
//       [](const StopFlag& stop, ScanProgress& progress) { return run(...); });
//   ... each frame: worker.progress()->snapshot(); once worker.finished():
//   Result<ScanResult> out = worker.join();  // the error: a fault's text
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "util/result.h"

namespace relvane {

using StopFlag = std::atomic<bool>;

// The progress record of a job that reports none.
struct NoProgress {};

template <typename Progress, typename Output>
class Worker {
 public:
  Worker() = default;
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      progress_ = std::move(other.progress_);
      stop_ = std::move(other.stop_);
      slot_ = std::move(other.slot_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~Worker() { stop_and_join(); }

  // Runs body(stop, progress) on a new thread and returns at once. A fault
  // that escapes the body (an exception) becomes join()'s error.
  template <typename Body>
  static Worker start(std::shared_ptr<Progress> progress, std::shared_ptr<StopFlag> stop, Body body) {
    Worker worker;
    worker.progress_ = std::move(progress);
    worker.stop_ = std::move(stop);
    worker.slot_ = std::make_shared<Slot>();
    worker.thread_ = std::thread([body = std::move(body), progress = worker.progress_, stop = worker.stop_,
                                  slot = worker.slot_]() mutable {
      try {
        slot->output.emplace(body(static_cast<const StopFlag&>(*stop), *progress));
      } catch (const std::exception& e) {
        slot->fault = e.what();
      } catch (...) {
        slot->fault = "unknown fault";
      }
      slot->done.store(true, std::memory_order_release);
    });
    return worker;
  }
  // The same with a fresh progress record and stop flag.
  template <typename Body>
  static Worker start(Body body) {
    return start(std::make_shared<Progress>(), std::make_shared<StopFlag>(false), std::move(body));
  }

  const std::shared_ptr<Progress>& progress() const { return progress_; }
  const std::shared_ptr<StopFlag>& stop_flag() const { return stop_; }
  void request_stop() const {
    if (stop_) stop_->store(true);
  }
  // Whether a thread was started and not yet joined.
  bool running() const { return thread_.joinable(); }
  // True once the body has returned; join() then does not wait.
  bool finished() const { return slot_ && slot_->done.load(std::memory_order_acquire); }
  // Waits for the thread and hands over the output, once.
  Result<Output> join() {
    if (thread_.joinable()) thread_.join();
    if (!slot_) return Unexpected(std::string("no job ran"));
    if (!slot_->output) return Unexpected(slot_->fault.empty() ? std::string("no output") : slot_->fault);
    Output output = std::move(*slot_->output);
    slot_->output.reset();
    return output;
  }

 private:
  struct Slot {
    std::atomic<bool> done{false};
    std::optional<Output> output;
    std::string fault;
  };

  void stop_and_join() {
    if (!thread_.joinable()) return;
    request_stop();
    thread_.join();
  }

  std::shared_ptr<Progress> progress_;
  std::shared_ptr<StopFlag> stop_;
  std::shared_ptr<Slot> slot_;
  std::thread thread_;
};

}  // namespace relvane

#include <exception>
#include <utility>

#include "recover/recovery.h"

namespace relvane {

namespace {

constexpr const char* kStoppedUnexpectedly = "Recovery stopped unexpectedly.";

}  // namespace

RecoveryWorker::RecoveryWorker(std::shared_ptr<SharedRecoveryProgress> progress,
                               std::shared_ptr<std::atomic<bool>> stop, std::future<RecoveryResult> result,
                               std::thread thread)
    : progress_(std::move(progress)), stop_(std::move(stop)), result_(std::move(result)), thread_(std::move(thread)) {}

RecoveryWorker& RecoveryWorker::operator=(RecoveryWorker&& other) noexcept {
  if (this != &other) {
    join();
    progress_ = std::move(other.progress_);
    stop_ = std::move(other.stop_);
    result_ = std::move(other.result_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

RecoveryWorker::~RecoveryWorker() { join(); }

void RecoveryWorker::join() {
  if (!thread_.joinable()) return;
  if (stop_) stop_->store(true);
  thread_.join();
}

bool RecoveryWorker::finished() const {
  return result_.valid() && result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

RecoveryResult RecoveryWorker::take_result() {
  if (thread_.joinable()) thread_.join();
  if (!result_.valid()) return Unexpected(std::string(kStoppedUnexpectedly));
  try {
    return result_.get();
  } catch (...) {
    return Unexpected(std::string(kStoppedUnexpectedly));
  }
}

RecoveryWorker start_recovery_worker(std::shared_ptr<const ImageReader> image,
                                     std::shared_ptr<const std::vector<FoundFile>> files,
                                     std::vector<std::size_t> indices, std::filesystem::path destination) {
  auto progress = std::make_shared<SharedRecoveryProgress>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<RecoveryResult> promise;
  std::future<RecoveryResult> result = promise.get_future();
  std::thread thread([promise = std::move(promise), image = std::move(image), files = std::move(files),
                      indices = std::move(indices), destination = std::move(destination), stop,
                      progress]() mutable {
    try {
      std::vector<std::reference_wrapper<const FoundFile>> chosen;
      chosen.reserve(indices.size());
      for (std::size_t i : indices)
        if (i < files->size()) chosen.emplace_back((*files)[i]);
      auto run = run_recovery(*image, chosen, destination, *stop, *progress);
      if (run)
        promise.set_value(std::move(*run));
      else
        promise.set_value(Unexpected("Could not save files: " + run.error()));
    } catch (...) {
      // A fault (out of memory, say) must still reach the window as a result.
      try {
        promise.set_value(Unexpected(std::string(kStoppedUnexpectedly)));
      } catch (...) {
      }
    }
  });
  return RecoveryWorker(std::move(progress), std::move(stop), std::move(result), std::move(thread));
}

}  // namespace relvane

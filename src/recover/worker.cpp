#include <exception>
#include <utility>

#include "recover/recovery.h"

namespace relvane {

namespace {

constexpr const char* kStoppedUnexpectedly = "Recovery stopped unexpectedly.";

}  // namespace

RecoveryResult RecoveryWorker::take_result() {
  auto joined = worker_.join();
  if (!joined) return Unexpected(std::string(kStoppedUnexpectedly));
  return std::move(*joined);
}

RecoveryWorker start_recovery_worker(std::shared_ptr<const ImageReader> image,
                                     std::shared_ptr<const std::vector<FoundFile>> files,
                                     std::vector<std::size_t> indices, std::filesystem::path destination,
                                     bool verify) {
  return RecoveryWorker(Worker<SharedRecoveryProgress, RecoveryResult>::start(
      [image = std::move(image), files = std::move(files), indices = std::move(indices),
       destination = std::move(destination), verify](const StopFlag& stop, SharedRecoveryProgress& progress) -> RecoveryResult {
        std::vector<std::reference_wrapper<const FoundFile>> chosen;
        chosen.reserve(indices.size());
        for (std::size_t i : indices)
          if (i < files->size()) chosen.emplace_back((*files)[i]);
        auto run = run_recovery(*image, chosen, destination, stop, progress, verify);
        if (!run) return Unexpected("Could not save files: " + run.error());
        return std::move(*run);
      }));
}

}  // namespace relvane

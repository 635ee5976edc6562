// Verifies the found files of a scan in the background, one worker for the
// whole list: the rows the file list shows first (the page says which, each
// frame), then the rest in the list's order. Verdicts wait in a queue until
// the GUI thread takes them over between frames, so the list the window
// draws is never written while it is read.
//
//   verifier.start(image, list);
//   each frame: verifier.want_first(rows in view);
//               for (auto& [index, verdict] : verifier.take_verdicts()) ...
//   a new scan, a rescue closed, the window closing: verifier.stop();
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "carve/verify.h"
#include "image/image_reader.h"
#include "scan/scan_job.h"
#include "util/worker.h"

namespace relvane::app {

// One file's verdict from its bytes in the image; returns soon after the
// stop flag is set.
using VerifyOne = std::function<Verdict(const ImageReader& image, const FoundFile& file, const StopFlag& stop)>;
// The format's verifier over the file's extents in the image.
Verdict verify_found_file(const ImageReader& image, const FoundFile& file, const StopFlag& stop);

class FileVerifier {
 public:
  // Starts over for a new list, after stopping any earlier run.
  void start(std::shared_ptr<const ImageReader> image, std::shared_ptr<const ScanResult> list,
             VerifyOne verify = verify_found_file);
  // Stops the run and waits for it: a verifier stops soon after it is told.
  void stop();
  // Whether files are still being verified.
  bool running() const { return worker_.running() && !worker_.finished(); }
  // The files (indices into the list) to verify before any other.
  void want_first(std::vector<std::size_t> indices);
  // The verdicts reached since the last call, with their files' indices.
  std::vector<std::pair<std::size_t, Verdict>> take_verdicts();

 private:
  struct Queue {
    std::mutex mutex;
    std::vector<std::size_t> wanted;
    std::vector<std::pair<std::size_t, Verdict>> done;
  };
  Worker<Queue, bool> worker_;
};

}  // namespace relvane::app

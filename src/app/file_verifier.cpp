/*
 * A background worker verifies the found files one at a time and queues each verdict with its
 * file's index until take_verdicts collects it. It follows the list's order, except that files
 * named through want_first go ahead. One mutex guards both directions of the queue, the wishes
 * going in and the verdicts coming out.
 */
#include "app/file_verifier.h"

#include "carve/formats.h"
#include "found/found_bytes.h"

namespace relvane::app {

Verdict verify_found_file(const ImageReader& image, const FoundFile& file, const StopFlag& stop) {
  const FoundFileBytes bytes(image, file);
  // The format is chosen by the file's name, not by its content.
  return verify_file(format_of_name(file.name), bytes, stop);
}

void FileVerifier::start(std::shared_ptr<const ImageReader> image, std::shared_ptr<const ScanResult> list,
                         VerifyOne verify) {
  stop();
  if (!image || !list || list->files.empty() || !verify) return;
  worker_ = Worker<Queue, bool>::start(
      std::make_shared<Queue>(), std::make_shared<StopFlag>(false),
      [image = std::move(image), list = std::move(list), verify = std::move(verify)](const StopFlag& stop,
                                                                                     Queue& queue) {
        const std::vector<FoundFile>& files = list->files;
        std::vector<bool> checked(files.size(), false);
        std::size_t next = 0;  // the first file in the list's order not yet checked
        std::vector<std::size_t> wanted;
        while (!stop.load()) {
          {
            std::lock_guard lock(queue.mutex);
            // A new wish list replaces what is left of the earlier one; an empty one leaves it in
            // place.
            if (!queue.wanted.empty()) wanted = std::move(queue.wanted), queue.wanted.clear();
          }
          // files.size() means that no file is chosen yet. With wishes 7 and 2 the order is 7, 2,
          // 0, 1, 3: the second loop skips what the first already took.
          std::size_t index = files.size();
          while (!wanted.empty() && index == files.size()) {
            const std::size_t w = wanted.front();
            wanted.erase(wanted.begin());
            if (w < files.size() && !checked[w]) index = w;
          }
          while (index == files.size() && next < files.size()) {
            if (!checked[next]) index = next;
            ++next;
          }
          if (index == files.size()) return true;  // every file has its verdict
          checked[index] = true;
          // Runs without the lock, so the window can hand in wishes or take verdicts meanwhile.
          Verdict verdict = verify(*image, files[index], stop);
          if (stop.load()) break;  // a verdict cut short says nothing
          std::lock_guard lock(queue.mutex);
          queue.done.emplace_back(index, std::move(verdict));
        }
        return false;
      });
}

void FileVerifier::stop() { worker_ = {}; }

void FileVerifier::want_first(std::vector<std::size_t> indices) {
  // Without a run there is no queue to put the wishes in, and they are dropped.
  if (!worker_.running()) return;
  std::lock_guard lock(worker_.progress()->mutex);
  worker_.progress()->wanted = std::move(indices);
}

std::vector<std::pair<std::size_t, Verdict>> FileVerifier::take_verdicts() {
  std::vector<std::pair<std::size_t, Verdict>> out;
  if (!worker_.progress()) return out;
  std::lock_guard lock(worker_.progress()->mutex);
  out.swap(worker_.progress()->done);
  return out;
}

}  // namespace relvane::app

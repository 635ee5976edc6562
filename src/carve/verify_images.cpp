#include "carve/verifiers.h"

namespace relvane::verify {

Verdict verify_gif(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_bmp(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_tiff(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_raf(const FileBytes&, const std::atomic<bool>&) { return {}; }

}  // namespace relvane::verify

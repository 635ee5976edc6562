#include "carve/verifiers.h"

namespace relvane::verify {

Verdict verify_jpeg(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_png(const FileBytes&, const std::atomic<bool>&) { return {}; }

}  // namespace relvane::verify

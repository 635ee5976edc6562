#include "carve/verifiers.h"

namespace relvane::verify {

Verdict verify_zip(const FileBytes&, const std::atomic<bool>&) { return {}; }

}  // namespace relvane::verify

#include "carve/verifiers.h"

namespace relvane::verify {

Verdict verify_pdf(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_7z(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_sqlite(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_ole(const FileBytes&, const std::atomic<bool>&) { return {}; }

}  // namespace relvane::verify

#include "carve/verifiers.h"

namespace relvane::verify {

Verdict verify_isobmff(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_riff(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_mp3(const FileBytes&, const std::atomic<bool>&) { return {}; }

Verdict verify_m2ts(const FileBytes&, const std::atomic<bool>&) { return {}; }

}  // namespace relvane::verify

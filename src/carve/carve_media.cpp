// Video, audio and ISO-media carvers. Their signatures are already in the
// engine's table so that a sector matching them is settled by its own row;
// until these walks are written they recognise nothing.
#include "carve/carvers.h"

namespace relvane::carve {

Outcome carve_isobmff(CarveWindow&) { return std::nullopt; }
Outcome carve_riff(CarveWindow&) { return std::nullopt; }
Outcome carve_mp3(CarveWindow&) { return std::nullopt; }
Outcome carve_m2ts(CarveWindow&) { return std::nullopt; }

}  // namespace relvane::carve

// Document, archive and database carvers. Their signatures are already in the
// engine's table so that a sector matching them is settled by its own row;
// until these walks are written they recognise nothing.
#include "carve/carvers.h"

namespace relvane::carve {

Outcome carve_pdf(CarveWindow&) { return std::nullopt; }
Outcome carve_7z(CarveWindow&) { return std::nullopt; }
Outcome carve_zip(CarveWindow&) { return std::nullopt; }
Outcome carve_sqlite(CarveWindow&) { return std::nullopt; }
Outcome carve_ole(CarveWindow&) { return std::nullopt; }

}  // namespace relvane::carve

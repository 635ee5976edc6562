// The found files as text for other programs: JSON (what `relvane-cli scan
// --json` writes) and the CSV the window exports before anything is saved,
// with the recovery report's columns.
#pragma once

#include <span>
#include <string>

#include "scan/scan_job.h"

namespace relvane {

// {"messages": [...], "stopped": b, "files": [...]} with the files in the
// scan's order; each file's "verified" holds its verdict text ("not checked"
// unless something verified it) and "taken" its date taken or null. With
// conditions (one per file), "condition" is those instead of the scan's.
std::string scan_json_text(const ScanResult& result, std::span<const Condition> conditions = {});

// The report's header and one row per file with its cells; "Recovered file"
// and "SHA-256" stay empty, since nothing is saved yet. With conditions (one
// per file), the "Condition" cells are those instead of the scan's.
std::string found_list_csv(const ScanResult& result, std::span<const Condition> conditions = {});

}  // namespace relvane

// "Export list…": the found files as the window shows them (the verifier's
// verdicts, the conditions they make, the date taken) written as CSV and JSON
// into a chosen folder before anything is saved, on a thread of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "util/result.h"

namespace relvane::app {

// The names the two files get in the chosen folder.
inline constexpr const char* kExportCsvName = "Relvane found files.csv";
inline constexpr const char* kExportJsonName = "Relvane found files.json";

// The found files with the verdicts the window holds, and the condition
// shown for each (same order).
struct ShownList {
  ScanResult list;
  std::vector<Condition> conditions;
};
ShownList shown_list(const AppState& state);

// Writes both files into folder (each through a temporary file beside it);
// the CSV's path, or the error as a sentence.
Result<std::filesystem::path> write_found_list(const ShownList& shown, const std::filesystem::path& folder);

// Starts writing the list into folder in the background (unless an export is
// under way); take_export() reports how it went once it has finished.
void start_list_export(AppState& state, const std::filesystem::path& folder);
void take_export(AppState& state);

}  // namespace relvane::app

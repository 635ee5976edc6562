#include "app/list_export.h"

#include <fmt/format.h>

#include "app/file_list.h"
#include "platform/file.h"
#include "rescue/found_list.h"

namespace relvane::app {

namespace fs = std::filesystem;

namespace {

Result<void> write_text(const fs::path& path, std::string_view text) {
  fs::path temp = path;
  temp += ".tmp";
  auto written = platform::replace_file(path, temp, text);
  if (!written)
    return Unexpected(fmt::format("Could not write {}: {}", platform::path_to_utf8(path), written.error().text()));
  return {};
}

}  // namespace

ShownList shown_list(const AppState& state) {
  ShownList shown;
  if (!state.scan_result) return shown;
  shown.list = *state.scan_result;
  shown.conditions.reserve(shown.list.files.size());
  for (std::size_t i = 0; i < shown.list.files.size(); ++i) {
    shown.list.files[i].verdict = verdict_of(state, i);
    shown.conditions.push_back(shown_condition(state, i));
  }
  return shown;
}

Result<fs::path> write_found_list(const ShownList& shown, const fs::path& folder) {
  const fs::path csv = folder / kExportCsvName;
  if (auto written = write_text(csv, found_list_csv(shown.list, shown.conditions)); !written)
    return Unexpected(written.error());
  if (auto written = write_text(folder / kExportJsonName, scan_json_text(shown.list, shown.conditions)); !written)
    return Unexpected(written.error());
  return csv;
}

void start_list_export(AppState& state, const fs::path& folder) {
  if (state.list_export.running() || !state.scan_result) return;
  state.export_message.reset();
  state.list_export = Worker<NoProgress, Result<fs::path>>::start(
      [shown = shown_list(state), folder](const StopFlag&, NoProgress&) { return write_found_list(shown, folder); });
}

void take_export(AppState& state) {
  if (!state.list_export.running() || !state.list_export.finished()) return;
  auto done = state.list_export.join();
  if (!done) {
    state.export_message = ExportMessage{false, done.error()};
  } else if (!*done) {
    state.export_message = ExportMessage{false, done->error()};
  } else {
    state.export_message = ExportMessage{
        true, fmt::format("The list of found files is in {} (and .json).", platform::path_to_utf8(**done))};
  }
}

}  // namespace relvane::app

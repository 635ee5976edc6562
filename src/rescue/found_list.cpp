#include "rescue/found_list.h"

#include <nlohmann/json.hpp>

#include "carve/taken.h"
#include "recover/recovery.h"
#include "util/text.h"

namespace relvane {

namespace {

Condition condition_of(const ScanResult& result, std::span<const Condition> conditions, std::size_t index) {
  return index < conditions.size() ? conditions[index] : condition(result.files[index]);
}

}  // namespace

std::string scan_json_text(const ScanResult& result, std::span<const Condition> conditions) {
  using Json = nlohmann::ordered_json;
  Json files = Json::array();
  for (std::size_t i = 0; i < result.files.size(); ++i) {
    const FoundFile& file = result.files[i];
    Json extents = Json::array();
    for (const Extent& extent : file.extents) extents.push_back({extent.offset, extent.length});
    files.push_back(Json{
        {"source", source_label(file.source)},
        {"folder", file.folder},
        {"name", file.name},
        {"size", file.size},
        {"modified", file.modified ? Json(utc_timestamp_text(*file.modified)) : Json(nullptr)},
        {"extents", std::move(extents)},
        {"condition", condition_label(condition_of(result, conditions, i))},
        {"notes", notes_text(file)},
        {"layout_damaged", file.layout_damaged},
        {"space_reused", file.space_reused},
        {"length_estimated", file.length_estimated},
        {"length_from_header", file.length_from_header},
        {"ends_early", file.ends_early},
        {"includes_unreadable", file.includes_unreadable},
        {"start_inferred", file.start_inferred},
        {"folder_damaged", file.folder_damaged},
        {"verified", verdict_text(file.verdict)},
        {"taken", file.taken ? Json(taken_text(*file.taken)) : Json(nullptr)},
    });
  }
  Json json{{"messages", result.messages}, {"stopped", result.stopped}, {"files", std::move(files)}};
  // Names come from the card: whatever is not valid UTF-8 is replaced, not fatal.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string found_list_csv(const ScanResult& result, std::span<const Condition> conditions) {
  // A byte order mark, so spreadsheet programs read it as UTF-8, as the report.
  std::string text = "\xEF\xBB\xBF";
  text += kReportHeader;
  text += '\n';
  for (std::size_t i = 0; i < result.files.size(); ++i) {
    text += ',';
    text += report_cells(result.files[i], condition_of(result, conditions, i), "");
    text += '\n';
  }
  return text;
}

}  // namespace relvane

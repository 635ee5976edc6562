// The report's cells and rows. Every text that came from the card goes through
// csv_text, so a name with commas, quotes or a leading "=" stays one inert cell.
#include <string>
#include <system_error>

#include "carve/taken.h"
#include "platform/file.h"
#include "recover/recovery.h"
#include "util/text.h"

namespace relvane {

namespace {

// Spreadsheet programs evaluate a cell that starts with one of these.
bool looks_like_formula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

std::string joined_with_backslashes(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// The saved path relative to the destination, as Windows writes it; the whole
// path when it does not lie below the destination.
std::string shown_path(const std::filesystem::path& destination, const std::filesystem::path& saved) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(destination, ec).lexically_normal();
  if (ec) base = destination.lexically_normal();
  std::filesystem::path full = std::filesystem::absolute(saved, ec).lexically_normal();
  if (ec) full = saved.lexically_normal();
  std::vector<std::string> parts;
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b) {
    if (b->empty()) continue;  // the trailing separator of "D/"
    if (f == full.end() || *f != *b) {
      std::string whole = platform::path_to_utf8(full);
      for (char& c : whole)
        if (c == '/') c = '\\';
      return whole;
    }
    ++f;
  }
  for (; f != full.end(); ++f) parts.push_back(platform::path_to_utf8(*f));
  return joined_with_backslashes(parts);
}

}  // namespace

std::string_view source_folder(FileSource source) {
  switch (source) {
    case FileSource::Existing:
      return "Existing files";
    case FileSource::Deleted:
      return "Deleted files";
    case FileSource::LostFolder:
      return "Lost folders";
    case FileSource::Carved:
      return "Carved files";
  }
  return "Carved files";
}

std::string csv_text(std::string_view text) {
  std::string out = "\"";
  if (looks_like_formula(text)) out += '\'';
  // The report declares UTF-8; a card's broken bytes must not make it invalid.
  for (char c : to_valid_utf8(text)) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string report_row(const FoundFile& file, const std::filesystem::path& destination,
                       const std::filesystem::path& saved_path, std::string_view sha256_hex) {
  std::string row;
  row += csv_text(shown_path(destination, saved_path));
  row += ',';
  row += std::to_string(file.size);
  row += ',';
  row += source_label(file.source);
  row += ',';
  row += condition_label(condition(file));
  row += ',';
  row += csv_text(notes_text(file));
  row += ',';
  row += csv_text(joined_with_backslashes(file.folder));
  row += ',';
  row += csv_text(file.name);
  row += ',';
  if (file.modified) row += utc_timestamp_text(*file.modified);
  row += ',';
  if (!file.extents.empty()) row += std::to_string(file.extents.front().offset);
  row += ',';
  row += sha256_hex;
  row += ',';
  row += csv_text(verdict_text(file.verdict));
  row += ',';
  if (file.taken) row += taken_text(*file.taken);
  return row;
}

std::string failure_row(const RecoveryFailure& failure) {
  return csv_text(failure.name) + ",,,NOT RECOVERED," + csv_text(failure.error) + ",,,,,,,";
}

}  // namespace relvane

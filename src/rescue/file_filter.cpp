#include "rescue/file_filter.h"

#include "util/text.h"

namespace relvane {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

FileFilters::FileFilters(std::uint8_t type, std::uint8_t source, bool hide_poor, std::string_view search)
    : type_(type), source_(source), hide_poor_(hide_poor), term_(ascii_lower(trim_white_space(search))) {}

bool FileFilters::passes(const FoundFile& file) const {
  if (type_ != kAnyType) {
    const TypeGroup wanted = type_ == 1 ? TypeGroup::Photo : type_ == 2 ? TypeGroup::Video : TypeGroup::Other;
    if (type_group(file) != wanted) return false;
  }
  if (source_ != kAnySource && static_cast<std::uint8_t>(file.source) != source_) return false;
  if (hide_poor_ && condition(file) == Condition::Poor) return false;
  if (term_.empty()) return true;
  if (ascii_lower(file.name).find(term_) != std::string::npos) return true;
  return ascii_lower(folder_text(file)).find(term_) != std::string::npos;
}

std::string folder_text(const FoundFile& file) {
  std::string text;
  for (const std::string& part : file.folder) {
    if (!text.empty()) text += '\\';
    text += part;
  }
  return text;
}

}  // namespace relvane

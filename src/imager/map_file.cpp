// The map file in GNU ddrescue's mapfile format: comment lines start with
// '#', the first other line is the status line, every further line is
// "pos size status". The reader accepts what ddrescue writes ('/' included),
// a leading byte-order mark and any of LF, CR LF or CR as line ends, and
// never returns a partial map.
#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "imager/excerpt.h"
#include "imager/rescue_map.h"
#include "platform/file.h"
#include "util/text.h"

namespace relvane {

namespace {

// Each call to white_space_at gives the byte length of the white space at that place, or 0 for
// none, so a wide character is stepped over whole. The fields are views into line and live no
// longer than its text. Empty fields are not returned: leading, doubled or trailing white space
// adds nothing.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t n;
    while (pos < line.size() && (n = white_space_at(line, pos)) > 0) pos += n;
    const std::size_t start = pos;
    while (pos < line.size() && white_space_at(line, pos) == 0) ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}

// "0x" or "0X" then hexadecimal, otherwise decimal; an optional '+' before
// the digits; no octal, no sign other than '+', no trailing characters.
std::optional<std::uint64_t> parse_number(std::string_view field) {
  // The radix prefix is looked for before the plus sign, so "0x+1F" gives 31 while "+0x1F" stops
  // at the x and is refused.
  unsigned radix = 10;
  if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
    radix = 16;
    field.remove_prefix(2);
  }
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= radix) return std::nullopt;
    // Tests for overflow before multiplying. In decimal, with value at 1844674407370955161, a
    // further 5 just reaches the 64-bit maximum and passes, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / radix) return std::nullopt;
    value = value * radix + digit;
  }
  return value;
}

// Both '*' and '/' become FailedOnce, so a '/' that was read comes back as '*' when the map is
// written. An unknown character yields nothing, which makes the caller refuse the whole map.
std::optional<BlockStatus> parse_status(char c) {
  switch (c) {
    case '?': return BlockStatus::NotRead;
    case '*':
    case '/': return BlockStatus::FailedOnce;
    case '-': return BlockStatus::Unreadable;
    case '+': return BlockStatus::Rescued;
    default: return std::nullopt;
  }
}

}  // namespace

// Walks the text line by line and gives up at the first bad one; the regions gathered so far are
// then dropped with the local vector.
Result<RescueMap> parse_map_text(std::string_view text) {
  // Notepad starts UTF-8 text with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<MapEntry> entries;
  // Where the next region has to start. Beginning at 0 forces the first region to start at 0 as
  // well.
  std::uint64_t running_end = 0;
  bool status_line_seen = false;
  std::size_t line_start = 0;
  // A text that ends in a line break leads to one last empty line at text.size(), which is skipped
  // below. Without a final break, line_start becomes text.size() + 1 and the loop ends.
  while (line_start <= text.size()) {
    std::size_t line_end = text.find_first_of("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (line_end + 1 < text.size() && text[line_end] == '\r' && text[line_end + 1] == '\n') ++line_start;

    line = trim_white_space(line);
    if (line.empty() || line[0] == '#') continue;
    // The status line only has to be present. Its position, status and pass are not parsed and do
    // not reach the map.
    if (!status_line_seen) {
      status_line_seen = true;
      continue;
    }

    const auto fields = split_fields(line);
    // Fields after the third are ignored. Since split_fields returns no empty field, fields[2] has
    // a first character, and that character alone decides the status.
    if (fields.size() < 3) return Unexpected(fmt::format("bad map line: {}", excerpt(line)));
    const auto pos = parse_number(fields[0]);
    if (!pos) return Unexpected(fmt::format("bad number in map file: {}", excerpt(fields[0])));
    const auto size = parse_number(fields[1]);
    if (!size) return Unexpected(fmt::format("bad number in map file: {}", excerpt(fields[1])));
    const auto status = parse_status(fields[2][0]);
    if (!status) return Unexpected(fmt::format("bad status in map line: {}", excerpt(line)));
    // Refuses gaps and overlaps alike, and a region of size 0 must also sit at the running end.
    // RescueMap::from_entries counts on this, as it merely asserts it.
    if (*pos != running_end) return Unexpected(std::string("map file regions are not contiguous"));
    if (*size > std::numeric_limits<std::uint64_t>::max() - *pos)
      return Unexpected(std::string("map file region overflows"));

    // Empty regions are dropped and equal neighbours joined: 0 to 0x200 as '*' followed by 0x200
    // to 0x400 as '/' becomes one FailedOnce entry of 0x400 bytes.
    if (*size > 0) {
      if (!entries.empty() && entries.back().status == *status) entries.back().size += *size;
      else entries.push_back(MapEntry{*pos, *size, *status});
    }
    running_end = *pos + *size;
  }
  if (!status_line_seen) return Unexpected(std::string("map file has no status line"));
  return RescueMap::from_entries(entries);
}

namespace {

// Pads to eight digits but does not cut longer values, so 0x1000 is written as 0x00001000 and
// positions past 4 GiB simply take more. The prefix makes parse_number read it back as
// hexadecimal.
void append_hex(std::string& out, std::uint64_t value) { fmt::format_to(std::back_inserter(out), "0x{:08X}", value); }

}  // namespace

// Failures to read or decode the file name its path; errors from parse_map_text are passed on as
// they are, without it.
Result<RescueMap> read_map_file(const std::filesystem::path& path) {
  auto cannot_read = [&](std::string_view why) {
    return Unexpected(fmt::format("cannot read map file {}: {}", platform::path_to_utf8(path), why));
  };
  auto bytes = platform::read_regular_file(path, kMaxMapFileBytes);
  if (!bytes) return cannot_read(bytes.error());
  if (!is_valid_utf8(*bytes)) return cannot_read("the text is not valid UTF-8");
  return parse_map_text(*bytes);
}

std::string map_file_text(const RescueMap& map, std::uint64_t current_pos, char current_status,
                          std::uint32_t current_pass) {
  std::string out;
  // Only an estimate: an entry line takes 26 bytes while both numbers fit in eight digits, and the
  // string grows if more is needed.
  out.reserve(128 + map.entry_count() * 32);
  out += "# Mapfile. Created by Relvane (Talvik). GNU ddrescue mapfile format.\n";
  out += "# current_pos  current_status  current_pass\n";
  // The status line is written even for a map with no entries, because parse_map_text refuses a
  // text without one.
  append_hex(out, current_pos);
  fmt::format_to(std::back_inserter(out), "     {}               {}\n", current_status, current_pass);
  out += "#      pos        size  status\n";
  for (const MapEntry& e : map.entries()) {
    append_hex(out, e.pos);
    out += "  ";
    append_hex(out, e.size);
    out += "  ";
    out += status_char(e.status);
    out += '\n';
  }
  return out;
}

platform::OsStatus write_map_file(const RescueMap& map, const std::filesystem::path& path, std::uint64_t current_pos,
                                  char current_status, std::uint32_t current_pass) {
  const std::string text = map_file_text(map, current_pos, current_status, current_pass);
  // Puts the temporary file in the same folder: "card.map" gives "card.map.tmp". The whole text is
  // built before any file is touched.
  std::filesystem::path temp_path = path;
  temp_path.replace_extension("map.tmp");
  return platform::replace_file(path, temp_path, text);
}

}  // namespace relvane

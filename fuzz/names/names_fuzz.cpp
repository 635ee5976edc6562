// libFuzzer target for the names a card hands to the recovery: the first
// byte picks the room a name may take, the second the claim number k, the
// rest is the name. Whatever the bytes, a sanitised name is one safe,
// non-empty name; every candidate fits its room on a character boundary;
// and a report cell reads back as the text it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recover/names.h"
#include "recover/recovery.h"
#include "util/text.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_sanitised(std::string_view raw, const std::string& n) {
  require(!n.empty());
  require(relvane::is_valid_utf8(n));
  require(n != "." && n != "..");
  require(n.back() != '.' && n.back() != ' ' && n.front() != ' ');
  require(n.find_first_of("<>:\"/\\|?*") == std::string::npos);
  for (unsigned char c : n) require(c >= 0x20 && c != 0x7F);
  require(relvane::text_length(n, relvane::TextUnit::Utf16) <= 2 * 180);
  require(relvane::sanitise_name(n) == n);
  (void)raw;
}

void check_candidate(const std::string& n, int k, std::size_t max, relvane::TextUnit unit) {
  const std::string name = relvane::candidate_name(n, k, max, unit);
  require(!name.empty());
  require(relvane::is_valid_utf8(name));
  require(relvane::text_length(name, unit) <= max);
  require(name != "." && name != "..");
  require(name.find_first_of("/\\") == std::string::npos);
  require(name.front() != ' ');
}

// The cell without its quotes and with doubled quotes made single again.
void check_cell(std::string_view text) {
  const std::string cell = relvane::csv_text(text);
  require(cell.size() >= 2 && cell.front() == '"' && cell.back() == '"');
  std::string inner;
  for (std::size_t i = 1; i + 1 < cell.size(); ++i) {
    if (cell[i] == '"') {
      require(i + 2 < cell.size() && cell[i + 1] == '"');
      ++i;
    }
    inner += cell[i];
  }
  const std::string valid = relvane::to_valid_utf8(text);
  require(inner == valid || inner == "'" + valid);
  require(relvane::is_valid_utf8(cell));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = 16 + data[0] % 240;
  const int k = data[1] == 0xFF ? relvane::kMostCandidates : 1 + data[1] % 16;
  const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string n = relvane::sanitise_name(raw);
  check_sanitised(raw, n);
  for (relvane::TextUnit unit : {relvane::TextUnit::Utf8Byte, relvane::TextUnit::Utf16}) {
    check_candidate(n, 1, max, unit);
    check_candidate(n, k, max, unit);
  }
  check_cell(raw);
  return 0;
}

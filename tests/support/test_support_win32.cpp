// The Windows build of the tests runs under Wine on the Linux build machine
// and has no shell: fixtures that Linux tools make (mkfs.fat, mtools,
// ImageMagick, ...) are tested by the Linux build, and the tests that need
// them skip here with the reason.
#include <windows.h>

#include "platform/os_error.h"
#include "platform/sha256.h"
#include "support/test_support.h"
#include "util/text.h"

namespace relvane::test {

namespace {
constexpr const char* kNoShell = "the Windows test build runs no shell commands";
}

CommandResult run_shell(const std::string&) { return {-1, "", kNoShell}; }

CommandResult run_cli(const std::vector<std::string>&) { return {-1, "", kNoShell}; }

bool have_program(const std::string&) { return false; }

std::string missing_program(const std::string& name) {
  return name + " is a Linux tool: the Windows test build makes no fixtures with it (the Linux build runs this test)";
}

std::string sha256_of_file(const std::filesystem::path& path) {
  const std::vector<std::byte> bytes = read_bytes(path);
  platform::Sha256 hasher;
  hasher.update(bytes);
  return hex_lower(hasher.finish());
}

// Windows refuses to open a folder as a file with "access denied".
std::string folder_in_the_way_error() { return platform::os_error(ERROR_ACCESS_DENIED).text(); }

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool running_as_root() { return false; }

bool make_fifo(const std::filesystem::path&) { return false; }

namespace {

// Whether the Windows zone in effect keeps the rule: the rules the tests use,
// by their offset from UTC and their summer-time months.
bool zone_follows(const std::string& posix_rule) {
  TIME_ZONE_INFORMATION zone{};
  if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return false;
  if (posix_rule == "UTC0") return zone.Bias == 0 && zone.StandardDate.wMonth == 0;
  if (posix_rule == "CET-1CEST,M3.5.0,M10.5.0/3")
    return zone.Bias == -60 && zone.DaylightBias == -60 && zone.DaylightDate.wMonth == 3 &&
           zone.StandardDate.wMonth == 10;
  return false;
}

}  // namespace

TimeZoneForTest::TimeZoneForTest(const std::string& posix_rule) {
  if (!zone_follows(posix_rule)) skip_reason_ = "the Windows time zone is not " + posix_rule;
}

TimeZoneForTest::~TimeZoneForTest() = default;

}  // namespace relvane::test

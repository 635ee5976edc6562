// The Windows build of the tests runs under Wine on the Linux build machine.
// Wine starts Linux programs too, so the fixtures that Linux tools make
// (mkfs.fat, mtools, ImageMagick, ...) are made here as in the Linux build,
// through /bin/sh, with Windows paths turned into the Linux paths they stand
// for. On Windows itself there is no shell and those tests skip.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/sha256.h"
#include "support/test_support.h"
#include "util/text.h"

namespace relvane::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoShell = "the Windows test build runs shell commands only under Wine";

using ToUnix = char*(CDECL*)(const wchar_t*);
using ToDos = wchar_t*(CDECL*)(const char*);

template <typename F>
F wine_function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel32, name))) : nullptr;
}

// Wine's name for a Windows path on the Linux side; empty when it has none.
// Wine converts a path whose last part does not exist yet, so the parts that
// do not exist are added back one by one.
std::string unix_name(const std::wstring& path) {
  static const ToUnix convert = wine_function<ToUnix>("wine_get_unix_file_name");
  if (!convert) return {};
  std::wstring head = path;
  std::string tail;
  for (;;) {
    if (char* name = convert(head.c_str())) {
      std::string result = name;
      HeapFree(GetProcessHeap(), 0, name);
      return result + tail;
    }
    const std::size_t cut = head.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut < 3) return {};
    tail = "/" + platform::path_to_utf8(fs::path(head.substr(cut + 1))) + tail;
    head.resize(cut);
  }
}

// The Windows name of a Linux path; empty when Wine has none.
std::wstring dos_name(const char* unix_path) {
  static const ToDos convert = wine_function<ToDos>("wine_get_dos_file_name");
  if (!convert) return {};
  wchar_t* name = convert(unix_path);
  if (!name) return {};
  std::wstring result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

bool is_drive_path(const std::string& word) {
  return word.size() >= 3 && std::isalpha(static_cast<unsigned char>(word[0])) && word[1] == ':' &&
         (word[2] == '\\' || word[2] == '/');
}

}  // namespace

std::string shell_path(const std::string& word) {
  // A Linux path built in (the source folder), extended with Windows separators.
  if (word.starts_with('/')) {
    std::string unix = word;
    std::replace(unix.begin(), unix.end(), '\\', '/');
    return unix;
  }
  if (!is_drive_path(word)) return word;
  const std::string name = unix_name(platform::path_from_utf8(word).wstring());
  return name.empty() ? word : name;
}

// Wine runs a Linux program without a process handle to wait on, so the
// command's statuses and outputs come back through files: the wrapper writes
// the exit status last, under its final name only once it is complete.
CommandResult run_shell(const std::string& command) {
  const std::wstring shell = under_wine() ? dos_name("/bin/sh") : std::wstring();
  if (shell.empty()) return {-1, "", kNoShell};
  TempDir scratch;
  const std::string unix_scratch = shell_path(platform::path_to_utf8(scratch.path()));
  const auto in_scratch = [&](const char* name) { return shell_quote(unix_scratch + "/" + name); };
  write_text(scratch / "command.sh", command + "\n");
  // Wine starts the shell in the test's current folder.
  write_text(scratch / "wrapper.sh", "/bin/sh " + in_scratch("command.sh") + " >" + in_scratch("out") + " 2>" +
                                         in_scratch("err") + " </dev/null\necho $? >" + in_scratch("status.part") +
                                         " && mv " + in_scratch("status.part") + " " + in_scratch("status") + "\n");
  std::wstring line = L"\"" + shell + L"\" \"" + platform::path_from_utf8(unix_scratch + "/wrapper.sh").wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return {-1, "", "cannot start /bin/sh: " + platform::os_error(GetLastError()).text()};
  if (process.hProcess) CloseHandle(process.hProcess);
  if (process.hThread) CloseHandle(process.hThread);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(15);
  std::error_code ec;
  while (!fs::exists(scratch / "status", ec)) {
    if (std::chrono::steady_clock::now() > give_up) return {-1, "", "the shell command did not end in 15 minutes"};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CommandResult result;
  result.exit_status = std::atoi(read_text(scratch / "status").c_str());
  result.output = read_text(scratch / "out");
  result.errors = read_text(scratch / "err");
  return result;
}

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// A console program's text output ends its lines in CR LF on Windows.
std::string without_carriage_returns(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

HANDLE inheritable_file(const fs::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// relvane-cli.exe with no input, its outputs in files, lines ended as on Linux.
CommandResult run_cli(const std::vector<std::string>& args) {
  TempDir scratch;
  std::wstring line = quote_argument(cli_path().wstring());
  for (const auto& a : args) line += L" " + quote_argument(platform::path_from_utf8(a).native());
  HANDLE in = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable_file(scratch / "out", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable_file(scratch / "err", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(cli_path().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  const DWORD start_error = GetLastError();
  for (HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!started) return {-1, "", "cannot start relvane-cli.exe: " + platform::os_error(start_error).text()};
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return {static_cast<int>(code), without_carriage_returns(read_text(scratch / "out")),
          without_carriage_returns(read_text(scratch / "err"))};
}

bool have_program(const std::string& name) {
  return run_shell("command -v " + shell_quote(name) + " >/dev/null 2>&1").exit_status == 0;
}

std::string missing_program(const std::string& name) {
  if (!under_wine()) return name + " is a Linux tool: the Windows test build makes fixtures with it only under Wine";
  return have_program(name) ? std::string() : name + " is not installed";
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

// Under Wine, the shell's commands (losetup, mount) run as the Linux user.
bool running_as_root() { return run_shell("test \"$(id -u)\" = 0").exit_status == 0; }

bool have_fuse() { return run_shell("test -e /dev/fuse").exit_status == 0; }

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

// The desktop on Windows: the shell's own folder and file choosers
// (IFileOpenDialog), the apps' light or dark setting from the registry, the
// fonts of the Windows font folder, and the program's own folder and
// arguments as UTF-16 gives them.
// clang-format off
#include <windows.h>
#include <shobjidl.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/desktop.h"
#include "app/look.h"
#include "platform/file.h"
#include "platform/os_error.h"

namespace relvane::app {

namespace {

namespace fs = std::filesystem;

std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string chooser_error(HRESULT hr) {
  const int code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<int>(hr);
  return fmt::format("Relvane could not show a file chooser: {}", platform::os_error(code).text());
}

// COM on the calling thread for as long as a chooser is shown.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  // A thread already in another apartment can still show the dialog.
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  T* operator->() const { return p_; }
  T** out() { return &p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Shows an open dialog; `setup` sets its options and filters.
template <typename Setup>
Result<std::optional<fs::path>> show_open_dialog(const std::string& title, Setup setup) {
  ComScope com;
  if (!com.usable()) return Unexpected(chooser_error(com.result()));
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(dialog.out()));
  if (FAILED(hr)) return Unexpected(chooser_error(hr));
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  hr = setup(*dialog.get(), options | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
  if (FAILED(hr)) return Unexpected(chooser_error(hr));
  const std::wstring wide_title = to_wide(title);
  dialog->SetTitle(wide_title.c_str());
  // Modal to the window that is active on this thread: the program's own.
  hr = dialog->Show(GetActiveWindow());
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<fs::path>();
  if (FAILED(hr)) return Unexpected(chooser_error(hr));
  ComPtr<IShellItem> item;
  hr = dialog->GetResult(item.out());
  if (FAILED(hr)) return Unexpected(chooser_error(hr));
  wchar_t* name = nullptr;
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
  if (FAILED(hr) || name == nullptr) return Unexpected(chooser_error(hr));
  fs::path chosen(name);
  CoTaskMemFree(name);
  return std::optional<fs::path>(std::move(chosen));
}

}  // namespace

Result<std::optional<fs::path>> desktop_pick_folder(const std::string& title) {
  return show_open_dialog(title, [](IFileOpenDialog& dialog, FILEOPENDIALOGOPTIONS options) {
    return dialog.SetOptions(options | FOS_PICKFOLDERS);
  });
}

Result<std::optional<fs::path>> desktop_pick_file(const std::string& title, const FileFilter& filter) {
  std::wstring patterns;
  for (const auto& ext : filter.extensions) {
    if (!patterns.empty()) patterns += L';';
    patterns += L"*." + to_wide(ext);
  }
  const std::wstring name = to_wide(filter.name);
  return show_open_dialog(title, [&](IFileOpenDialog& dialog, FILEOPENDIALOGOPTIONS options) {
    HRESULT hr = dialog.SetOptions(options | FOS_FILEMUSTEXIST);
    if (FAILED(hr) || patterns.empty()) return hr;
    const COMDLG_FILTERSPEC spec{name.c_str(), patterns.c_str()};
    return dialog.SetFileTypes(1, &spec);
  });
}

bool desktop_can_open() { return true; }
bool desktop_can_elevate() { return true; }

std::vector<std::pair<std::string, std::filesystem::path>> desktop_places() {
  std::vector<std::pair<std::string, std::filesystem::path>> places;
  if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home != nullptr && *home != L'\0')
    places.emplace_back("Home", std::filesystem::path(home));
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) == 0) continue;
    const char letter = static_cast<char>('A' + i);
    places.emplace_back(fmt::format("{}:", letter), std::filesystem::path(fmt::format("{}:\\", letter)));
  }
  return places;
}

std::optional<bool> desktop_prefers_dark() {
  DWORD light = 1;
  DWORD size = sizeof light;
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return light == 0;
}

namespace {

// The first of the faces that the registry lists with a file that exists: the
// fonts Windows knows but keeps outside its Fonts folder (Wine lists the
// host's fonts there, with their paths).
std::string registered_font(const fs::path& fonts, std::initializer_list<const wchar_t*> faces) {
  for (const wchar_t* face : faces) {
    wchar_t value[MAX_PATH];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", face,
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
      continue;
    fs::path file(value);
    if (file.is_relative()) file = fonts / file;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return platform::path_to_utf8(file);
  }
  return {};
}

}  // namespace

FontFiles system_font_files() {
  // The folder "Fonts" of the Windows folder that WINDIR names.
  const wchar_t* windir = _wgetenv(L"WINDIR");
  const fs::path windows = windir != nullptr && *windir != L'\0' ? fs::path(windir) : fs::path(L"C:\\Windows");
  const fs::path fonts = windows / L"Fonts";
  FontFiles files = font_files_in_folder(fonts);
  if (files.ui.empty()) {
    files.ui = registered_font(fonts, {L"Segoe UI (TrueType)", L"Tahoma (TrueType)", L"DejaVu Sans (TrueType)"});
    files.ui_semibold = registered_font(fonts, {L"Segoe UI Semibold (TrueType)", L"Segoe UI Bold (TrueType)",
                                                L"Tahoma Bold (TrueType)", L"DejaVu Sans Bold (TrueType)"});
    files.ui_bold = registered_font(fonts, {L"Segoe UI Bold (TrueType)", L"Segoe UI Semibold (TrueType)",
                                            L"Tahoma Bold (TrueType)", L"DejaVu Sans Bold (TrueType)"});
  }
  if (files.ui_mono.empty())
    files.ui_mono = registered_font(fonts, {L"Consolas (TrueType)", L"Courier New (TrueType)",
                                            L"DejaVu Sans Mono (TrueType)"});
  return files;
}

fs::path desktop_program_folder() {
  std::wstring self(32768, L'\0');
  const DWORD len = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (len == 0 || len >= self.size()) return {};
  self.resize(len);
  return fs::path(self).parent_path();
}

void desktop_start() {
  // For the whole life of the window's thread; shell extensions that
  // ShellExecuteW may start are COM objects. Ends with the process.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
}

void desktop_show_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  const std::wstring wide = to_wide(text);
  MessageBoxW(nullptr, wide.c_str(), L"Relvane", MB_OK | MB_ICONERROR);
}

std::vector<std::string> desktop_arguments(int argc, char** argv) {
  // main's argv is in the ANSI code page; the UTF-16 command line holds
  // every path as it is.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(platform::path_to_utf8(fs::path(wide[i])));
  LocalFree(wide);
  return args;
}

}  // namespace relvane::app

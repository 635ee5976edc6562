// The desktop on Linux: the choosers are GTK's own, shown by zenity (or
// KDE's, by kdialog), and the colour scheme is GNOME's setting as gsettings
// reports it. Helpers are started directly with their arguments, never
// through a shell, and their answer is read from a pipe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/desktop.h"
#include "app/look.h"

#include <fontconfig/fontconfig.h>

extern char** environ;

namespace relvane::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoChooserMessage =
    "Relvane could not show a file chooser. Install zenity (GNOME) or kdialog (KDE) and try again.";

struct Finished {
  int exit_status = -1;  // -1: did not start or ended by a signal
  std::string output;
};

// Runs the program with the arguments and collects its standard output.
Finished run(const std::vector<std::string>& args) {
  Finished result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::string first_line(const std::string& text) {
  const std::size_t end = text.find('\n');
  return text.substr(0, end);
}

// A chooser's answer: a path on success, nothing when cancelled.
Result<std::optional<fs::path>> chooser_answer(const Finished& done) {
  if (done.exit_status < 0) return Unexpected(std::string(kNoChooserMessage));
  const std::string line = first_line(done.output);
  if (done.exit_status != 0 || line.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(line));
}

std::string start_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) + "/" : std::string("/");
}

// The fontconfig match for a pattern such as "sans-serif:weight=200", if it
// names a file.
std::string match_font(const char* pattern_text) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (pattern == nullptr) return {};
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string file;
  FcChar8* name = nullptr;
  if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &name) == FcResultMatch && name != nullptr) {
    file = reinterpret_cast<const char*>(name);
  }
  // ImGui reads TrueType and OpenType outlines only.
  if (!(file.ends_with(".ttf") || file.ends_with(".otf") || file.ends_with(".TTF") || file.ends_with(".OTF")))
    file.clear();
  if (match != nullptr) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return file;
}

}  // namespace

Result<std::optional<fs::path>> desktop_pick_folder(const std::string& title) {
  if (on_path("zenity")) {
    return chooser_answer(
        run({"zenity", "--file-selection", "--directory", "--title=" + title, "--filename=" + start_folder()}));
  }
  if (on_path("kdialog")) {
    return chooser_answer(run({"kdialog", "--title", title, "--getexistingdirectory", start_folder()}));
  }
  return Unexpected(std::string(kNoChooserMessage));
}

Result<std::optional<fs::path>> desktop_pick_file(const std::string& title, const FileFilter& filter) {
  std::string patterns;
  for (const auto& ext : filter.extensions) {
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    patterns += (patterns.empty() ? "" : " ") + ("*." + ext) + " *." + upper;
  }
  if (on_path("zenity")) {
    return chooser_answer(run({"zenity", "--file-selection", "--title=" + title,
                               "--file-filter=" + filter.name + " | " + patterns, "--filename=" + start_folder()}));
  }
  if (on_path("kdialog")) {
    return chooser_answer(
        run({"kdialog", "--title", title, "--getopenfilename", start_folder(), patterns + "|" + filter.name}));
  }
  return Unexpected(std::string(kNoChooserMessage));
}

bool desktop_can_open() { return on_path("xdg-open"); }
bool desktop_can_elevate() { return on_path("pkexec"); }

std::vector<std::pair<std::string, fs::path>> desktop_places() {
  std::vector<std::pair<std::string, fs::path>> places;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') places.emplace_back("Home", home);
  places.emplace_back("Computer", "/");
  // Mounted media: /media/USER/*, /run/media/USER/*, /mnt/*.
  std::vector<fs::path> roots{"/mnt"};
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') {
    roots.emplace_back(fs::path("/media") / user);
    roots.emplace_back(fs::path("/run/media") / user);
  }
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind)) places.emplace_back(it->path().filename().string(), it->path());
    }
  }
  return places;
}

std::optional<bool> desktop_prefers_dark() {
  if (const char* gtk_theme = std::getenv("GTK_THEME")) {
    if (std::string_view(gtk_theme).ends_with(":dark")) return true;
  }
  if (!on_path("gsettings")) return std::nullopt;
  const Finished scheme = run({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"});
  if (scheme.exit_status == 0) {
    if (scheme.output.find("prefer-dark") != std::string::npos) return true;
    if (scheme.output.find("prefer-light") != std::string::npos) return false;
  }
  const Finished theme = run({"gsettings", "get", "org.gnome.desktop.interface", "gtk-theme"});
  if (theme.exit_status == 0 && !first_line(theme.output).empty()) {
    std::string name = theme.output;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("dark") != std::string::npos;
  }
  return std::nullopt;
}

fs::path desktop_program_folder() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

void desktop_start() {}

void desktop_show_error(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::vector<std::string> desktop_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

FontFiles system_font_files() {
  if (!FcInit()) return {};
  FontFiles files;
  files.ui = match_font("sans-serif:weight=80");
  files.ui_semibold = match_font("sans-serif:weight=180");
  files.ui_bold = match_font("sans-serif:weight=200");
  files.ui_mono = match_font("monospace:weight=80");
  // The fonts are read once, at start-up; fontconfig's caches can go.
  FcFini();
  return files;
}

}  // namespace relvane::app

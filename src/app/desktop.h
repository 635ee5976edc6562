// What the window asks of the desktop it runs on: its own folder and file
// choosers (never a home-made dialog), whether it prefers a dark theme, and
// where the program and its arguments are.
// Each platform has its own file; the window reaches these through the
// services of the application state, so tests replace them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace relvane::app {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, lower case
};

// Nothing when the user cancels; an error when no chooser could be shown.
Result<std::optional<std::filesystem::path>> desktop_pick_folder(const std::string& title);
Result<std::optional<std::filesystem::path>> desktop_pick_file(const std::string& title, const FileFilter& filter);

// Places the window's own chooser offers: home first, then the drives or
// mounted media, each with a short name.
std::vector<std::pair<std::string, std::filesystem::path>> desktop_places();

// Whether the desktop has a program that opens folders and files with their
// default program (Linux: xdg-open), and one that asks for administrator
// rights (Linux: pkexec). Windows has both.
bool desktop_can_open();
bool desktop_can_elevate();
inline constexpr const char* kNoOpenerMessage =
    "Relvane found no program on this computer to open {} with. Open it from your file manager.";
inline constexpr const char* kNoElevationMessage =
    "Relvane cannot ask for administrator rights on this computer: pkexec is not installed. Install pkexec, or "
    "start Relvane as an administrator (for example with sudo).";

// The desktop's colour scheme; nothing when it does not say.
std::optional<bool> desktop_prefers_dark();

// The folder of the running program (empty when the system does not say).
std::filesystem::path desktop_program_folder();

// Prepares the calling thread, the window's, for the desktop's services
// (Windows: COM, which the shell's choosers and "open" verbs use). Called
// once, first.
void desktop_start();

// A message about a failed start: on standard error, and on Windows (where a
// window program has no console) in a message box.
void desktop_show_error(const std::string& text);

// The command line as UTF-8 text, the program's own path first.
std::vector<std::string> desktop_arguments(int argc, char** argv);

}  // namespace relvane::app

// Choosing a folder or a file. The desktop's own chooser is asked first,
// on a thread of its own so that the window keeps drawing while it is
// open; where the desktop has none, the window shows its own: a path field
// that completes with Tab, the folders (and files) of the folder in view,
// and the places to start from (home, drives, the folders chosen before).
// While either is open the pages ignore input, so a second click cannot
// open a second chooser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "util/result.h"
#include "util/worker.h"

namespace relvane::app {

struct AppState;

// What the chosen path is for.
enum class ChooserFor : std::uint8_t { ImageFolder, RecoverFolder, ImageOrSession, ExportFolder };

struct ChooserEntry {
  std::string name;
  std::filesystem::path path;
  bool folder = false;
  friend bool operator==(const ChooserEntry&, const ChooserEntry&) = default;
};

// The subfolders of `folder` and, when a filter is given, its files with
// one of the filter's extensions; folders first, each group by name. Hidden
// entries (a leading dot) are left out. Empty when it cannot be read.
std::vector<ChooserEntry> list_folder(const std::filesystem::path& folder, const std::optional<FileFilter>& files);

// Tab in the path field: the typed path extended as far as the entries of
// its folder that start with its last part agree, with a separator after a
// single folder. Unchanged when nothing matches.
std::string complete_path(const std::string& typed, const std::optional<FileFilter>& files);

// The window's own chooser.
struct OwnChooser {
  ChooserFor purpose = ChooserFor::ImageFolder;
  std::string title;
  std::optional<FileFilter> files;  // set when a file is chosen, not a folder
  std::string path_text;            // the path field
  std::filesystem::path listed;     // the folder whose entries are shown
  std::vector<ChooserEntry> entries;
  Worker<NoProgress, std::vector<ChooserEntry>> listing;
  std::string problem;
  bool focus_path = true;  // the path field takes the keyboard at the next frame
  bool cursor_to_end = false;  // and its cursor goes after the text, nothing selected
  bool complete_now = false;   // Tab was pressed in the path field
};

struct Choosers {
  // The desktop's chooser, open on its own thread.
  std::optional<ChooserFor> waiting_for;
  Worker<NoProgress, Result<std::optional<std::filesystem::path>>> desktop;
  std::optional<OwnChooser> own;
  // Folders chosen in this run, the latest first.
  std::vector<std::filesystem::path> recent;

  bool open() const { return waiting_for.has_value() || own.has_value(); }
};

// Opens the chooser for `purpose` unless one is open already.
void ask_chooser(AppState& state, ChooserFor purpose);
// Once per frame: takes the desktop chooser's answer over, or opens the
// window's own chooser when the desktop has none.
void take_over_chooser(AppState& state);
// Draws the window's own chooser, when open.
void draw_own_chooser(AppState& state);
// What a chosen (or typed, or dropped) path does.
void use_chosen_path(AppState& state, ChooserFor purpose, const std::filesystem::path& path);

}  // namespace relvane::app

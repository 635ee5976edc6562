// Names and folders of saved files. Names from a card are sanitised one by
// one, then fitted to what the destination's file system allows: a name may
// take at most so many bytes (Linux) or UTF-16 units (Windows), and a whole
// path at most so many. Cuts fall on character boundaries and keep a short
// extension; claiming a name adds " (k)" until the name is free.
//
// FolderClaims gives every folder of the card one saved folder for the whole
// run, claimed like a file name, so that two card folders whose names
// sanitise alike, or a folder and a file of the same name, never collide.
// Deep trees are shortened so that every saved path fits: lower folders get
// shorter names, and below the deepest folder that fits, files are saved in
// that folder (the report keeps the original folder of each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "found/found_file.h"
#include "util/result.h"
#include "util/text.h"

namespace relvane {

struct PathLimits {
  std::size_t name = 255;   // longest name, in units
  std::size_t path = 4095;  // longest path handed to the system, in units
  TextUnit unit = TextUnit::Utf8Byte;
};

// Linux: 255 bytes per name and 4,095 per path (PATH_MAX with its NUL).
inline constexpr PathLimits kLinuxPathLimits{255, 4095, TextUnit::Utf8Byte};
// Windows through \\?\ paths: 255 UTF-16 units per name, 32,767 per path.
inline constexpr PathLimits kWindowsPathLimits{255, 32'766, TextUnit::Utf16};

// The limits of the platform the program runs on.
PathLimits platform_path_limits();

// The k-th name to try (k >= 1) for the sanitised name n: n itself, then
// "{stem} ({k}){ext}" with the suffix before the last dot unless that dot
// starts the name. Cut to at most max units on a character boundary; the
// extension is kept when it is short enough, and a name left without one
// never ends in a dot or a space.
std::string candidate_name(std::string_view n, int k, std::size_t max, TextUnit unit);

// The most candidates tried before a name counts as exhausted.
inline constexpr int kMostCandidates = 9999;

class FolderClaims {
 public:
  FolderClaims(std::filesystem::path destination, PathLimits limits);

  // The saved folder for a file of this source and card folder, with its
  // parents created. The error is the text of the failure.
  Result<std::filesystem::path> folder_for(FileSource source, const std::vector<std::string>& folder);

  // How many units a file name in saved_folder may take.
  std::size_t name_room(const std::filesystem::path& saved_folder) const;

  const PathLimits& limits() const { return limits_; }

 private:
  struct Node {
    std::filesystem::path path;
    std::size_t length = 0;  // of the path as handed to the system
    bool full = false;       // no deeper folder fits below it
    std::map<std::string, std::size_t> children;  // by the card's name
    std::set<std::string> claimed;                 // the saved names of the children, folded
  };

  Result<std::size_t> child(std::size_t parent, const std::string& card_name);
  Result<std::size_t> root(FileSource source);

  std::filesystem::path destination_;
  PathLimits limits_;
  std::vector<Node> nodes_;
  std::map<FileSource, std::size_t> roots_;
};

}  // namespace relvane

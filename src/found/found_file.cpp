#include "found/found_file.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace relvane {

std::string_view source_label(FileSource source) {
  switch (source) {
    case FileSource::Existing: return "Existing";
    case FileSource::Deleted: return "Deleted";
    case FileSource::LostFolder: return "Lost folder";
    case FileSource::Carved: return "Carved";
  }
  return "Existing";
}

std::string_view condition_label(Condition value) {
  switch (value) {
    case Condition::Good: return "Good";
    case Condition::Check: return "Check";
    case Condition::Poor: return "Poor";
  }
  return "Poor";
}

Condition condition(const FoundFile& file) {
  if (file.includes_unreadable || file.layout_damaged || file.space_reused || file.overwritten ||
      file.unfinished_copy)
    return Condition::Poor;
  if (file.source != FileSource::Existing || file.length_estimated || file.start_inferred || file.folder_damaged ||
      file.entry_damaged)
    return Condition::Check;
  return Condition::Good;
}

std::string notes_text(const FoundFile& file) {
  std::string notes;
  auto add = [&notes](std::string_view phrase) {
    if (!notes.empty()) notes += "; ";
    notes += phrase;
  };
  if (file.includes_unreadable) add("includes unreadable areas of the card");
  if (file.space_reused) add("space was reused by another file");
  if (file.overwritten) add("overwritten by newer data");
  if (file.unfinished_copy) add("the copy onto the card was not finished");
  if (file.layout_damaged) add("file layout was damaged, rest is a best guess");
  if (file.length_estimated) add("length estimated from file contents");
  if (file.start_inferred) add("start position inferred from neighbouring files");
  if (file.folder_damaged) add("listed after an unreadable part of its folder");
  if (file.entry_damaged) add("its folder entry was damaged");
  if (file.source == FileSource::Deleted && !file.space_reused && !file.overwritten)
    add("deleted, assumed stored in one run");
  if (file.source == FileSource::Carved) add("found by signature, assumed stored in one piece");
  return notes;
}

TypeGroup type_group(const FoundFile& file) {
  static constexpr std::array<std::string_view, 20> kPhoto = {
      "jpg", "png", "gif", "bmp", "tif", "cr2", "cr3", "nef", "arw", "dng",
      "raf", "orf", "rw2", "srw", "pef", "jpeg", "tiff", "heic", "heif", "webp"};
  static constexpr std::array<std::string_view, 11> kVideo = {
      "mp4", "mov", "avi", "mts", "3gp", "mkv", "m4v", "lrv", "wmv", "m2ts", "insv"};

  const auto dot = file.name.rfind('.');
  if (dot == std::string::npos || dot + 1 == file.name.size()) return TypeGroup::Other;
  std::string extension = file.name.substr(dot + 1);
  // Only ASCII letters fold: a UTF-8 name must not change in its other bytes.
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::find(kPhoto.begin(), kPhoto.end(), extension) != kPhoto.end()) return TypeGroup::Photo;
  if (std::find(kVideo.begin(), kVideo.end(), extension) != kVideo.end()) return TypeGroup::Video;
  return TypeGroup::Other;
}

void sort_found_files(std::vector<FoundFile>& files) {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, so UTF-8 names sort as byte strings.
  std::stable_sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) {
    return std::tie(a.source, a.folder, a.name) < std::tie(b.source, b.folder, b.name);
  });
}

}  // namespace relvane

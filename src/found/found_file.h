// One record per file a scan lists, whatever found it: where its bytes lie in
// the image and how far they can be trusted. Screens, the command line and
// the recovery report share the condition, notes and type group made here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carve/formats.h"
#include "carve/verify.h"
#include "util/text.h"

namespace relvane {

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

enum class FileSource : std::uint8_t { Existing = 0, Deleted = 1, LostFolder = 2, Carved = 3 };
enum class Condition : std::uint8_t { Good, Check, Poor };

struct FoundFile {
  std::vector<std::string> folder;
  std::string name;
  std::vector<Extent> extents;
  std::uint64_t size = 0;
  // UTC, whole seconds; absent when unknown, impossible or before 1970.
  std::optional<FileTime> modified;
  // When a photo or video was taken, as its bytes say (carve/taken.h): the
  // camera's clock for photos, UTC for movies; absent when they do not say.
  std::optional<FileTime> taken;
  bool layout_damaged = false;
  bool space_reused = false;
  bool length_estimated = false;
  bool includes_unreadable = false;
  bool start_inferred = false;
  // Listed after never-rescued bytes of its folder: entries may be missing
  // before it, and its long name may have been lost with them.
  bool folder_damaged = false;
  // Shares clusters with a live file, which was written later over it.
  bool overwritten = false;
  // Fewer bytes were written than the entry claims (exFAT ValidDataLength):
  // the copy onto the card was never finished.
  bool unfinished_copy = false;
  // Its folder entry failed its own check and was read from what remains.
  bool entry_damaged = false;
  // Listed from an entry marked deleted (in a lost folder, where the source
  // does not say so): a live entry for the same bytes names them better.
  bool deleted_entry = false;
  // Carved: the length comes from one size field of its header, which
  // nothing else in the file confirms.
  bool length_from_header = false;
  // Carved: another file starts inside the length its structure claims, so
  // it was cut there.
  bool ends_early = false;
  // Deleted or lost-folder files whose chain was gone: the pieces the
  // search joined by their content (0 when it did not join them), whether
  // another joining passed too, and whether it found none that reads whole.
  std::uint32_t joined_pieces = 0;
  bool join_ambiguous = false;
  bool join_failed = false;
  FileSource source = FileSource::Existing;
  // What the format's verifier made of the file's bytes; not checked until
  // something verifies it (the recovery, the window, scan --verify).
  Verdict verdict;
  friend bool operator==(const FoundFile&, const FoundFile&) = default;
};

// "Existing", "Deleted", "Lost folder", "Carved"
std::string_view source_label(FileSource source);
// "Good", "Check", "Poor"
std::string_view condition_label(Condition condition);

Condition condition(const FoundFile& file);
std::string notes_text(const FoundFile& file);
TypeGroup type_group(const FoundFile& file);

// The scan result's order: source, then folder element by element, then name,
// as byte strings. Stable.
void sort_found_files(std::vector<FoundFile>& files);

}  // namespace relvane

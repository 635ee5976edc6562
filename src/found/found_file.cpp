/*
 * Turns the flags and verdict held in a FoundFile into what people read: labels, a condition, a
 * line of notes and the order of the list. The condition and the notes both start from
 * layout_condition, so the "damaged:" note appears exactly when the verdict lowered a Good layout
 * to Poor. Results are worked out afresh on each call, so a verdict filled in later can change
 * both.
 */
#include "found/found_file.h"

#include <algorithm>
#include <string>
#include <tuple>

namespace relvane {

std::string_view source_label(FileSource source) {
  switch (source) {
    case FileSource::Existing: return "Existing";
    case FileSource::Deleted: return "Deleted";
    case FileSource::LostFolder: return "Lost folder";
    case FileSource::Carved: return "Carved";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new one is not handled.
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

namespace {

// A file cut short is damaged, unless its format makes a whole file of its
// first part (frames of sound, packets of a stream).
bool cut_short(const FoundFile& file) {
  if (!file.ends_early) return false;
  const FileFormat* format = format_of_name(file.name);
  // A name of no known format gets no such allowance: cut short, it counts as damaged.
  return format == nullptr || !format->short_file_whole;
}

// Joined by the piece search, verified whole, and no other joining passed.
bool joined_whole(const FoundFile& file) {
  return file.joined_pieces != 0 && !file.join_ambiguous && file.verdict.outcome == VerifyOutcome::Verified;
}

Condition layout_condition(const FoundFile& file) {
  // The Poor tests run first, so a file with flags of both kinds is Poor, not Check.
  if (file.includes_unreadable || file.layout_damaged || file.space_reused || file.overwritten ||
      file.unfinished_copy || cut_short(file))
    return Condition::Poor;
  // joined_whole lifts only the doubt about the source: a deleted file joined from 3 pieces and
  // verified can be Good, but with length_estimated it is still Check. ends_early gets this far
  // only for formats whose first part is a whole file.
  if ((file.source != FileSource::Existing && !joined_whole(file)) || file.length_estimated ||
      file.length_from_header || file.ends_early ||
      file.start_inferred || file.folder_damaged || file.entry_damaged)
    return Condition::Check;
  return Condition::Good;
}

std::string fmt_joined(std::uint32_t pieces) { return "joined from " + std::to_string(pieces) + " pieces"; }

}  // namespace

// The layout decides, except that bytes laid out well but damaged inside are
// not Good.
Condition condition(const FoundFile& file) {
  const Condition by_layout = layout_condition(file);
  // Only Good is lowered. An unjoined carved file with a Damaged verdict stays Check, because its
  // layout was already in doubt.
  if (by_layout == Condition::Good && file.verdict.outcome == VerifyOutcome::Damaged) return Condition::Poor;
  return by_layout;
}

std::string notes_text(const FoundFile& file) {
  std::string notes;
  // The separator goes before every phrase but the first, so the order of the tests below is the
  // order of the text.
  auto add = [&notes](std::string_view phrase) {
    if (!notes.empty()) notes += "; ";
    notes += phrase;
  };
  if (file.verdict.outcome == VerifyOutcome::Damaged && layout_condition(file) == Condition::Good)
    add("damaged: " + file.verdict.reason);
  if (file.includes_unreadable) add("includes unreadable areas of the card");
  if (file.space_reused) add("space was reused by another file");
  if (file.overwritten) add("overwritten by newer data");
  if (file.unfinished_copy) add("the copy onto the card was not finished");
  if (file.layout_damaged) add("file layout was damaged, rest is a best guess");
  if (file.ends_early) add("ends early: another file starts inside it");
  if (file.length_estimated) add("length estimated from file contents");
  if (file.length_from_header) add("length from header");
  if (file.start_inferred) add("start position inferred from neighbouring files");
  if (file.folder_damaged) add("listed after an unreadable part of its folder");
  if (file.entry_damaged) add("its folder entry was damaged");
  if (file.joined_pieces != 0) add(fmt_joined(file.joined_pieces));
  if (file.join_ambiguous) add("pieces joined by their content; another joining was also possible");
  // The one-run assumption is mentioned only where no note above already tells more about the
  // file's clusters.
  if (file.source == FileSource::Deleted && !file.space_reused && !file.overwritten && file.joined_pieces == 0)
    add("deleted, assumed stored in one run");
  if (file.join_failed) add("a joined version could not be found");
  // After a failed join the one-piece assumption is left out: with no other flags the text is "a
  // joined version could not be found; found by signature".
  if (file.source == FileSource::Carved && file.joined_pieces == 0)
    add(file.join_failed ? "found by signature" : "found by signature, assumed stored in one piece");
  return notes;
}

TypeGroup type_group(const FoundFile& file) { return type_group_of_name(file.name); }

void sort_found_files(std::vector<FoundFile>& files) {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, so UTF-8 names sort as byte strings.
  std::stable_sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) {
    // Sources compare by their enumerator numbers, so reordering FileSource reorders the list. A
    // folder sorts before its own subfolders, as {"A"} is a prefix of {"A", "B"}. std::tie
    // compares references, so no strings are copied.
    return std::tie(a.source, a.folder, a.name) < std::tie(b.source, b.folder, b.name);
  });
}

}  // namespace relvane

// The file list behind the Recover page: which found files the filters and
// the search let through, in which order, how many are ticked, and what
// stands in the way of saving them into the chosen folder. Pure functions
// of the application state, so the page and its tests share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "rescue/file_filter.h"

namespace relvane::app {

// "Hide files under 20 KB": below this, a photo is an embedded thumbnail
// the deep scan carved, not a photo anyone took.
inline constexpr std::uint64_t kSmallFileBytes = 20 * 1024;

// Recomputes shown_rows from the type, source, extension, size, Poor,
// damaged, duplicates, search and date filters, then puts them in the order of the
// chosen column. The histogram of days taken (taken_days) counts what every
// filter but the date range lets through, so narrowing the range keeps the
// other days' bars.
void rebuild_rows(AppState& state);

// Puts shown_rows in the order of sort_column (stable: equal rows keep the
// scan's order, in both directions); the scan's order for None.
void sort_rows(AppState& state);

// A click on a column's header: that column ascending, or the other
// direction when it is already the sorted column.
void sort_by_column(AppState& state, SortColumn column);

// A found file's verdict as the window knows it: the background
// verifier's once it has one, else the scan's.
const Verdict& verdict_of(const AppState& state, std::size_t index);
// Its condition and notes with that verdict (damage found inside a file
// laid out well makes it Poor, and the notes say why).
Condition shown_condition(const AppState& state, std::size_t index);
std::string shown_notes(const AppState& state, std::size_t index);

struct TickedTotals {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t hidden = 0;  // ticked, but not among the shown rows
};
TickedTotals ticked_totals(const AppState& state);

// "Tick shown", "Untick shown", "Tick only shown".
void tick_shown(AppState& state, bool ticked);
void tick_only_shown(AppState& state);
// "Tick only verified": the shown files whose verifier read them whole.
void tick_only_verified(AppState& state);

// "Tick one of each": of every group of files with the same content, the
// one in the best condition (Good, Check, Poor; then verified) is ticked
// and the others unticked. Files in no group keep their ticks.
void tick_one_of_each(AppState& state);
// How many other files have the same content as this one (0 when none, or
// not known yet); the list and the grid mark such files.
std::size_t same_content_files(const AppState& state, std::size_t index);
// The mark's text ("=2") and its words ("same content as 2 other files").
std::string same_content_mark(std::size_t others);
std::string same_content_words(std::size_t others);
// How many files are in duplicate groups, and how many groups.
std::pair<std::size_t, std::size_t> duplicate_counts(const AppState& state);

// A row of the list chosen by a click or the keyboard (its place in
// shown_rows): alone; with `extend` (Shift) every row from the anchor to it;
// with `toggle` (Ctrl) it joins or leaves the selection. It becomes the
// selected file either way.
void select_row(AppState& state, std::size_t row, bool extend, bool toggle);
// Space: every selected file is ticked, or all unticked when the selected
// file was ticked.
void tick_selection(AppState& state);

// The extensions of the found files (lower case, without the dot; "" for
// names without one), each with how many files have it, most common first.
std::vector<std::pair<std::string, std::size_t>> extension_counts(const AppState& state);
// A file's extension as the extension filter compares it.
std::string extension_of(std::string_view name);

// "Tick selected", "Untick selected": every selected file (the selected one
// alone when nothing else is).
void tick_selected(AppState& state, bool ticked);

// A click on the histogram's bar for the days [first, last]: those days
// alone, or with `extend` (Shift) everything from the range shown so far to
// them. nullopt shows every date again.
void choose_taken_days(AppState& state, std::optional<std::pair<std::int64_t, std::int64_t>> days, bool extend);

// "2024-03-05" of a day since 1970.
std::string day_text(std::int64_t day);

// The details pane of a found file, line by line: its size and date taken,
// where its bytes lie in the image (the first few pieces), which of them
// were never read from the card, its notes and its verdict.
std::vector<std::string> file_details(const AppState& state, std::size_t index);

struct FolderProblems {
  std::vector<std::string> errors;  // saving is blocked while any is present
  std::vector<std::string> warnings;
};
FolderProblems recover_folder_problems(const AppState& state);

}  // namespace relvane::app

/*
 * The found files stay in the scan's order, and everything here refers to them by index:
 * shown_rows is a filtered, sorted list of such indices, while ticks, selection and verdicts
 * belong to files rather than rows and so survive a new sort. rebuild_rows filters, sorts and then
 * raises rows_revision, which together with the ticks' own revision tells the cached totals when
 * to be counted again. Conditions, notes and filters take their verdict through verdict_of, so a
 * result from the background verifier shows in all of them. recover_folder_problems uses the same
 * cached totals to judge the chosen folder.
 */
#include "app/file_list.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "carve/taken.h"
#include "device/destination_checks.h"

namespace relvane::app {

namespace {

// Only A to Z change; the bytes of UTF-8 letters beyond ASCII pass through as they are, whatever
// the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Sort keys of names and folders: without regard to ASCII case first, so
// that "a.jpg" and "B.jpg" sit together as a person reads them, then byte by
// byte. Made once per sort, they keep a sort of many thousands of rows to
// plain string comparisons.
std::string name_key(std::string_view name) {
  std::string key = lower(name);
  // The zero byte ends the lower-case part, so "a" sorts before "a.jpg". The exact name after it
  // settles names that differ only in case: "A.jpg" comes before "a.jpg".
  key += '\0';
  key += name;
  return key;
}

// Each part ends in a zero byte, which sorts below every other character, and one more ends the
// list. So folder "a" comes first, then "a" / "b", then "a b": a folder's subfolders stay directly
// behind it. The exact spelling follows as the tie-break.
std::string folder_key(const std::vector<std::string>& folder) {
  std::string key;
  for (const std::string& part : folder) {
    key += lower(part);
    key += '\0';
  }
  key += '\0';
  for (const std::string& part : folder) {
    key += part;
    key += '\0';
  }
  return key;
}

// Needs only operator<, so it also takes optionals, where an empty one is less than any value.
template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// Negative, zero or positive as file ia sorts before, with or after file ib. Zero leaves the pair
// to the stable sort, which keeps the scan's order.
int compare_by(const AppState& state, SortColumn column, std::size_t ia, std::size_t ib) {
  const FoundFile& a = state.scan_result->files[ia];
  const FoundFile& b = state.scan_result->files[ib];
  switch (column) {
    case SortColumn::None:
    case SortColumn::Name:
    case SortColumn::Folder: return 0;  // by their keys
    case SortColumn::Size: return three_way(a.size, b.size);
    // Files without a known time sort before every dated one.
    case SortColumn::Modified: return three_way(a.modified, b.modified);
    case SortColumn::Taken: return three_way(a.taken, b.taken);
    case SortColumn::FoundAs: return three_way(a.source, b.source);
    // Compares the condition after the verdict, so a Good file found damaged sorts among the Poor
    // ones.
    case SortColumn::Condition: return three_way(shown_condition(state, ia), shown_condition(state, ib));
  }
  return 0;
}

}  // namespace

void rebuild_rows(AppState& state) {
  state.shown_rows.clear();
  if (!state.scan_result) return;
  const FileFilters filters(state.type_filter, state.source_filter, state.hide_poor, state.search);
  const std::vector<FoundFile>& files = state.scan_result->files;
  std::map<std::int64_t, std::size_t> days;
  // An empty extension filter means no filter, so "." stands for files without an extension and is
  // turned into the empty text extension_of returns for them.
  const std::string extension = state.extension_filter == "." ? std::string() : state.extension_filter;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FoundFile& file = files[i];
    if (!filters.passes(file)) continue;
    if (state.hide_small && file.size < kSmallFileBytes) continue;
    // duplicate_group can be shorter than the file list; a file beyond its end counts as being in
    // no group.
    if (state.only_duplicates && (i >= state.duplicate_group.size() || state.duplicate_group[i] == 0)) continue;
    if (!state.extension_filter.empty() && extension_of(file.name) != extension) continue;
    // FileFilters is given only the file itself. This second test also catches files that are Poor
    // because of the verifier's verdict.
    if (state.hide_poor && shown_condition(state, i) == Condition::Poor) continue;
    if (state.hide_damaged && verdict_of(state, i).outcome == VerifyOutcome::Damaged) continue;
    // Counted after every other filter but before the date range, so this line must stay above the
    // range test.
    if (file.taken) ++days[taken_day(*file.taken)];
    if (state.taken_range) {
      // Once a range is chosen, files without a date taken are left out.
      if (!file.taken) continue;
      const std::int64_t day = taken_day(*file.taken);
      if (day < state.taken_range->first || day > state.taken_range->second) continue;
    }
    state.shown_rows.push_back(i);
  }
  state.taken_days.assign(days.begin(), days.end());
  if (state.sort_column != SortColumn::None) sort_rows(state);
  // Duplicates: each group's files together, in the order of each group's
  // first row (stable, so the chosen column orders the files within it).
  if (state.only_duplicates) {
    // emplace keeps the first row seen for a group. Rows of groups 2, 1, 2, 1 become 2, 2, 1, 1.
    // Every shown row is entered here, so the lookups in the comparison never insert anything.
    std::map<std::uint32_t, std::size_t> first_row;
    for (std::size_t row = 0; row < state.shown_rows.size(); ++row)
      first_row.emplace(state.duplicate_group[state.shown_rows[row]], row);
    std::stable_sort(state.shown_rows.begin(), state.shown_rows.end(), [&](std::size_t a, std::size_t b) {
      return first_row[state.duplicate_group[a]] < first_row[state.duplicate_group[b]];
    });
  }
  // ticked_totals recounts the hidden ticks when this changes. Sorting alone leaves it as it is,
  // since a new order hides nothing.
  ++state.rows_revision;
}

void sort_rows(AppState& state) {
  if (!state.scan_result) return;
  const std::vector<FoundFile>& files = state.scan_result->files;
  // The scan's order first, so that equal rows keep it in both directions.
  std::sort(state.shown_rows.begin(), state.shown_rows.end());
  if (state.sort_column == SortColumn::None) return;
  const SortColumn column = state.sort_column;
  const bool descending = state.sort_descending;
  if (column == SortColumn::Name || column == SortColumn::Folder) {
    // Each key is built once and carried with its file's index, instead of being made again in
    // every comparison.
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(state.shown_rows.size());
    for (std::size_t i : state.shown_rows)
      keyed.emplace_back(column == SortColumn::Name ? name_key(files[i].name) : folder_key(files[i].folder), i);
    std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
      // Descending swaps the operands instead of reversing the result: equal keys then compare as
      // false both ways and keep the scan's order.
      return descending ? b.first < a.first : a.first < b.first;
    });
    for (std::size_t row = 0; row < keyed.size(); ++row) state.shown_rows[row] = keyed[row].second;
    return;
  }
  std::stable_sort(state.shown_rows.begin(), state.shown_rows.end(), [&](std::size_t a, std::size_t b) {
    const int c = compare_by(state, column, a, b);
    return descending ? c > 0 : c < 0;
  });
}

void sort_by_column(AppState& state, SortColumn column) {
  if (state.sort_column == column) {
    state.sort_descending = !state.sort_descending;
  } else {
    state.sort_column = column;
    state.sort_descending = false;
  }
  sort_rows(state);
}

namespace {

// Counts and sizes of the ticked files, kept in the state and reused until the list or the ticks'
// revision changes. The names of files too large for FAT32 are gathered in the same pass for
// recover_folder_problems.
TickedSums& ticked_sums(const AppState& state) {
  TickedSums& sums = state.ticked_sums;
  if (sums.list == state.scan_result.get() && sums.revision == state.ticks.revision()) return sums;
  sums = TickedSums{};
  sums.list = state.scan_result.get();
  sums.revision = state.ticks.revision();
  if (!state.scan_result) return sums;
  const std::vector<FoundFile>& files = state.scan_result->files;
  const std::size_t n = std::min(files.size(), state.ticks.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!state.ticks[i]) continue;
    ++sums.count;
    sums.bytes += files[i].size;
    if (too_large_for_fat32(files[i].size)) sums.large_files.push_back(files[i].name);
  }
  return sums;
}

}  // namespace

TickedTotals ticked_totals(const AppState& state) {
  TickedSums& sums = ticked_sums(state);
  // The hidden count depends on the shown rows as well as the ticks, so it has its own revision
  // and can be renewed without adding up the sizes again.
  if (sums.rows_revision != state.rows_revision) {
    std::uint64_t shown_ticked = 0;
    for (std::size_t i : state.shown_rows)
      if (i < state.ticks.size() && state.ticks[i]) ++shown_ticked;
    // With 5 files ticked and 3 of them shown, 2 are hidden. The min keeps the unsigned
    // subtraction from wrapping below zero.
    sums.hidden = sums.count - std::min(shown_ticked, sums.count);
    sums.rows_revision = state.rows_revision;
  }
  return {sums.count, sums.bytes, sums.hidden};
}

void tick_shown(AppState& state, bool ticked) {
  for (std::size_t i : state.shown_rows) state.ticks.set(i, ticked);
}

// Needs a scan result and an index within its files. The reference points into the state, so it
// must not be kept while the verdicts or the list are replaced.
const Verdict& verdict_of(const AppState& state, std::size_t index) {
  if (index < state.verdicts.size() && state.verdicts[index].outcome != VerifyOutcome::NotChecked)
    return state.verdicts[index];
  return state.scan_result->files[index].verdict;
}

Condition shown_condition(const AppState& state, std::size_t index) {
  const Condition c = condition(state.scan_result->files[index]);
  // Only Good is lowered: a file already rated Check stays Check even when its verdict is Damaged.
  if (c == Condition::Good && verdict_of(state, index).outcome == VerifyOutcome::Damaged) return Condition::Poor;
  return c;
}

std::string shown_notes(const AppState& state, std::size_t index) {
  const FoundFile& file = state.scan_result->files[index];
  const Verdict& verdict = verdict_of(state, index);
  std::string notes;
  // The address tells which verdict was chosen. Only when it is the verifier's must the file be
  // copied, so that notes_text sees that verdict in place of the scan's.
  if (&verdict == &file.verdict) {
    notes = notes_text(file);
  } else {
    FoundFile with = file;
    with.verdict = verdict;
    notes = notes_text(with);
  }
  if (const std::size_t others = same_content_files(state, index); others > 0)
    notes += (notes.empty() ? "" : "; ") + same_content_words(others);
  return notes;
}

void tick_only_verified(AppState& state) {
  // Clears hidden files as well; only shown, verified ones are ticked again below.
  state.ticks.assign(state.ticks.size(), false);
  for (std::size_t i : state.shown_rows)
    if (verdict_of(state, i).outcome == VerifyOutcome::Verified) state.ticks.set(i, true);
}

void tick_one_of_each(AppState& state) {
  if (!state.scan_result) return;
  // Per group, the best: Good before Check before Poor, then verified, then
  // the first found.
  std::map<std::uint32_t, std::size_t> best;
  const auto better = [&](std::size_t a, std::size_t b) {
    const Condition ca = shown_condition(state, a);
    const Condition cb = shown_condition(state, b);
    if (ca != cb) return ca < cb;
    const bool va = verdict_of(state, a).outcome == VerifyOutcome::Verified;
    const bool vb = verdict_of(state, b).outcome == VerifyOutcome::Verified;
    if (va != vb) return va;
    return a < b;
  };
  // Goes through every file with a group entry, shown or not, so the one ticked may be hidden by
  // the filters.
  for (std::size_t i = 0; i < state.duplicate_group.size(); ++i) {
    const std::uint32_t group = state.duplicate_group[i];
    if (group == 0) continue;
    // When the group already has an entry, emplace leaves it and returns it, and the new file must
    // beat it. If file 3 is Check and file 8 is Good, 8 takes over; if they are equal in all, 3
    // stays.
    auto [at, added] = best.emplace(group, i);
    if (!added && better(i, at->second)) at->second = i;
  }
  for (std::size_t i = 0; i < state.duplicate_group.size() && i < state.ticks.size(); ++i) {
    const std::uint32_t group = state.duplicate_group[i];
    // Ticks the best file and unticks the rest of its group.
    if (group != 0) state.ticks.set(i, best[group] == i);
  }
}

std::size_t same_content_files(const AppState& state, std::size_t index) {
  if (index >= state.duplicate_group.size()) return 0;
  const std::uint32_t group = state.duplicate_group[index];
  // The counts may not reach this group yet; that gives 0, the same as having no match.
  if (group == 0 || group >= state.duplicate_group_files.size() || state.duplicate_group_files[group] < 2) return 0;
  // The file itself is not counted: a group of 3 gives 2.
  return state.duplicate_group_files[group] - 1;
}

std::string same_content_mark(std::size_t others) { return fmt::format("={}", others); }

std::string same_content_words(std::size_t others) {
  return others == 1 ? std::string("same content as 1 other file")
                     : fmt::format("same content as {} other files", count_text(others));
}

std::pair<std::size_t, std::size_t> duplicate_counts(const AppState& state) {
  std::size_t files = 0;
  std::uint32_t groups = 0;
  for (std::uint32_t group : state.duplicate_group) {
    if (group == 0) continue;
    ++files;
    // duplicate_groups numbers from 1 without gaps, so the highest number is also how many groups
    // there are. Groups 0, 1, 2, 1 give 3 files in 2 groups.
    groups = std::max(groups, group);
  }
  return {files, groups};
}

void tick_only_shown(AppState& state) {
  state.ticks.assign(state.ticks.size(), false);
  tick_shown(state, true);
}

void select_row(AppState& state, std::size_t row, bool extend, bool toggle) {
  if (row >= state.shown_rows.size()) return;
  const std::size_t file = state.shown_rows[row];
  std::vector<std::size_t>& chosen = state.selection;
  if (extend && state.selection_anchor) {
    // The anchor is a file, not a row, so it is looked up again in case the rows were sorted or
    // filtered since. If it is no longer shown, the clicked row is chosen alone. The anchor does
    // not move here, so the next Shift click extends from the same file.
    const auto anchor = std::find(state.shown_rows.begin(), state.shown_rows.end(), *state.selection_anchor);
    const std::size_t from = anchor == state.shown_rows.end() ? row : static_cast<std::size_t>(anchor - state.shown_rows.begin());
    // The end is exclusive, hence the + 1: with the anchor at row 5 and a click on row 2, rows 2
    // to 5 are chosen.
    chosen.assign(state.shown_rows.begin() + static_cast<std::ptrdiff_t>(std::min(from, row)),
                  state.shown_rows.begin() + static_cast<std::ptrdiff_t>(std::max(from, row) + 1));
  } else if (toggle) {
    // A file may be selected while the selection list is still empty; it joins first, so that Ctrl
    // adds to it instead of replacing it.
    if (chosen.empty() && state.selected_file) chosen.push_back(*state.selected_file);
    const auto at = std::find(chosen.begin(), chosen.end(), file);
    if (at == chosen.end()) chosen.push_back(file);
    else chosen.erase(at);
    state.selection_anchor = file;
  } else {
    chosen.assign(1, file);
    state.selection_anchor = file;
  }
  std::sort(chosen.begin(), chosen.end());
  // Set even when the toggle has just taken the file out of the selection.
  state.selected_file = file;
}

void tick_selection(AppState& state) {
  if (!state.selected_file || *state.selected_file >= state.ticks.size()) return;
  // The selected file alone decides, so a mixed selection ends up all ticked or all unticked.
  const bool ticked = !state.ticks[*state.selected_file];
  if (state.selection.empty()) state.ticks.set(*state.selected_file, ticked);
  for (std::size_t file : state.selection) state.ticks.set(file, ticked);
}

std::string day_text(std::int64_t day) {
  // Days before 1970 are shown as day 0. A day is 864,000,000,000 units of 100 nanoseconds, and
  // the first 10 characters keep the date without the time.
  return taken_text(kUnixEpochAsFileTime + static_cast<FileTime>(std::max<std::int64_t>(day, 0)) * 864'000'000'000ULL)
      .substr(0, 10);
}

std::string extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "IMG.JPG" gives "jpg" and "a.tar.gz" gives "gz"; a name without a dot, or ending in one, gives
  // the empty text.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "";
  return lower(name.substr(dot + 1));
}

std::vector<std::pair<std::string, std::size_t>> extension_counts(const AppState& state) {
  std::map<std::string, std::size_t> counts;
  if (state.scan_result)
    for (const FoundFile& file : state.scan_result->files) ++counts[extension_of(file.name)];
  std::vector<std::pair<std::string, std::size_t>> out(counts.begin(), counts.end());
  // The map supplies the extensions in alphabetical order, and the stable sort keeps that order
  // among equal counts.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

void tick_selected(AppState& state, bool ticked) {
  if (state.selection.empty() && state.selected_file) state.ticks.set(*state.selected_file, ticked);
  for (std::size_t file : state.selection) state.ticks.set(file, ticked);
}

void choose_taken_days(AppState& state, std::optional<std::pair<std::int64_t, std::int64_t>> days, bool extend) {
  if (!days) {
    state.taken_range.reset();
  } else if (extend && state.taken_range) {
    // The range can only widen here: with days 10 to 12 shown, Shift on day 20 gives 10 to 20,
    // gaps included.
    state.taken_range = std::pair(std::min(state.taken_range->first, days->first),
                                  std::max(state.taken_range->second, days->second));
  } else {
    state.taken_range = days;
  }
  rebuild_rows(state);
  // The rows were just rebuilt, so a rebuild still pending is no longer needed.
  state.rows_stale = false;
}

std::vector<std::string> file_details(const AppState& state, std::size_t index) {
  std::vector<std::string> lines;
  if (!state.scan_result || index >= state.scan_result->files.size()) return lines;
  const FoundFile& file = state.scan_result->files[index];
  lines.push_back("Size: " + size_text(file.size) + " (" + count_text(file.size) + " bytes)");
  if (file.taken) lines.push_back("Taken: " + taken_text(*file.taken));
  constexpr std::size_t kPiecesShown = 4;
  lines.push_back(file.extents.size() == 1 ? std::string("On the card in one piece:")
                                           : "On the card in " + count_text(file.extents.size()) + " pieces:");
  for (std::size_t i = 0; i < std::min(file.extents.size(), kPiecesShown); ++i)
    lines.push_back("  at byte " + count_text(file.extents[i].offset) + ", " + size_text(file.extents[i].length));
  if (file.extents.size() > kPiecesShown)
    lines.push_back("  and " + count_text(file.extents.size() - kPiecesShown) + " more");
  if (state.image_reader) {
    std::uint64_t lacking = 0, places = 0;
    std::optional<std::uint64_t> first;
    // The parts are half-open and counted from the start of their extent. In an extent at byte
    // 1000, the part 200 to 300 adds 100 bytes and lies at byte 1200. Extents are taken in the
    // file's order, so the place named is the first in the file, not necessarily the lowest on the
    // card.
    for (const Extent& extent : file.extents)
      for (const auto& [from, to] : state.image_reader->lacking_parts(extent.offset, extent.length)) {
        lacking += to - from;
        ++places;
        if (!first) first = extent.offset + from;
      }
    if (lacking == 0) lines.emplace_back("Every byte was read from the card.");
    else
      lines.push_back("Never read from the card: " + size_text(lacking) + " in " + count_text(places) +
                      (places == 1 ? " place" : " places") + ", from byte " + count_text(*first));
  }
  const std::string notes = shown_notes(state, index);
  if (!notes.empty()) lines.push_back("Notes: " + notes);
  lines.push_back("Verified: " + verdict_text(verdict_of(state, index)));
  return lines;
}

FolderProblems recover_folder_problems(const AppState& state) {
  FolderProblems problems;
  const TickedSums& ticked = ticked_sums(state);
  // No return here, so a missing tick and a missing folder are reported together.
  if (ticked.count == 0) problems.errors.emplace_back("Tick at least one file.");
  if (!state.recover_folder) {
    problems.errors.emplace_back("Choose a folder to save into. It must not be on the damaged card.");
    return problems;
  }
  const FolderFacts* facts = known_facts(state.recover_folder_check, state.recover_folder);
  // Until the folder's facts are known this counts as an error, which blocks saving rather than
  // letting it start unchecked.
  if (facts == nullptr) {
    problems.errors.emplace_back(kCheckingFolder);
    return problems;
  }
  std::optional<CardIdentity> rescued;
  // The card's identity is taken only from a session that is not external; otherwise the check
  // runs without one.
  if (state.session && !is_external(*state.session)) rescued = card_identity(*state.session);
  const auto drive = recover_folder_check(*state.recover_folder, *facts, state.card_list, rescued, ticked.bytes,
                                          ticked.large_files);
  for (const DestinationProblem& problem : drive)
    (problem.severity == DestinationProblem::Severity::Error ? problems.errors : problems.warnings)
        .push_back(problem.text);
  return problems;
}

}  // namespace relvane::app

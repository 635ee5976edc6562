// The Recover page ("Step 4"): the file list with its filters, search, ticks
// and sortable columns; the folder to save into with what stands in its way;
// the recovery's progress while it runs; and its summary with the way to
// the folder and the report.
#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "app/file_list.h"
#include "app/list_export.h"
#include "app/look.h"
#include "app/pages.h"
#include "app/widgets.h"
#include "carve/taken.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "rescue/summaries.h"
#include "rescue/texts.h"
#include "util/text.h"

namespace relvane::app {

namespace {

// With kRowGap this makes the 26-pixel pitch that list_frame gives its clipper. Every row has to
// advance the cursor by just that much, or the rows drawn would drift from the scroll position.
constexpr float kRowHeight = 24.0f;
constexpr float kRowGap = 2.0f;
constexpr float kCellGap = 8.0f;
constexpr float kHeaderHeight = 20.0f;
// Shown by problem_lines only while there is neither a folder problem nor an export message to
// show in its place.
constexpr const char* kLegend =
    "Good: listed by the card and fully read.   Check: recovered from deleted, lost or unnamed data, open it to "
    "confirm.   Poor: known damage.";

// Starts the next item on this line when `width` still fits before `right`
// (a screen x), else on the next line.
void next_in_row(bool& first, float width, float spacing, float right) {
  // The first item of a row stays where the cursor already is, so the caller's flag is only
  // cleared here. One flag is passed through a whole row, across helper functions too.
  if (first) {
    first = false;
    return;
  }
  // SameLine has to come first: only then does the cursor stand where the item would begin, gap
  // included, and can the width be tested against the right edge. When it does not fit, NewLine
  // ends the resumed line and the item starts at the left of the next one.
  ImGui::SameLine(0, spacing);
  if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
}

float chip_width(std::string_view label) { return text_width(fonts().semibold_14, label) + 24; }

// The extension comes without its dot: "jpg" gives ".jpg", and an empty one gets words, since a
// lone dot would tell the user nothing.
std::string extension_label(const std::string& extension) {
  return extension.empty() ? std::string("No extension") : "." + extension;
}

// Every extension of the list, the most common first, with its count.
void extension_combo(const AppState& state, RecoverAsk& ask, bool& first, float right) {
  constexpr float kWidth = 150;
  next_in_row(first, kWidth, 12, right);
  // The filter text has three forms: empty means no filter, "." means files without an extension,
  // and anything else is the extension itself without a dot. The lone dot is needed because an
  // empty extension would otherwise read as no filter.
  const std::string shown = state.extension_filter.empty() ? std::string("All extensions")
                            : state.extension_filter == "." ? extension_label("")
                                                            : extension_label(state.extension_filter);
  ImGui::SetNextItemWidth(kWidth);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 8));
  if (ImGui::BeginCombo("##extension", shown.c_str())) {
    // An optional holding an empty string asks for the filter to be cleared; an optional left
    // unset asks for nothing. apply tells the two apart, so this must assign a string and not
    // reset the optional.
    if (ImGui::Selectable("All extensions", state.extension_filter.empty())) ask.extension_filter = std::string();
    for (const auto& [extension, count] : extension_counts(state)) {
      const std::string label = fmt::format("{}   {}", extension_label(extension), count_text(count));
      ImGui::PushID(extension.c_str());
      const bool chosen = extension.empty() ? state.extension_filter == "." : state.extension_filter == extension;
      if (ImGui::Selectable(label.c_str(), chosen))
        ask.extension_filter = extension.empty() ? std::string(".") : extension;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::PopStyleVar();
  record_widget("extension", shown);
}

// The days taken as bars, a column for one or more days; a click shows that
// column's days, Shift+click widens the range to it, "All dates" undoes it.
void taken_row(const AppState& state, RecoverAsk& ask, float right) {
  // Everything below needs at least one day: front and back, the division by the span, and the
  // search for the highest column.
  if (state.taken_days.empty()) return;
  const Palette& p = palette();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Taken");
  ImGui::SameLine(0, 10);
  // The days must be in ascending order, as the first and last entries are taken for the ends of
  // the whole span.
  const std::int64_t first_day = state.taken_days.front().first;
  // Both end days count, so days 100 to 109 make a span of 10, and a single day makes a span of 1
  // and never 0.
  const std::int64_t span = state.taken_days.back().first - first_day + 1;
  const std::string range = state.taken_range
                                ? (state.taken_range->first == state.taken_range->second
                                       ? day_text(state.taken_range->first)
                                       : day_text(state.taken_range->first) + " to " + day_text(state.taken_range->second))
                                : day_text(first_day) + " to " + day_text(state.taken_days.back().first);
  // The bars get what the range text and the "All dates" chip leave, less the two gaps of 10
  // around the text, and at least 80 pixels.
  const float label_width = 210;
  const float all_width = chip_width("All dates");
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(right - start.x - label_width - all_width - 20, 80.0f);
  constexpr float kHeight = 30;
  // One column per day while each can be 4 pixels wide, otherwise fewer columns that hold several
  // days. In 400 pixels a span of 10 days gets 10 columns, and one of 1000 days gets 100. There is
  // at least one column and never more columns than days, which days_of relies on.
  const auto columns = static_cast<std::int64_t>(std::max(1.0f, std::min(static_cast<float>(span), width / 4)));
  std::vector<std::size_t> counts(static_cast<std::size_t>(columns), 0);
  // Whole-number scaling of the day's offset. With 10 days in 4 columns, offsets 0 to 2 fall in
  // column 0, 3 and 4 in column 1, 5 to 7 in column 2, 8 and 9 in column 3. The last offset is
  // span - 1, so the result stays below the number of columns.
  auto column_of = [&](std::int64_t day) { return static_cast<std::size_t>((day - first_day) * columns / span); };
  for (const auto& [day, count] : state.taken_days) counts[column_of(day)] += count;
  const std::size_t most = *std::max_element(counts.begin(), counts.end());
  const float column_width = width / static_cast<float>(columns);
  // The invisible button reserves the strip and takes the mouse; the bars are then painted over it
  // by hand. Hover and click are read at once, because ImGui answers them for the last item
  // submitted.
  ImGui::InvisibleButton("##taken-days", ImVec2(width, kHeight));
  const bool hovered = ImGui::IsItemHovered();
  const bool clicked = ImGui::IsItemClicked();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(start, ImVec2(start.x + width, start.y + kHeight), p.chip, 4);
  const ImGuiIO& io = ImGui::GetIO();
  std::optional<std::int64_t> hovered_column;
  // Clamped because a mouse on the strip's very edge can divide to a column one past the last.
  if (hovered) hovered_column = std::clamp<std::int64_t>(static_cast<std::int64_t>((io.MousePos.x - start.x) / column_width), 0, columns - 1);
  // The inverse of column_of, with both ends rounded up. For 10 days in 4 columns, column 1 starts
  // at ceil(10 / 4) = 3 and ends at ceil(20 / 4) - 1 = 4, the same days column_of sends there.
  // Change one and the other must follow, or a click would choose other days than the bar counts.
  auto days_of = [&](std::int64_t c) {
    const std::int64_t from = first_day + (c * span + columns - 1) / columns;
    const std::int64_t to = first_day + ((c + 1) * span + columns - 1) / columns - 1;
    return std::pair(from, std::max(from, to));
  };
  for (std::int64_t c = 0; c < columns; ++c) {
    const std::size_t n = counts[static_cast<std::size_t>(c)];
    // Skipping empty columns also keeps the height's division sound: when n is above zero, so is
    // the highest count.
    if (n == 0) continue;
    const auto days = days_of(c);
    // A column counts as inside as soon as any of its days overlaps the chosen range, so a range
    // ending in the middle of a column still colours that whole column.
    const bool inside = !state.taken_range ||
                        (days.second >= state.taken_range->first && days.first <= state.taken_range->second);
    // The highest column is 26 pixels, the strip less 2 at the top and bottom; one with half its
    // count gets 13. The least is 2, so that a day with a single file beside a day of thousands
    // can still be seen.
    const float h = std::max(2.0f, (kHeight - 4) * static_cast<float>(n) / static_cast<float>(most));
    const float x = start.x + static_cast<float>(c) * column_width;
    draw->AddRectFilled(ImVec2(x + (column_width > 3 ? 0.5f : 0.0f), start.y + kHeight - 2 - h),
                        ImVec2(x + std::max(column_width - 0.5f, 1.0f), start.y + kHeight - 2),
                        hovered_column == c ? p.text : inside ? p.accent : p.muted);
  }
  record_widget("taken-days", range);
  // An empty column has a tooltip and can be clicked too: it reads 0 files, and the click asks for
  // its days like any other.
  if (hovered_column) {
    const auto days = days_of(*hovered_column);
    std::size_t n = 0;
    for (const auto& [day, count] : state.taken_days)
      if (day >= days.first && day <= days.second) n += count;
    const std::string when =
        days.first == days.second ? day_text(days.first) : day_text(days.first) + " to " + day_text(days.second);
    ImGui::SetTooltip("%s: %s files\nClick to show them; Shift+click to widen the range.", when.c_str(),
                      count_text(n).c_str());
    if (clicked) ask.taken_days = RecoverAsk::TakenDays{days, io.KeyShift};
  }
  ImGui::SameLine(0, 10);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
  muted_text(range);
  ImGui::SameLine(0, 10);
  // Placed from the right edge and the row's own top, not after the range text, so the chip keeps
  // its place while that text changes length.
  ImGui::SetCursorScreenPos(ImVec2(right - all_width, start.y));
  // A TakenDays with no days in it asks for the range to be dropped; the chip is lit while no
  // range is set.
  if (chip_toggle("All dates", !state.taken_range, 0)) ask.taken_days = RecoverAsk::TakenDays{};
}

// Draws the filters from the state and writes only what the user changed into ask. The state is
// const here, so a click takes effect when apply runs and shows from the next drawing on.
void filter_row(const AppState& state, RecoverAsk& ask, float right) {
  struct Chip {
    const char* label;
    std::uint8_t value;
  };
  constexpr std::array<Chip, 4> kTypes{{{"All types", 0}, {"Photos", 1}, {"Video", 2}, {"Other", 3}}};
  // "Any source" is 255 because 0 already stands for Existing; for the types, 0 is free to mean
  // all of them. These numbers are compared with the state's filters and stored there by apply, so
  // they must agree with the code that filters the rows.
  constexpr std::array<Chip, 5> kSources{
      {{"Any source", 255}, {"Existing", 0}, {"Deleted", 1}, {"Lost folder", 2}, {"Carved", 3}}};
  bool first = true;
  // The width both chip sets need on one line. Each of the nine chips counts 6 for a gap, plus 12
  // for the wider gap between the sets: 66 in all, where the gaps drawn take 54. The 12 left over
  // mean that a line judged wide enough does not wrap.
  float chips = 12;
  for (const Chip& chip : kTypes) chips += chip_width(chip.label) + 6;
  for (const Chip& chip : kSources) chips += chip_width(chip.label) + 6;
  if (ImGui::GetCursorScreenPos().x + chips <= right) {
    for (const Chip& chip : kTypes) {
      next_in_row(first, chip_width(chip.label), 6, right);
      if (chip_toggle(chip.label, state.type_filter == chip.value, 0)) ask.type_filter = chip.value;
    }
    // Only the first source chip gets the wide gap that sets it apart from the types; the rest sit
    // 6 apart like their neighbours.
    float spacing = 12;
    for (const Chip& chip : kSources) {
      next_in_row(first, chip_width(chip.label), spacing, right);
      spacing = 6;
      if (chip_toggle(chip.label, state.source_filter == chip.value, 0)) ask.source_filter = chip.value;
    }
  } else {
    // A narrow window: the chips would take lines of their own, which the
    // list needs more; each set becomes one drop-down.
    const auto choose = [&](const char* id, const auto& set, std::uint8_t current, std::optional<std::uint8_t>& asked) {
      // The set's first label stands in when the current value matches no chip, so the closed
      // drop-down is never blank.
      const char* shown = set.front().label;
      float width = 0;
      for (const Chip& chip : set) {
        if (chip.value == current) shown = chip.label;
        width = std::max(width, text_width(fonts().regular_14, chip.label));
      }
      // Measured over all labels and not just the chosen one, so the controls after it do not
      // shift when the choice changes. The 48 extra pixels leave room for the padding and the
      // arrow.
      width += 48;
      next_in_row(first, width, 8, right);
      ImGui::SetNextItemWidth(width);
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 8));
      if (ImGui::BeginCombo(id, shown)) {
        for (const Chip& chip : set)
          if (ImGui::Selectable(chip.label, chip.value == current)) asked = chip.value;
        ImGui::EndCombo();
      }
      ImGui::PopStyleVar();
      record_widget("combo", shown);
    };
    choose("##types", kTypes, state.type_filter, ask.type_filter);
    choose("##sources", kSources, state.source_filter, ask.source_filter);
  }
  next_in_row(first, text_width(fonts().regular_14, "Hide Poor") + 32, 12, right);
  // Centred on the chips' line.
  const float chip_height = fonts().semibold_14->FontSize + 16;
  const float box_height = ImGui::GetFontSize() + 8;
  // Half the difference in height moves the shorter check box down to the chips' middle. With both
  // fonts at 14 pixels the chips are 30 high and the box 22, so it moves by 4. The max keeps a
  // larger box from moving up.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max((chip_height - box_height) * 0.5f, 0.0f));
  // The check box needs a value it can change and the state is const, so it works on a copy. The
  // ask is filled only when the box reports a change; the other two boxes work the same way.
  bool hide_poor = state.hide_poor;
  if (check_box("Hide Poor", hide_poor)) ask.hide_poor = hide_poor;
  next_in_row(first, text_width(fonts().regular_14, "Hide damaged") + 32, 12, right);
  bool hide_damaged = state.hide_damaged;
  if (check_box("Hide damaged", hide_damaged)) ask.hide_damaged = hide_damaged;
  next_in_row(first, text_width(fonts().regular_14, "Hide files under 20 KB") + 32, 12, right);
  bool hide_small = state.hide_small;
  if (check_box("Hide files under 20 KB", hide_small)) ask.hide_small = hide_small;
  extension_combo(state, ask, first, right);
  next_in_row(first, 190, 12, right);
  // ImGui edits a fixed buffer. It starts as zeros and at most 255 bytes are copied in, so the
  // text always ends in a zero. A longer search shows its first 255 bytes here, while the state
  // keeps it whole until the user edits the field.
  std::array<char, 256> buffer{};
  const std::size_t length = std::min(state.search.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), state.search.data(), length);
  ImGui::SetNextItemWidth(190);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 8));
  if (ImGui::InputTextWithHint("##search", "Search name or folder", buffer.data(), buffer.size()))
    ask.search = std::string(buffer.data());
  ImGui::PopStyleVar();
  record_widget("search", ask.search ? *ask.search : state.search);
}

// The commands act on sets of files, so nothing is ticked here. tick_shown and tick_selected are
// three-state: true ticks, false unticks, unset leaves the ticks alone.
void tick_row(const AppState& state, RecoverAsk& ask, float right) {
  bool first = true;
  next_in_row(first, chip_width("List"), 0, right);
  if (chip_toggle("List", !state.grid, 0)) ask.grid = false;
  next_in_row(first, chip_width("Grid"), 6, right);
  if (chip_toggle("Grid", state.grid, 0)) ask.grid = true;
  next_in_row(first, button_width("Tick shown", false), 12, right);
  if (secondary_button("Tick shown")) ask.tick_shown = true;
  next_in_row(first, button_width("Untick shown", false), 8, right);
  if (secondary_button("Untick shown")) ask.tick_shown = false;
  next_in_row(first, button_width("Tick only shown", false), 8, right);
  if (secondary_button("Tick only shown")) ask.tick_only_shown = true;
  next_in_row(first, button_width("Tick only verified", false), 8, right);
  if (secondary_button("Tick only verified")) ask.tick_only_verified = true;
  // Duplicates, once the background hashing has found any.
  const auto [duplicate_files, duplicate_sets] = duplicate_counts(state);
  // The chip also stays while its filter is on without any duplicates, since otherwise the user
  // could not turn the filter off again. Only the button beside it is disabled then.
  if (duplicate_sets > 0 || state.only_duplicates) {
    const std::string chip = fmt::format("Duplicates ({})", count_text(duplicate_files));
    next_in_row(first, chip_width(chip), 12, right);
    if (chip_toggle(chip, state.only_duplicates, 0)) ask.only_duplicates = !state.only_duplicates;
    next_in_row(first, button_width("Tick one of each", false), 8, right);
    if (secondary_button("Tick one of each", duplicate_sets > 0)) ask.tick_one_of_each = true;
  }
  const bool any_selected = state.selected_file.has_value();
  next_in_row(first, button_width("Tick selected", false), 12, right);
  if (secondary_button("Tick selected", any_selected)) ask.tick_selected = true;
  next_in_row(first, button_width("Untick selected", false), 8, right);
  if (secondary_button("Untick selected", any_selected)) ask.tick_selected = false;
  const TickedTotals ticked = ticked_totals(state);
  // The counts are not measured before they are placed: a flat 300 pixels decides whether they
  // stay on this line.
  next_in_row(first, 300, 12, right);
  ImGui::AlignTextToFramePadding();
  // Ticks stay as they are when the filters change; ticked files out of
  // sight are said, since the Recover button counts them.
  const std::string counts = fmt::format("{} shown of {}   {} ticked ({})", count_text(state.shown_rows.size()),
                                         count_text(state.scan_result->files.size()), count_text(ticked.count),
                                         size_text(ticked.bytes));
  if (ticked.hidden == 0) {
    muted_text(counts);
  } else {
    coloured_text(fmt::format("{}, {} of them hidden by the filters", counts, count_text(ticked.hidden)),
                  palette().warning_text, fonts().regular_14, "hidden-ticked");
  }
}

// A width of 0 means the column is not drawn, and header_row and file_row both then skip it
// together with its gap. SortColumn::None marks a title that cannot be clicked to sort.
struct Column {
  const char* title;
  SortColumn sort;
  float width;
};

// Tick, Name, Folder, Size, Modified, Taken, Found as, Verified, Condition,
// in a list of the given inner width. Name and Folder share what the others
// leave; when that is too little, Modified gives up its place first, then
// Taken (width 0: not drawn). Every column fits inside the list, down to
// the smallest window.
constexpr float kTick = 26, kSize = 84, kModified = 116, kTaken = 116, kFoundAs = 96, kVerified = 22,
                kCondition = 60, kScrollBar = 14;
// What Name and Folder must have together before an optional column is let in. With the fixed
// columns and gaps it makes kListLeast 490 pixels.
constexpr float kNamesLeast = 140;
// Without Modified and Taken: what a list needs to show Name and Folder as well.
constexpr float kListLeast =
    kTick + kSize + kFoundAs + kVerified + kCondition + kScrollBar + 6 * kCellGap + kNamesLeast;
constexpr std::size_t kColumns = 9;
// The Verified cell's place in the array that columns() returns. file_row uses plain numbers for
// the other cells, so moving a column means changing that array, this constant and those numbers
// together.
constexpr std::size_t kVerifiedColumn = 7;

// Taken is drawn only for a list where some file has a date taken.
std::array<Column, kColumns> columns(float available, bool dated) {
  // Seven columns are always drawn, which makes six gaps, and with the scroll bar the fixed part
  // comes to 350. Taken and Modified cost 124 each with their gap. In a dated list Taken appears
  // from 614 pixels and Modified from 738. At 700 only Taken is drawn, leaving 226: about 127 for
  // Name and 99 for Folder.
  const float fixed = kTick + kSize + kFoundAs + kVerified + kCondition + 6 * kCellGap + kScrollBar;
  const bool taken = dated && available - fixed - kTaken - kCellGap >= kNamesLeast;
  const float before_modified = fixed + (taken ? kTaken + kCellGap : 0.0f);
  // In a dated list Modified waits until Taken has its place. Without the first condition it would
  // slip in just where Taken had been found too wide, as both are equally wide. In an undated list
  // it competes with nothing and appears from 614 pixels.
  const bool modified = (taken || !dated) && available - before_modified - kModified - kCellGap >= kNamesLeast;
  const float others = fixed + (taken ? kTaken + kCellGap : 0.0f) + (modified ? kModified + kCellGap : 0.0f);
  // The floor keeps both widths above zero: a width of 0 would hide the column, and Name must
  // never disappear.
  const float w = std::max(available - others, 40.0f);
  return {{{"", SortColumn::None, kTick},
           {"Name", SortColumn::Name, 0.56f * w},
           {"Folder", SortColumn::Folder, 0.44f * w},
           {"Size", SortColumn::Size, kSize},
           {"Modified", SortColumn::Modified, modified ? kModified : 0.0f},
           {"Taken", SortColumn::Taken, taken ? kTaken : 0.0f},
           {"Found as", SortColumn::FoundAs, kFoundAs},
           {"Verified", SortColumn::None, kVerified},
           {"Condition", SortColumn::Condition, kCondition}}};
}

// The verifier's answer as a small icon centred in its cell: a tick when
// the file was read whole and holds together, a warning sign when it is
// damaged, nothing while it is not checked.
void verdict_icon(ImDrawList* draw, ImVec2 centre, VerifyOutcome outcome, ImU32 good, ImU32 bad) {
  // Drawn as lines, so the icon needs no glyph in any font. Good and bad colours are parameters
  // because the header draws the same tick in a muted tone. An outcome of NotChecked matches
  // neither branch and leaves the cell empty.
  if (outcome == VerifyOutcome::Verified) {
    draw->PathLineTo(ImVec2(centre.x - 5, centre.y));
    draw->PathLineTo(ImVec2(centre.x - 1.5f, centre.y + 3.5f));
    draw->PathLineTo(ImVec2(centre.x + 5, centre.y - 4));
    draw->PathStroke(good, 0, 1.8f);
  } else if (outcome == VerifyOutcome::Damaged) {
    draw->AddTriangle(ImVec2(centre.x, centre.y - 6), ImVec2(centre.x + 6.5f, centre.y + 5.5f),
                      ImVec2(centre.x - 6.5f, centre.y + 5.5f), bad, 1.6f);
    draw->AddLine(ImVec2(centre.x, centre.y - 2), ImVec2(centre.x, centre.y + 1.5f), bad, 1.6f);
    draw->AddCircleFilled(ImVec2(centre.x, centre.y + 3.6f), 0.9f, bad);
  }
}

std::string verdict_tip(const Verdict& verdict) {
  switch (verdict.outcome) {
    case VerifyOutcome::Verified: return "Verified: the file was read whole and holds together.";
    case VerifyOutcome::Damaged: return "Damaged: " + verdict.reason;
    // An unchecked file leaves the switch for the shared ending, where the reason is added only if
    // there is one.
    case VerifyOutcome::NotChecked: break;
  }
  return verdict.reason.empty() ? std::string("Not checked.") : "Not checked: " + verdict.reason;
}

// Titles are painted at computed positions over invisible sort buttons, walking x exactly as
// file_row does, so titles and cells line up. It only reports the column clicked; which way to
// sort is left to sort_by_column.
void header_row(const AppState& state, RecoverAsk& ask, const std::array<Column, kColumns>& cols) {
  const Palette& p = palette();
  ImFont* font = fonts().semibold_13;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  float x = start.x;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const Column& col = cols[i];
    if (col.width == 0.0f) continue;
    if (i == kVerifiedColumn) {
      // Too narrow for its title: a tick stands for it, the title is its tooltip.
      ImGui::SetCursorScreenPos(ImVec2(x, start.y));
      // Nothing but painting happens in this cell, so the Dummy supplies the item that the hover
      // test below asks about.
      ImGui::Dummy(ImVec2(col.width, kHeaderHeight));
      record_widget("column", col.title);
      verdict_icon(draw, ImVec2(x + col.width * 0.5f, start.y + kHeaderHeight * 0.5f), VerifyOutcome::Verified,
                   p.muted, p.muted);
      if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Verified: the file was read whole and holds together. A warning sign: it is damaged.");
    } else if (col.sort != SortColumn::None) {
      ImGui::SetCursorScreenPos(ImVec2(x, start.y));
      // All sort buttons share the label "##sort"; the title pushed as an ID keeps them apart, so
      // no two columns may have the same title.
      ImGui::PushID(col.title);
      if (ImGui::InvisibleButton("##sort", ImVec2(col.width, kHeaderHeight))) ask.sort = col.sort;
      const bool hovered = ImGui::IsItemHovered();
      ImGui::PopID();
      const bool sorted = state.sort_column == col.sort;
      record_widget("column", col.title, true, sorted);
      std::string label = col.title;
      if (sorted) label += state.sort_descending ? " \u2193" : " \u2191";
      const float y = start.y + (kHeaderHeight - font->FontSize) * 0.5f;
      draw->AddText(font, font->FontSize, ImVec2(x, y), sorted || hovered ? p.text : p.muted, label.c_str());
    }
    x += col.width + kCellGap;
  }
  // The buttons have left the layout cursor at the last title. Going back to the start and laying
  // one Dummy over the whole header puts what follows below it, whatever the last column drawn
  // was.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(x - start.x, kHeaderHeight));
}

// The mark of a file with the same content as others ("=2"): the count on a
// small chip of the accent colour, which stands out on a selected row too.
void same_content_chip(ImDrawList* draw, ImVec2 at, const std::string& mark, float width) {
  const Palette& p = palette();
  ImFont* font = fonts().semibold_13;
  // The mark starts 4 pixels in, and both callers pass the text's width plus 8, so 4 pixels remain
  // on the right.
  draw->AddRectFilled(at, ImVec2(at.x + width, at.y + 18), p.accent, 4);
  draw->AddText(font, font->FontSize, ImVec2(at.x + 4, at.y + (18 - font->FontSize) * 0.5f), p.on_accent, mark.c_str());
}

// Text painted left-aligned and centred in a cell; text wider than the cell
// ends in an ellipsis. Returns whether it was shortened.
bool cell_text(ImDrawList* draw, ImFont* font, float x, float y, float width, ImU32 colour, std::string_view text) {
  // The text is shortened to the cell first; the clip rectangle then holds back whatever a glyph
  // still paints beyond it.
  const std::string shown = fit_to_width(font, text, width);
  const ImVec4 clip(x, y, x + width, y + kRowHeight);
  draw->AddText(font, font->FontSize, ImVec2(x, y + (kRowHeight - font->FontSize) * 0.5f), colour, shown.c_str(),
                nullptr, 0.0f, &clip);
  return shown != text;
}

// Empty when the file has no date or the conversion to local time fails, so the cell stays blank
// instead of showing a made-up date.
std::string modified_text(const FoundFile& file) {
  if (!file.modified) return "";
  const auto local = platform::utc_to_local_time(*file.modified);
  if (!local) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local->year, local->month, local->day, local->hour,
                     local->minute);
}

// Draws one row in steps that depend on each other: the tick box, the painted cells, then one wide
// invisible button over the cells. Its hover and press decide the background, the selection and
// the tooltip. x runs along the cells and ends past the last one, which gives the button its
// width. Clicks, keys and ticks go into ask; nothing in the state changes.
void file_row(const AppState& state, RecoverAsk& ask, std::size_t row, const std::array<Column, kColumns>& cols) {
  // Two numbers name a file here: row is its place among the rows shown, index its place in the
  // scan result. ask.select carries the row, while ticks, verdicts and open_large use the index.
  // Mixing them up goes unnoticed until the list is sorted or filtered.
  const std::size_t index = state.shown_rows[row];
  const Palette& p = palette();
  const FoundFile& file = state.scan_result->files[index];
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Whether the row is hovered is known only after its cells are painted, yet the background
  // belongs under them. So the cells go to channel 1 and the background later to channel 0. The
  // merge at the end is needed on every path, so there must be no early return after this line.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);

  // The ticks may hold fewer entries than there are files; a file beyond them counts as not
  // ticked.
  bool ticked = index < state.ticks.size() && state.ticks[index];
  // The ID comes from the file and not from the row, so a control keeps its identity when sorting
  // or filtering moves the file elsewhere.
  ImGui::PushID(static_cast<int>(index));
  ImGui::SetCursorScreenPos(ImVec2(start.x + 1, start.y + 1));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
  // The keyboard ticks through the row (Space), so the box is no stop of its own.
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav | ImGuiItemFlags_NoTabStop, true);
  if (ImGui::Checkbox("##tick", &ticked)) ask.tick = std::pair(index, ticked);
  ImGui::PopItemFlag();
  ImGui::PopStyleVar();
  ImGui::PopID();
  record_widget("tick", printable_text(file.name), true, ticked);

  float x = start.x + cols[0].width + kCellGap;
  bool shortened = false;
  // Paints a cell and moves x on by its width and gap. A hidden column moves nothing, just as in
  // header_row; otherwise every later cell would stand beside its title.
  auto next = [&](std::size_t col, ImFont* font, ImU32 colour, std::string_view text) {
    if (cols[col].width == 0.0f) return;
    shortened |= cell_text(draw, font, x, start.y, cols[col].width, colour, text);
    x += cols[col].width + kCellGap;
  };
  // Names come from the card: control characters are shown escaped, so a
  // newline cannot spill into the next row.
  const std::string name = printable_text(file.name);
  std::string folder;
  for (const std::string& part : file.folder) {
    if (!folder.empty()) folder += '\\';
    folder += printable_text(part);
  }
  // A file with the same content as others is marked at the end of its name.
  const std::size_t others = same_content_files(state, index);
  // Stays 0 when no chip is drawn, which the tooltip test further down takes to mean that there is
  // no mark.
  float mark_left = 0;
  // In a name column of 60 pixels or less a chip would leave hardly anything of the name, so the
  // name is drawn alone. Otherwise the name gives up the chip's width and 4 pixels more, and the
  // chip sits at the column's right end.
  if (others > 0 && cols[1].width > 60) {
    const float name_x = x;
    const std::string mark = same_content_mark(others);
    const float mark_width = text_width(fonts().semibold_13, mark) + 8;
    shortened |= cell_text(draw, fonts().regular_14, x, start.y, cols[1].width - mark_width - 4, p.text, name);
    mark_left = name_x + cols[1].width - mark_width;
    same_content_chip(draw, ImVec2(mark_left, start.y + (kRowHeight - 18) * 0.5f), mark, mark_width);
    record_widget("same-content", name + "  " + mark);
    x += cols[1].width + kCellGap;
  } else {
    next(1, fonts().regular_14, p.text, name);
  }
  next(2, fonts().regular_13, p.muted, folder);
  next(3, fonts().mono_12, p.muted, size_text(file.size));
  // next ignores the text of a hidden column, but the text would be made before the call; the test
  // saves converting a date for each row in view. The Taken cell below does the same.
  next(4, fonts().mono_12, p.muted, cols[4].width == 0.0f ? std::string() : modified_text(file));
  next(5, fonts().mono_12, p.muted, cols[5].width == 0.0f || !file.taken ? std::string() : taken_text(*file.taken).substr(0, 16));
  next(6, fonts().regular_13, p.muted, source_label(file.source));
  const Verdict& verdict = verdict_of(state, index);
  // Remembered because x moves on, and the tooltip has to tell later whether the mouse is over
  // this cell.
  const float verdict_x = x;
  verdict_icon(draw, ImVec2(x + cols[kVerifiedColumn].width * 0.5f, start.y + kRowHeight * 0.5f), verdict.outcome,
               p.success_text, p.error_text);
  x += cols[kVerifiedColumn].width + kCellGap;
  const Condition c = shown_condition(state, index);
  // Any condition other than Good and Check gets the error colour.
  const ImU32 colour = c == Condition::Good ? p.success_text : c == Condition::Check ? p.warning_text : p.error_text;
  next(8, fonts().semibold_13, colour, condition_label(c));

  // The row beside the tick box selects the file (and shows its preview).
  const float row_left = start.x + cols[0].width + kCellGap;
  // The button starts right of the tick box, so a click on the box ticks the file without also
  // selecting the row.
  ImGui::SetCursorScreenPos(ImVec2(row_left, start.y));
  ImGui::PushID(static_cast<int>(index));
  const ImGuiIO& io = ImGui::GetIO();
  const bool pressed = ImGui::InvisibleButton("##row", ImVec2(std::max(x - row_left, 1.0f), kRowHeight));
  // ImGui's public calls report a press by mouse and by keyboard alike. The internal context tells
  // them apart: its NavActivateId is this button's ID when the key was used.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = ImGui::GetItemID();
  const bool by_keyboard = g.NavActivateId == id;
  // An invisible button draws no focus frame of its own, so the keyboard user would not see which
  // row has the focus.
  ImGui::RenderNavHighlight(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), id);
  ImGui::PopID();
  // The keyboard case is tested first because Space also counts as a press; in the mouse branch it
  // would select the row again, not tick the selection. The last branch follows the focus as the
  // keys move it, and asks only while the selected file is another one, so it does not repeat in
  // every frame.
  if (pressed && by_keyboard) {
    ask.tick_selection = true;  // Space on the row with the keyboard's focus
  } else if (pressed) {
    ask.select = RecoverAsk::Select{row, io.KeyShift, io.KeyCtrl};
  } else if (ImGui::IsItemFocused() && io.NavVisible && state.selected_file != index) {
    // The keyboard moved here (arrows, Page Up/Down, Home, End).
    ask.select = RecoverAsk::Select{row, io.KeyShift, false};
  }
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) ask.open_large = index;
  // The binary search needs state.selection sorted by file index. The selected file is compared on
  // its own, so it is highlighted whether or not the list of selected files holds it.
  const bool selected = state.selected_file == index ||
                        std::binary_search(state.selection.begin(), state.selection.end(), index);
  // The background goes to channel 0, under the cells already painted, and painting then returns
  // to channel 1.
  if (selected || ImGui::IsItemHovered()) {
    draw->ChannelsSetCurrent(0);
    draw->AddRectFilled(ImVec2(row_left - 4, start.y), ImVec2(x - kCellGap + 4, start.y + kRowHeight),
                        selected ? p.accent_soft : p.chip, 4);
    draw->ChannelsSetCurrent(1);
  }
  record_widget("row", name, true, selected);
  record_widget(verdict.outcome == VerifyOutcome::Verified  ? "verified"
                : verdict.outcome == VerifyOutcome::Damaged ? "damaged"
                                                            : "not-checked",
                name);
  // The hover tests from here on mean the row's button, as ImGui answers for the last item
  // submitted. A widget placed between the button and these lines would make them speak of that
  // widget instead. The mouse's x then tells which cell it is over.
  const bool on_verdict = ImGui::IsItemHovered() && io.MousePos.x >= verdict_x &&
                          io.MousePos.x < verdict_x + cols[kVerifiedColumn].width;
  const bool on_mark = ImGui::IsItemHovered() && others > 0 && mark_left > 0 && io.MousePos.x >= mark_left &&
                       io.MousePos.x < row_left + cols[1].width;
  if (on_verdict) {
    ImGui::SetTooltip("%s", verdict_tip(verdict).c_str());
  } else if (on_mark) {
    // The words are written for the middle of a sentence; here they open one, so the first letter
    // becomes a capital. This counts on the text beginning with an s.
    std::string tip = same_content_words(others);
    tip[0] = 'S';
    ImGui::SetTooltip("%s.\nThe \"Duplicates\" filter shows them together.", tip.c_str());
  } else if (ImGui::IsItemHovered()) {
    // A shortened name or folder is shown whole above the notes.
    std::string tip = shortened ? (folder.empty() ? name : folder + "\\" + name) : "";
    const std::string notes = shown_notes(state, index);
    if (!tip.empty() && !notes.empty()) tip += '\n';
    tip += notes;
    if (!tip.empty()) ImGui::SetTooltip("%s", tip.c_str());
  }
  draw->ChannelsMerge();
}

// Beside the table: the selected photo fitted into the panel, a spinner
// while it is decoded, or "No preview" and why; then the file's details.
void preview_panel(const AppState& state, const FoundFile& file, float width, float height) {
  const Palette& p = palette();
  Frame frame(FrameLook{p.card, p.border, 1.0f, 10.0f, ImVec2(10, 10)}, width);
  const float inner = frame.inner_width();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImFont* font = fonts().semibold_14;
  // The name is cut off at the panel's edge instead of wrapping, so the title takes one line and
  // the height left for the picture does not depend on the name.
  const ImVec4 clip(top.x, top.y, top.x + inner, top.y + font->FontSize + 4);
  const std::string name = printable_text(file.name);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, top, p.text, name.c_str(), nullptr, 0.0f, &clip);
  ImGui::Dummy(ImVec2(inner, font->FontSize + 2));
  // Three answers are possible: null while the picture is still being decoded, a preview without a
  // texture when there is none to show, with a reason if one is known, and a preview with a
  // texture.
  const Preview* preview = selected_preview(state);
  const bool picture = previewable(file);
  // The picture leaves room for the details under it.
  const float area = std::min(inner, (height - 20 - font->FontSize) * 0.55f);
  // A photo in a format the window does not decode gets its reason. For any other file that has no
  // preview the reason is empty and nothing is said, as nobody expects a picture of it.
  if (!picture) {
    if (const std::string reason = undecoded_photo_reason(file); !reason.empty())
      muted_text("No preview: " + reason + ".");
  } else if (preview == nullptr) {
    spinner(8, p.accent);
    record_widget("preview-waiting", file.name);
  } else if (!preview->texture) {
    muted_text(preview->reason.empty() ? std::string("No preview") : "No preview: " + preview->reason + ".");
  } else {
    // Fits the picture into a square without changing its proportions: 480 by 320 in an area of
    // 160 gives a scale of 1/3 and 160 by 107 pixels. The scale may exceed 1, so small pictures
    // are enlarged here, unlike in large_view.
    const float scale = std::min(area / static_cast<float>(preview->width), area / static_cast<float>(preview->height));
    const ImVec2 size(static_cast<float>(preview->width) * scale, static_cast<float>(preview->height) * scale);
    ImGui::Image(*preview->texture, size);
    record_widget("preview", file.name);
  }
  if (file.includes_unreadable)
    coloured_text("Grey areas were never read from the card.", p.muted, fonts().regular_12, "preview-note");
  if (state.selected_file) {
    const Verdict& verdict = verdict_of(state, *state.selected_file);
    if (verdict.outcome == VerifyOutcome::Damaged)
      coloured_text("Damaged: " + verdict.reason, p.error_text, fonts().regular_12, "preview-damage");
    // The details, as many lines as the panel has room for.
    ImFont* small = fonts().regular_12;
    for (const std::string& line : file_details(state, *state.selected_file)) {
      // ImGui measures with the current font, but the line is drawn in the small one, so the
      // wrapped height is scaled by the two sizes. At 14 and 12 pixels, a measured 28 counts as
      // 24.
      const float needed = ImGui::CalcTextSize(line.c_str(), nullptr, false, inner).y * small->FontSize /
                           ImGui::GetFontSize();
      // Stops at the first line that does not fit, even if a shorter one further on would, so the
      // details shown are an unbroken beginning of the list.
      if (ImGui::GetCursorScreenPos().y - top.y + needed > height - 24) break;
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
      coloured_text(line, p.muted, small, "detail");
      ImGui::PopTextWrapPos();
    }
  }
  // Fills the rest, so the panel reaches the height of the list beside it however little it has to
  // say. The 20 are the frame's upper and lower margins.
  ImGui::Dummy(ImVec2(inner, std::max(height - 20 - (ImGui::GetCursorScreenPos().y - top.y), 0.0f)));
}

// table chooses between these two. Both must put the files they draw into ask.in_view, because
// apply uses it to decide which files are verified first and, in the grid, which thumbnails are
// made.
void list_frame(const AppState& state, RecoverAsk& ask, float width, float height);
void grid_frame(const AppState& state, RecoverAsk& ask, float width, float height);

// The list, and beside it the selected file's preview (of a photo) and details.
void table(const AppState& state, RecoverAsk& ask, float width, float height) {
  constexpr float kPreviewWidth = 210, kPreviewLeast = 160, kPreviewGap = 12;
  const FoundFile* selected = nullptr;
  if (state.selected_file && *state.selected_file < state.scan_result->files.size())
    selected = &state.scan_result->files[*state.selected_file];
  // The list keeps room for every column it must show: the preview narrows
  // first, and folds away where even a narrow one leaves too little.
  float preview = 0;
  if (selected != nullptr) {
    const float list_least = kListLeast + 20;  // the list frame's margins
    // The list needs 490 pixels and 20 for its margins. From a width of 732 the preview has its
    // full 210; at 700 it gets 178; below 682 less than 160 would remain, so it folds away and the
    // list takes the whole width.
    preview = std::min(kPreviewWidth, width - kPreviewGap - list_least);
    if (preview < kPreviewLeast) preview = 0;
  }
  if (state.grid) grid_frame(state, ask, preview > 0 ? width - preview - kPreviewGap : width, height);
  else list_frame(state, ask, preview > 0 ? width - preview - kPreviewGap : width, height);
  if (preview > 0) {
    ImGui::SameLine(0, kPreviewGap);
    preview_panel(state, *selected, preview, height);
  }
}


// kGridName is the height of the name line under a cell, kGridGap the space between cells in both
// directions. grid_size and grid_frame both build the line height from them.
constexpr float kGridName = 18, kGridGap = 8;
constexpr float kTickPadding = 3;  // around the tick box in a cell's corner
// The cell's square and the picture in it: 148 and 128, smaller when the
// window is too short for two whole lines of them (the picture's margin
// narrows with it, and the cell is never under 80: at the smallest window,
// with the date bar showing, that still leaves two whole lines).
struct GridSize {
  float cell = 148;
  float picture = 128;
};
// From 340 pixels on two full lines fit and the defaults stay. At 304 a line has 148, less 18 for
// the name: a cell of 130 with a picture of 113. The picture's formula meets the default at 148,
// giving 128, and gives 72 at the least cell of 80, so nothing jumps as the window shrinks.
GridSize grid_size(float rows_height) {
  GridSize size;
  // Two lines of cell and name, the gap between them.
  const float two_lines = (rows_height - kGridGap) / 2 - kGridName;
  if (two_lines < size.cell) {
    size.cell = std::max(std::floor(two_lines), 80.0f);
    // The margin narrows from 10 at full size to 4 at the smallest.
    size.picture = std::floor(size.cell - 8 - (size.cell - 80) * 12 / 68);
  }
  return size;
}

// The picture of a cell: the thumbnail fitted in its square, else the
// file's extension large with a line of text (a video's length and frame
// size, or why there is no picture), grey until it is made.
void grid_picture(const AppState& state, std::size_t index, ImVec2 box_min, float box) {
  const Palette& p = palette();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Null means the thumbnail is still to be made; an entry without a texture means that it was
  // tried and only a text came of it. The first draws the extension alone, the second adds the
  // text.
  const Thumbnail* thumbnail = state.thumbnails.find(index);
  if (thumbnail != nullptr && thumbnail->texture && thumbnail->width > 0 && thumbnail->height > 0) {
    // The smaller of the two ratios fits the whole picture in; the space left over is halved on
    // both sides to centre it.
    const float scale = std::min(box / static_cast<float>(thumbnail->width), box / static_cast<float>(thumbnail->height));
    const ImVec2 size(static_cast<float>(thumbnail->width) * scale, static_cast<float>(thumbnail->height) * scale);
    const ImVec2 at(box_min.x + (box - size.x) * 0.5f, box_min.y + (box - size.y) * 0.5f);
    draw->AddImage(*thumbnail->texture, at, ImVec2(at.x + size.x, at.y + size.y));
    record_widget("thumbnail", state.scan_result->files[index].name);
    return;
  }
  draw->AddRectFilled(box_min, ImVec2(box_min.x + box, box_min.y + box), p.chip, 6);
  const FoundFile& file = state.scan_result->files[index];
  std::string type = extension_of(file.name);
  // Only the letters a to z are raised. The bytes of other characters in a name stay untouched,
  // which the C library's toupper would not promise in every locale.
  for (char& c : type) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  ImFont* big = fonts().semibold_14;
  const float type_width = text_width(big, type);
  draw->AddText(big, big->FontSize, ImVec2(box_min.x + (box - type_width) * 0.5f, box_min.y + box * 0.5f - 16),
                p.muted, type.c_str());
  if (thumbnail == nullptr) return;  // being made
  ImFont* small = fonts().regular_12;
  const ImVec4 clip(box_min.x + 4, box_min.y, box_min.x + box - 4, box_min.y + box);
  draw->AddText(small, small->FontSize, ImVec2(box_min.x + 6, box_min.y + box * 0.5f + 4), p.muted,
                thumbnail->text.c_str(), nullptr, box - 12, &clip);
  record_widget("thumbnail-text", thumbnail->text);
}

void grid_cell(const AppState& state, RecoverAsk& ask, std::size_t row, ImVec2 at, GridSize size) {
  const float kGridCell = size.cell, kGridPicture = size.picture;
  const std::size_t index = state.shown_rows[row];
  const FoundFile& file = state.scan_result->files[index];
  const Palette& p = palette();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::PushID(static_cast<int>(index));
  ImGui::SetCursorScreenPos(at);
  const bool pressed = ImGui::InvisibleButton("##cell", ImVec2(kGridCell, kGridCell + kGridName));
  const bool hovered = ImGui::IsItemHovered();
  // The tick box is submitted later and lies inside this button. Without this call the button
  // would keep the mouse for itself and the box could not be clicked.
  ImGui::SetItemAllowOverlap();
  if (pressed) ask.select = RecoverAsk::Select{row, io.KeyShift, io.KeyCtrl};
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) ask.open_large = index;
  const bool selected = state.selected_file == index ||
                        std::binary_search(state.selection.begin(), state.selection.end(), index);
  // The button came before any painting, so hover is already known and the background can simply
  // be drawn first. No split channels are needed as in file_row.
  if (selected || hovered)
    draw->AddRectFilled(at, ImVec2(at.x + kGridCell, at.y + kGridCell + kGridName), selected ? p.accent_soft : p.chip, 6);
  const float margin = (kGridCell - kGridPicture) * 0.5f;
  grid_picture(state, index, ImVec2(at.x + margin, at.y + margin), kGridPicture);
  // The parts never read are grey in the picture; the badges say the rest.
  const Condition c = shown_condition(state, index);
  const ImU32 colour = c == Condition::Good ? p.success_text : c == Condition::Check ? p.warning_text : p.error_text;
  const std::string_view label = condition_label(c);
  ImFont* badge_font = fonts().semibold_13;
  const float badge_width = text_width(badge_font, label) + 10;
  const ImVec2 badge_min(at.x + kGridCell - margin - badge_width, at.y + margin + 2);
  draw->AddRectFilled(badge_min, ImVec2(badge_min.x + badge_width, badge_min.y + 18), p.card, 4);
  draw->AddText(badge_font, badge_font->FontSize, ImVec2(badge_min.x + 5, badge_min.y + 1), colour,
                std::string(label).c_str());
  const Verdict& verdict = verdict_of(state, index);
  const ImVec2 tick_min(at.x + margin + 2, at.y + margin + 2);
  // ImGui makes a check box as high as the font plus its padding twice, so this is the side of the
  // box drawn at the end. It must use the same padding as pushed there.
  const float tick_side = ImGui::GetFontSize() + 2 * kTickPadding;
  if (verdict.outcome != VerifyOutcome::NotChecked) {
    // Left of the badge, or under it where a narrow cell leaves no room
    // beside the tick.
    constexpr float kRadius = 10;
    ImVec2 centre(badge_min.x - kRadius - 2, badge_min.y + 9);
    // Take a badge 50 wide and a 14-pixel font. In a cell of 148 the circle's left edge is at 66,
    // well clear of the tick box, which ends at 32. In a cell of 80 it would be at 4, on top of
    // the box, so the circle moves under the badge, flush with its right end.
    if (centre.x - kRadius < tick_min.x + tick_side + 2)
      centre = ImVec2(badge_min.x + badge_width - kRadius, badge_min.y + 18 + 2 + kRadius);
    draw->AddCircleFilled(centre, kRadius, p.card);
    verdict_icon(draw, centre, verdict.outcome, p.success_text, p.error_text);
    record_area("verdict", printable_text(file.name), ImVec2(centre.x - kRadius, centre.y - kRadius),
                ImVec2(centre.x + kRadius, centre.y + kRadius));
  }
  const std::string name = printable_text(file.name);
  if (const std::size_t others = same_content_files(state, index); others > 0) {
    const std::string mark = same_content_mark(others);
    const float mark_width = text_width(fonts().semibold_13, mark) + 8;
    // The chip is 18 high and starts 20 above the picture's lower edge, so it ends 2 pixels inside
    // it, in the corner that tick box and badge leave free.
    same_content_chip(draw, ImVec2(at.x + margin + 2, at.y + margin + kGridPicture - 20), mark, mark_width);
    record_widget("same-content", name + "  " + mark);
  }
  // The name may reach a little into the gaps beside its cell.
  const std::string shown = fit_to_width(fonts().regular_13, name, kGridCell + kGridGap - 2);
  // A name may be 6 pixels wider than its cell. Centring then lets it stick out by 3 on each side,
  // which still leaves 2 of the 8-pixel gap between neighbouring names.
  draw->AddText(fonts().regular_13, fonts().regular_13->FontSize,
                ImVec2(at.x + (kGridCell - text_width(fonts().regular_13, shown)) * 0.5f, at.y + kGridCell - 2),
                p.text, shown.c_str());
  record_widget("cell", name, true, selected);
  if (hovered && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    std::string tip = name + "   " + size_text(file.size);
    if (file.taken) tip += "\nTaken " + taken_text(*file.taken);
    const std::string notes = shown_notes(state, index);
    if (!notes.empty()) tip += "\n" + notes;
    ImGui::SetTooltip("%s", tip.c_str());
  }
  // The tick in the corner, above the cell.
  bool ticked = index < state.ticks.size() && state.ticks[index];
  // Submitted after the cell's button so that it lies above it; the ID pushed at the top still
  // holds, so each file's box has its own identity.
  ImGui::SetCursorScreenPos(tick_min);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(kTickPadding, kTickPadding));
  if (ImGui::Checkbox("##tick", &ticked)) ask.tick = std::pair(index, ticked);
  ImGui::PopStyleVar();
  record_widget("tick", printable_text(file.name), true, ticked);
  ImGui::PopID();
}

// Lays the shown files out in lines of equal cells inside a scrolled child, drawing only the lines
// in view. Besides the cells it leaves two lists in ask: the files in view, and those of the next
// two lines, so their thumbnails can be made ahead.
void grid_frame(const AppState& state, RecoverAsk& ask, float width, float height) {
  const Palette& p = palette();
  Frame frame(FrameLook{p.card, p.border, 1.0f, 10.0f, ImVec2(10, 10)}, width);
  const float inner = frame.inner_width();
  const float rows_height = std::max(height - 20, 60.0f);
  const GridSize size = grid_size(rows_height);
  const float kGridCell = size.cell;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild("##grid", ImVec2(inner, rows_height), false);
  // n cells need only n - 1 gaps, so one gap is added to the width before dividing. With 810
  // pixels and cells of 148, (810 - 14 + 8) / 156 gives 5, which take 772 of the 796 beside the
  // scroll bar. A very narrow view still gets one column.
  const int columns = std::max(1, static_cast<int>((inner - kScrollBar + kGridGap) / (kGridCell + kGridGap)));
  const std::size_t count = state.shown_rows.size();
  // Rounded up, so that a last line only partly filled counts as well: 11 files in 5 columns make
  // 3 lines.
  const auto lines = static_cast<int>((count + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns));
  // Must equal what each line really takes: the Dummy of cell and name, plus the item spacing
  // pushed below. If they differ, the clipper picks the wrong lines for the scroll position.
  const float line_height = kGridCell + kGridName + kGridGap;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kGridGap, kGridGap));
  // Only the lines in view are laid out, however many photos the scan found.
  ImGuiListClipper clipper;
  clipper.Begin(lines, line_height);
  int last_line = -1;
  while (clipper.Step())
    for (int line = clipper.DisplayStart; line < clipper.DisplayEnd; ++line) {
      const ImVec2 start = ImGui::GetCursorScreenPos();
      for (int column = 0; column < columns; ++column) {
        const std::size_t row = static_cast<std::size_t>(line) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(column);
        if (row >= count) break;
        grid_cell(state, ask, row, ImVec2(start.x + static_cast<float>(column) * (kGridCell + kGridGap), start.y), size);
        ask.in_view.push_back(state.shown_rows[row]);
      }
      // The cells were placed by hand and moved the cursor about. Back at the line's start, one
      // Dummy stands for the whole line, so each line has the height promised to the clipper, even
      // one that is not full.
      ImGui::SetCursorScreenPos(start);
      ImGui::Dummy(ImVec2(inner - kScrollBar, kGridCell + kGridName));
      last_line = std::max(last_line, line);
    }
  // The next two lines' thumbnails are made while these are looked at.
  for (std::size_t row = static_cast<std::size_t>(last_line + 1) * static_cast<std::size_t>(columns);
       row < std::min(count, static_cast<std::size_t>(last_line + 3) * static_cast<std::size_t>(columns)); ++row)
    ask.ahead.push_back(state.shown_rows[row]);
  // Space or Enter opens the selected photo large.
  if (ImGui::IsWindowFocused() && state.selected_file &&
      (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false) ||
       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)))
    ask.open_large = *state.selected_file;
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

// In place of the list: the file's picture fitted to the page, or at 100 %
// (of the decoded picture, which fits kLargePreviewSide) in a scrolled view;
// the arrows step through the shown files, Escape goes back.
void large_view(const AppState& state, RecoverAsk& ask, float width) {
  const Palette& p = palette();
  // The caller must have made sure that a large file is set and lies within the scan result;
  // recover_page tests both before it comes here.
  const std::size_t index = *state.large_file;
  const FoundFile& file = state.scan_result->files[index];
  // The open file need not be among the shown rows, as a filter can hide it. Then there is no "n
  // of m" in the title, Previous and Next are disabled, and row has no meaning; each use of it is
  // guarded by listed.
  const auto at = std::find(state.shown_rows.begin(), state.shown_rows.end(), index);
  const std::size_t row = static_cast<std::size_t>(at - state.shown_rows.begin());
  const bool listed = at != state.shown_rows.end();
  if (secondary_button("Back to the list")) ask.close_large = true;
  ImGui::SameLine(0, 8);
  if (secondary_button("Previous", listed && row > 0)) ask.large_step = -1;
  ImGui::SameLine(0, 8);
  if (secondary_button("Next", listed && row + 1 < state.shown_rows.size())) ask.large_step = 1;
  ImGui::SameLine(0, 8);
  // The label names what a click will bring, not the present state.
  if (secondary_button(state.large_actual_size ? "Fit" : "100 %")) ask.large_zoom = true;
  ImGui::SameLine(0, 12);
  ImGui::AlignTextToFramePadding();
  std::string title = printable_text(file.name);
  if (listed) title += fmt::format("   {} of {}", count_text(row + 1), count_text(state.shown_rows.size()));
  if (file.taken) title += "   taken " + taken_text(*file.taken);
  muted_text(title);
  const Verdict& verdict = verdict_of(state, index);
  if (verdict.outcome == VerifyOutcome::Damaged)
    coloured_text("Damaged: " + verdict.reason, p.error_text, fonts().regular_14, "large-damage");
  const float height = std::max(ImGui::GetContentRegionAvail().y - 8, 100.0f);
  // After a step the state may still hold the picture of the file before. Comparing the index
  // shows the spinner until the right one arrives, not the wrong photo under the new name.
  const Preview* preview =
      state.large_preview && state.large_preview->index == index ? &*state.large_preview : nullptr;
  ImGui::BeginChild("##large", ImVec2(width, height), true,
                    state.large_actual_size ? ImGuiWindowFlags_HorizontalScrollbar : ImGuiWindowFlags_NoScrollbar);
  if (preview == nullptr) {
    spinner(10, p.accent);
    record_widget("large-waiting", file.name);
  } else if (!preview->texture) {
    const std::string reason = preview->reason.empty() ? std::string("No preview.") : "No preview: " + preview->reason + ".";
    muted_text(reason);
    record_widget("large-reason", reason);
  } else {
    const ImVec2 area = ImGui::GetContentRegionAvail();
    const auto w = static_cast<float>(preview->width), h = static_cast<float>(preview->height);
    // Fitting only ever shrinks, as the scale stops at 1. A picture of 1600 by 1200 in 800 by 500
    // takes the smaller ratio, 500 / 1200, and becomes about 667 by 500.
    const float scale = state.large_actual_size ? 1.0f : std::min({area.x / w, area.y / h, 1.0f});
    const ImVec2 size(w * scale, h * scale);
    if (!state.large_actual_size)
      ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + std::max((area.x - size.x) * 0.5f, 0.0f),
                                 ImGui::GetCursorPosY() + std::max((area.y - size.y) * 0.5f, 0.0f)));
    ImGui::Image(*preview->texture, size);
    record_widget("large", file.name, true, state.large_actual_size);
  }
  ImGui::EndChild();
  // Read after the buttons, so a key pressed in the same frame replaces the button's step. Left
  // and right repeat while held; Escape does not.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow))) ask.large_step = -1;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow))) ask.large_step = 1;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ask.close_large = true;
  // The buttons are disabled at either end of the list, but the keys are not, so a step past the
  // first or last file is taken back here.
  if (listed && ask.large_step < 0 && row == 0) ask.large_step = 0;
  if (listed && ask.large_step > 0 && row + 1 >= state.shown_rows.size()) ask.large_step = 0;
}

void list_frame(const AppState& state, RecoverAsk& ask, float width, float height) {
  const Palette& p = palette();
  Frame frame(FrameLook{p.card, p.border, 1.0f, 10.0f, ImVec2(10, 10)}, width);
  const float inner = frame.inner_width();
  // The Taken column also stays while a range is chosen, even if no days are listed.
  const std::array<Column, kColumns> cols = columns(inner, !state.taken_days.empty() || state.taken_range);
  header_row(state, ask, cols);
  const ImVec2 line = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(line.x, line.y + 6), ImVec2(line.x + inner, line.y + 6), p.border);
  // ImGui adds the item spacing after the Dummy, so it is left out here and the space around the
  // line comes to 12 in all.
  ImGui::Dummy(ImVec2(inner, 12 - ImGui::GetStyle().ItemSpacing.y));
  // What remains of the height after the frame's margins, the header, the 12 around the line and
  // one item spacing, and never under 60, so that at least two rows can be seen. A taller header
  // or a wider gap has to be taken off here too.
  const float rows_height = std::max(height - 20 - kHeaderHeight - 12 - ImGui::GetStyle().ItemSpacing.y, 60.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild("##rows", ImVec2(inner, rows_height), false);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kCellGap, kRowGap));
  // Only the rows in view are laid out: a deep scan can list many thousands.
  ImGuiListClipper clipper;
  // The height must be a row plus the row spacing pushed just above; the clipper works out from it
  // which rows are in view.
  clipper.Begin(static_cast<int>(state.shown_rows.size()), kRowHeight + kRowGap);
  while (clipper.Step())
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      file_row(state, ask, static_cast<std::size_t>(row), cols);
      // These are indices into the scan result, not rows, so they still name the same files after
      // apply has filtered or sorted the list.
      ask.in_view.push_back(state.shown_rows[static_cast<std::size_t>(row)]);
    }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

void save_row(const AppState& state, RecoverAsk& ask, const FolderProblems& problems, float right) {
  if (secondary_button(state.list_export.running() ? "Exporting…" : "Export list…", !state.list_export.running()))
    ask.export_list = true;
  ImGui::SameLine(0, 12);
  if (secondary_button("Choose folder")) ask.choose_folder = true;
  ImGui::SameLine(0, 12);
  // Counts all ticked files, those hidden by the filters included, since those are recovered as
  // well.
  const std::string button = fmt::format("Recover {} files", count_text(ticked_totals(state).count));
  const float width = button_width(button, true);
  // The path field takes what the button leaves.
  const float field = std::max(right - width - 12 - ImGui::GetCursorScreenPos().x, 60.0f);
  // The field edits a copy of the draft. The half-typed text and the finished folder travel
  // separately: folder_draft whenever the text changes, folder_typed when path_field reports that
  // the draft is to become the folder.
  std::string draft = state.recover_folder_draft;
  ask.folder_typed = path_field("recover folder", draft, state.recover_folder, field,
                                "No folder chosen: choose one, or type or paste its path");
  if (draft != state.recover_folder_draft) ask.folder_draft = std::move(draft);
  ImGui::SameLine(0, 12);
  // Only errors block the recovery; warnings are shown, but leave the button enabled.
  if (primary_button(button, problems.errors.empty())) ask.start_recovery = true;
}

void problem_lines(const AppState& state, const FolderProblems& problems) {
  // Errors come before warnings, so that with little room it is a warning that is left out and not
  // the reason why the button is disabled.
  std::vector<std::string> lines = problems.errors;
  lines.insert(lines.end(), problems.warnings.begin(), problems.warnings.end());
  // Two lines at most fit under the save row, within the height file_list keeps free. An export
  // message takes one of them, leaving one for problems.
  std::size_t room = 2;
  if (state.export_message) {
    coloured_text(state.export_message->text, state.export_message->written ? palette().muted : palette().warning_text,
                  fonts().regular_14, "export");
    room = 1;
  } else if (lines.empty()) {
    muted_text(kLegend);
    return;
  }
  for (std::size_t i = 0; i < std::min(lines.size(), room); ++i)
    coloured_text(lines[i], palette().warning_text, fonts().regular_14, "problem");
}

void file_list(const AppState& state, RecoverAsk& ask, float width) {
  const float right = ImGui::GetCursorScreenPos().x + width;
  filter_row(state, ask, right);
  taken_row(state, ask, right);
  tick_row(state, ask, right);
  gap(2);
  // 118 pixels stay free below the table for the gaps, the save row and the problem lines. In a
  // very low window the table keeps 140, and the rest moves further down.
  const float height = std::max(ImGui::GetContentRegionAvail().y - 118.0f, 140.0f);
  table(state, ask, width, height);
  gap(6);
  // Worked out once and handed to both, so the button's state and the lines that explain it cannot
  // disagree.
  const FolderProblems problems = recover_folder_problems(state);
  save_row(state, ask, problems, right);
  problem_lines(state, problems);
}

void running_view(const AppState& state, RecoverAsk& ask, float width) {
  // One copy serves the whole view, so the bar, the counts and the time left all come from the
  // same moment while the worker carries on.
  const RecoveryProgress progress = state.recovery_worker->progress()->snapshot();
  const Clock::time_point now = state.services.now();
  Frame frame(card_look(), width);
  const float inner = frame.inner_width();
  section_heading("Saving files");
  ImGui::SameLine(0, 10);
  spinner(8, palette().accent);
  sign_of_life(state.recovery_pace, now);
  // A total of 0 would divide by zero, so it counts as 1; with nothing done the bar then stands at
  // the start. The min below holds the bar at full should more bytes be done than were announced.
  const double fraction =
      static_cast<double>(progress.bytes_done) / static_cast<double>(std::max<std::uint64_t>(progress.bytes_total, 1));
  progress_bar(static_cast<float>(std::min(fraction, 1.0)), inner);
  muted_text(fmt::format("{} of {} files   {} of {}", count_text(progress.files_done), count_text(progress.files_total),
                         size_text(progress.bytes_done), size_text(progress.bytes_total)));
  time_left(state.recovery_pace, now, progress.bytes_done, progress.bytes_total);
  // The name comes from the card, so its control characters are escaped here as in the list.
  coloured_text(printable_text(progress.current_file), palette().muted, fonts().mono_12, "current-file");
  gap(4);
  if (secondary_button("Stop")) ask.stop_recovery = true;
}

void result_view(const AppState& state, RecoverAsk& ask, float width) {
  Frame frame(card_look(), width);
  const RecoveryResult& result = *state.recovery_result;
  // The recovery as a whole failed and there is no summary to read; the error and the way back are
  // all that can be shown. Past this point the summary exists.
  if (!result) {
    note(NoteKind::Error, result.error());
    gap(4);
    if (secondary_button("Back to the file list")) ask.back_to_list = true;
    return;
  }
  const RecoverySummary& summary = *result;
  const std::string destination = platform::path_to_utf8(summary.destination);
  const SummaryText text = summary_text(summary);
  section_heading(text.heading);
  note(NoteKind::Success, text.saved);
  if (!text.failures.empty()) note(NoteKind::Error, text.failures);
  note(NoteKind::Warning, text.check_them);
  muted_text(text.keep_the_image);
  gap(4);
  // Folder and report share one field of the ask, a path in UTF-8 that apply hands to
  // open_with_program.
  if (primary_button("Open folder")) ask.open = destination;
  ImGui::SameLine();
  if (secondary_button("Open report")) ask.open = platform::path_to_utf8(summary.report_path);
  ImGui::SameLine();
  if (secondary_button("Back to the file list")) ask.back_to_list = true;
}

}  // namespace

// Draws the page for the present state and returns the user's wishes without carrying any out;
// apply does that afterwards. So nothing the page reads changes while it is being drawn. The order
// of the tests matters: a running recovery hides everything else, its result comes next, then the
// large picture, and the list is what remains. A large file is opened only if its index lies
// within the scan result.
RecoverAsk recover_page(const AppState& state) {
  RecoverAsk ask;
  const float width = page_column_width(ImGui::GetContentRegionAvail().x);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  page_header("Step 4", "Save the files you want");
  image_line(state);
  if (!state.scan_result) {
    muted_text("Nothing scanned yet.");
  } else if (state.recovery_worker) {
    running_view(state, ask, width);
  } else if (state.recovery_result) {
    result_view(state, ask, width);
  } else if (state.large_file && *state.large_file < state.scan_result->files.size()) {
    large_view(state, ask, width);
  } else {
    file_list(state, ask, width);
  }
  ImGui::PopTextWrapPos();
  return ask;
}

// Carries out what the page asked for, in an order that matters: filters and sorting first, as
// later steps read the shown rows, and the folder before the recovery that saves into it. An ask
// with nothing set changes little, but the call still collects a finished export, so it belongs in
// every frame.
void apply(AppState& state, const RecoverAsk& asked) {
  take_export(state);
  if (asked.export_list) ask_chooser(state, ChooserFor::ExportFolder);
  const bool filters = asked.type_filter || asked.source_filter || asked.hide_poor || asked.hide_damaged ||
                       asked.search || asked.hide_small || asked.extension_filter || asked.only_duplicates;
  if (asked.only_duplicates) state.only_duplicates = *asked.only_duplicates;
  if (asked.hide_small) state.hide_small = *asked.hide_small;
  if (asked.extension_filter) state.extension_filter = *asked.extension_filter;
  if (asked.type_filter) state.type_filter = *asked.type_filter;
  if (asked.source_filter) state.source_filter = *asked.source_filter;
  if (asked.hide_poor) state.hide_poor = *asked.hide_poor;
  if (asked.hide_damaged) state.hide_damaged = *asked.hide_damaged;
  if (asked.search) state.search = *asked.search;
  // All filters are stored before the rows are rebuilt once, and rows_stale is cleared because the
  // rows are now up to date. An optional holding false or an empty text counts as a change too:
  // that is how a filter is turned off.
  if (filters) {
    rebuild_rows(state);
    state.rows_stale = false;
  }
  if (asked.sort) sort_by_column(state, *asked.sort);
  // Comes after the rebuilding, so "shown" means the rows under the new filters.
  if (asked.tick_shown) tick_shown(state, *asked.tick_shown);
  if (asked.tick_only_shown) tick_only_shown(state);
  if (asked.tick_only_verified) tick_only_verified(state);
  if (asked.tick_one_of_each) tick_one_of_each(state);
  if (!asked.in_view.empty()) state.verifier.want_first(asked.in_view);
  if (asked.grid) state.grid = *asked.grid;
  // Only a grid that has drawn something touches its thumbnails. Counting frames marks those in
  // view as just used, so they can be told from pictures that were last seen long ago.
  if (state.grid && (!asked.in_view.empty() || !asked.ahead.empty())) {
    ++state.grid_frame;
    for (std::size_t index : asked.in_view) state.thumbnails.touch(index, state.grid_frame);
    // The maker skips what it has made; a dropped texture is made again.
    std::vector<std::size_t> wanted = asked.in_view;
    // The files in view stand first in the list, those of the next lines after them.
    wanted.insert(wanted.end(), asked.ahead.begin(), asked.ahead.end());
    state.thumbnail_maker.want(wanted);
  }
  if (asked.open_large) {
    state.large_file = *asked.open_large;
    // Each file opens fitted to the page, whatever zoom the one before had.
    state.large_actual_size = false;
  }
  // The row is looked up again, since the rows may have changed since the page was drawn. If the
  // file is no longer shown, the step does nothing.
  if (asked.large_step != 0 && state.large_file) {
    const auto at = std::find(state.shown_rows.begin(), state.shown_rows.end(), *state.large_file);
    if (at != state.shown_rows.end()) {
      // Signed, so that a step back from row 0 gives -1, which the next test turns away; an
      // unsigned value would wrap round to a huge row.
      const auto row = static_cast<std::ptrdiff_t>(at - state.shown_rows.begin()) + asked.large_step;
      if (row >= 0 && row < static_cast<std::ptrdiff_t>(state.shown_rows.size())) {
        // The selection moves along with the picture, without extending or toggling, so on going
        // back the list has the file seen last selected.
        select_row(state, static_cast<std::size_t>(row), false, false);
        state.large_file = state.shown_rows[static_cast<std::size_t>(row)];
      }
    }
  }
  if (asked.large_zoom) state.large_actual_size = !state.large_actual_size;
  // After the step, so closing wins when both are asked for in one frame.
  if (asked.close_large) state.large_file.reset();
  if (asked.tick) state.ticks.set(asked.tick->first, asked.tick->second);
  if (asked.select) select_row(state, asked.select->row, asked.select->extend, asked.select->toggle);
  if (asked.tick_selection) tick_selection(state);
  if (asked.tick_selected) tick_selected(state, *asked.tick_selected);
  if (asked.taken_days) choose_taken_days(state, asked.taken_days->days, asked.taken_days->extend);
  if (asked.choose_folder) ask_chooser(state, ChooserFor::RecoverFolder);
  // The draft has to be stored before it is turned into the folder on the next line; the other way
  // round the folder would miss the last characters typed.
  if (asked.folder_draft) state.recover_folder_draft = *asked.folder_draft;
  if (asked.folder_typed) state.recover_folder = typed_path(state.recover_folder_draft);
  // Comes after the ticks and the folder have been stored, so the recovery starts from what the
  // user has just set.
  if (asked.start_recovery) start_recovery(state);
  if (asked.stop_recovery) stop_recovery(state);
  // recover_page shows the result for as long as there is one; dropping it brings the list back
  // with its ticks and filters as they were.
  if (asked.back_to_list) state.recovery_result.reset();
  if (asked.open) open_with_program(state, *asked.open);
}

}  // namespace relvane::app

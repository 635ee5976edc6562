// The Scan page ("Step 3"): the quick or deep scan of the image, its
// progress while it runs with a way to stop it, and afterwards what was
// found, the scan's messages and the way on to the file list.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/look.h"
#include "app/pages.h"
#include "app/widgets.h"
#include "rescue/summaries.h"
#include "rescue/texts.h"
#include "util/text.h"

namespace relvane::app {

namespace {

// Needs state.scan_worker to be set, as it is dereferenced unchecked; scan_page tests it first.
// The progress is read once into a snapshot, so the heading, bar and counts drawn in one frame all
// come from the same reading.
void running_view(const AppState& state, ScanAsk& ask, float width) {
  const ScanProgressValues values = state.scan_worker->progress()->snapshot();
  const Clock::time_point now = state.services.now();
  Frame frame(card_look(), width);
  const float inner = frame.inner_width();
  section_heading(values.phase.empty() ? kPhaseLooking : values.phase);
  ImGui::SameLine(0, 10);
  spinner(8, palette().accent);
  sign_of_life(state.scan_pace, now);
  // A total of zero leaves out the bar, counts and time left, which also keeps the division below
  // from dividing by zero.
  if (values.total != 0) {
    // Dividing as doubles keeps the fraction: 3 of 4 gives 0.75, where whole numbers would give 0.
    // The cap at 1.0 keeps the bar from overfilling if done runs past total.
    progress_bar(static_cast<float>(std::min(static_cast<double>(values.done) / static_cast<double>(values.total), 1.0)),
                 inner);
    muted_text(scan_progress_counts(values));
    // The pace is the whole scan's: it tells the time left of the bytes
    // still to read, not of files still to join.
    if (values.unit == ProgressUnit::Bytes) time_left(state.scan_pace, now, values.done, values.total);
  }
  gap(4);
  if (secondary_button("Stop scan")) ask.stop = true;
}

// The state is const here, so the tick box works on a local copy and a change travels back through
// ask for apply to store.
void options_view(const AppState& state, ScanAsk& ask, float width) {
  Frame frame(card_look(), width);
  section_heading("Scan depth");
  bool deep = state.deep_scan;
  if (check_box("Deep scan: also search every sector for lost folders and file signatures", deep)) ask.deep_scan = deep;
  muted_text("A quick scan lists existing and deleted files in seconds. A deep scan is needed after a format or when "
             "the file list is damaged. It reads the whole image, so allow a few minutes per 32 GB.");
  gap(4);
  if (primary_button(state.scan_result ? "Scan again" : "Start scan")) ask.start = true;
}

// Needs state.scan_result to be set; scan_page checks it before calling.
void findings_view(const AppState& state, ScanAsk& ask, float width) {
  const ScanResult& result = *state.scan_result;
  const FoundCounts counts = count_found(result.files);
  const std::size_t poor = counts.poor;
  const Palette& p = palette();
  Frame frame(card_look(), width);
  section_heading("What was found");
  // This spacing is for the row of counts only and must be popped before the messages below, or
  // they would be spread out too.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(34, 8));
  FlowRow row(ImGui::GetCursorScreenPos().x + frame.inner_width(), 34);
  for (FileSource source : kSourcesInOrder) {
    const std::size_t count = counts.of(source);
    // The cell is measured with the same label and count that are drawn next, so the row can place
    // it before it exists. Change both calls together.
    row.next(stat_cell_width(source_label(source), count_text(count)));
    stat_cell(source_label(source), count_text(count), count == 0 ? p.muted : p.text);
  }
  row.next(stat_cell_width("Marked poor", count_text(poor)));
  stat_cell("Marked poor", count_text(poor), poor == 0 ? p.muted : p.error_text);
  ImGui::PopStyleVar();
  for (const std::string& message : result.messages) muted_text(message);
  gap(4);
  if (!result.files.empty()) {
    if (primary_button("Review and recover files")) ask.review = true;
  } else {
    note(NoteKind::Warning,
         state.deep_scan ? "No files were found in this image." : "No files were listed. Try a deep scan.");
  }
}

}  // namespace

void sign_of_life(const Pace& pace, Clock::time_point now) {
  if (const auto quiet = quiet_seconds(pace, now)) {
    // Sits inside the condition because SameLine acts on whatever is drawn next: with no quiet
    // time to report, it would pull the following item up onto this line.
    ImGui::SameLine(0, 10);
    coloured_text(fmt::format("still working… {} s", *quiet), palette().muted, fonts().regular_13, "still-working");
  }
}

// Draws nothing when seconds_left gives no estimate.
void time_left(const Pace& pace, Clock::time_point now, std::uint64_t done, std::uint64_t total) {
  if (const auto left = seconds_left(pace, now, done, total))
    coloured_text(fmt::format("About {} left", time_left_text(*left)), palette().muted, fonts().regular_13,
                  "time-left");
}

// Draws the page and returns what the user asked for without changing the state; apply carries it
// out.
ScanAsk scan_page(const AppState& state) {
  ScanAsk ask;
  const float width = page_column_width(ImGui::GetContentRegionAvail().x);
  // Each way out of this function must pop this wrap position, including the early return when
  // there is no image.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  page_header("Step 3", "Find files in the image");
  body_text("The scan reads the image file only. The card is not needed and is not touched.");
  image_line(state);
  if (!state.map_entries) {
    body_text("No image yet. Start on the Card step, or open an existing image.");
    ImGui::PopTextWrapPos();
    return ask;
  }
  // Blocks that failed once count as not read: 3 MB unread plus 1 MB failed once is reported as 4
  // MB.
  const std::uint64_t not_read =
      state.map_entries->bytes_with(BlockStatus::NotRead) + state.map_entries->bytes_with(BlockStatus::FailedOnce);
  if (not_read != 0)
    note(NoteKind::Warning, fmt::format("This image is incomplete: {} of the card has not been read yet. Files in "
                                        "those areas will be marked Poor.",
                                        size_text(not_read)));
  // While a worker exists, the options and any earlier findings are hidden, so one frame can't ask
  // for both start and stop.
  if (state.scan_worker) {
    running_view(state, ask, width);
  } else {
    options_view(state, ask, width);
    if (state.scan_result) {
      gap(6);
      findings_view(state, ask, width);
    }
  }
  ImGui::PopTextWrapPos();
  return ask;
}

void apply(AppState& state, const ScanAsk& asked) {
  // The depth is stored before the start below, so start_scan is called with the new choice in
  // place. Unticking the box also passes this test, since it asks whether a choice was made, not
  // whether it is true.
  if (asked.deep_scan) state.deep_scan = *asked.deep_scan;
  if (asked.start) start_scan(state);
  if (asked.stop) stop_scan(state);
  // The result is checked again here, so the Recover step is not entered from this page without
  // one.
  if (asked.review && state.scan_result) state.step = Step::Recover;
}

}  // namespace relvane::app

// The Image page ("Step 2"): the imaging progress with the map bar while
// the job runs, the outcome and the way on once it has ended.
#include <fmt/format.h>

#include <algorithm>

#include "app/look.h"
#include "app/pages.h"
#include "app/widgets.h"
#include "platform/file.h"
#include "rescue/texts.h"
#include "util/text.h"

namespace relvane::app {

namespace {

bool running(const AppState& state) { return state.imaging_worker.has_value(); }

// The whole card as a bar: rescued areas in green, then failed and
// unreadable areas over them, at least 2 px wide so a single bad sector
// still shows; a marker where the reader is.
void map_bar(const ImagingProgress& snapshot, bool show_position, float width) {
  const Palette& p = palette();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float height = 26.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(start, ImVec2(start.x + width, start.y + height), p.bar, 4);
  const double scale = static_cast<double>(width) / static_cast<double>(std::max<std::uint64_t>(snapshot.card_size, 1));
  auto span = [&](const MapEntry& e, float min_width, ImU32 colour) {
    const float x0 = start.x + static_cast<float>(static_cast<double>(e.pos) * scale);
    const float w = std::max(static_cast<float>(static_cast<double>(e.size) * scale), min_width);
    const float x1 = std::min(x0 + w, start.x + width);
    draw->AddRectFilled(ImVec2(std::max(x1 - w, start.x), start.y), ImVec2(x1, start.y + height), colour);
  };
  if (snapshot.map_snapshot) {
    draw->PushClipRect(start, ImVec2(start.x + width, start.y + height), true);
    for (const MapEntry& e : *snapshot.map_snapshot)
      if (e.status == BlockStatus::Rescued) span(e, 0.5f, p.success_mark);
    for (const MapEntry& e : *snapshot.map_snapshot) {
      if (e.status == BlockStatus::FailedOnce) span(e, 2.0f, p.warning_bar);
      if (e.status == BlockStatus::Unreadable) span(e, 2.0f, p.error_bar);
    }
    draw->PopClipRect();
  }
  if (show_position) {
    const float x = start.x + static_cast<float>(static_cast<double>(snapshot.position) * scale);
    draw->AddRectFilled(ImVec2(std::clamp(x - 1, start.x, start.x + width - 2), start.y),
                        ImVec2(std::clamp(x + 1, start.x + 2, start.x + width), start.y + height), p.text);
  }
  ImGui::Dummy(ImVec2(width, height));
  record_widget("map-bar", "");
}

void legend(float right) {
  const Palette& p = palette();
  struct Item {
    const char* label;
    ImU32 colour;
  };
  const Item items[] = {{"Rescued", p.success_mark},
                        {"Failed once, not yet re-read", p.warning_bar},
                        {"Unreadable", p.error_bar},
                        {"Not read yet", p.bar}};
  FlowRow row(right, 18);
  for (const Item& item : items) {
    row.next(16 + text_width(ImGui::GetFont(), item.label));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float line = ImGui::GetTextLineHeight();
    const float y = at.y + (line - 10) * 0.5f;
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, y), ImVec2(at.x + 10, y + 10), item.colour, 2);
    ImGui::Dummy(ImVec2(10, line));
    ImGui::SameLine(0, 6);
    ImGui::PushStyleColor(ImGuiCol_Text, p.muted);
    ImGui::TextUnformatted(item.label);
    ImGui::PopStyleColor();
    record_widget("legend", item.label);
  }
}

std::string percent_text(std::uint64_t part, std::uint64_t whole) {
  const double percent = static_cast<double>(part) * 100.0 / static_cast<double>(std::max<std::uint64_t>(whole, 1));
  return fmt::format("{:.2f}", percent);
}

// The cells wrap onto a second line where the frame is too narrow for them.
void stat_row(const ImagingProgress& s, bool is_running, float right) {
  const Palette& p = palette();
  struct Cell {
    std::string label, value;
    ImU32 colour;
  };
  std::vector<Cell> cells;
  cells.push_back({"Rescued", fmt::format("{}  ({}%)", size_text(s.rescued_bytes), percent_text(s.rescued_bytes, s.card_size)),
                   p.success_text});
  cells.push_back({"Unreadable", size_text(s.unreadable_bytes), s.unreadable_bytes != 0 ? p.error_text : p.text});
  cells.push_back({"Still to read", size_text(s.still_to_read_bytes), p.text});
  const bool early_phase = s.phase == ImagingPhase::CopyReadable || s.phase == ImagingPhase::RevisitSkipped;
  if (is_running && early_phase && s.speed > 1.0 && !s.outcome) {
    const auto speed = static_cast<std::uint64_t>(s.speed);
    cells.push_back({"Speed", fmt::format("{}/s", size_text(speed)), p.text});
    cells.push_back({"Time left",
                     time_left_text(static_cast<std::uint64_t>(static_cast<double>(s.still_to_read_bytes) / s.speed)),
                     p.text});
  }
  if (s.read_errors != 0) cells.push_back({"Read errors", count_text(s.read_errors), p.warning_text});
  if (s.timed_out_reads != 0)
    cells.push_back({"Reads given up (time limit)", count_text(s.timed_out_reads), p.warning_text});
  if (s.slow_areas != 0) cells.push_back({"Slow areas left for last", count_text(s.slow_areas), p.text});
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(34, 8));
  FlowRow row(right, 34);
  for (const Cell& cell : cells) {
    row.next(stat_cell_width(cell.label, cell.value));
    stat_cell(cell.label, cell.value, cell.colour);
  }
  ImGui::PopStyleVar();
}

void progress_view(const AppState& state, float width) {
  const ImagingProgress& s = *state.imaging_snapshot;
  const bool is_running = running(state);
  Frame frame(card_look(), width);
  const float inner = frame.inner_width();
  if (is_running) {
    section_heading(phase_text(s.phase, s.pass));
    ImGui::SameLine(0, 10);
    spinner(8, palette().accent);
  } else {
    section_heading(s.still_to_read_bytes != 0 ? "Imaging stopped" : "Image complete");
  }
  const bool engine_phase = static_cast<std::uint8_t>(s.phase) <= static_cast<std::uint8_t>(ImagingPhase::RetryUnreadable);
  map_bar(s, is_running && engine_phase && !s.outcome, inner);
  legend(ImGui::GetCursorScreenPos().x + inner);
  gap(4);
  stat_row(s, is_running, ImGui::GetCursorScreenPos().x + inner);
  // A read the card has not answered for a while: said while it lasts, so
  // that a rescue that waits never looks frozen.
  if (is_running) {
    if (auto stall = stall_text(s)) {
      gap(4);
      note(NoteKind::Warning, *stall);
      record_widget("stall", *stall);
    }
  }
  if (is_running && s.phase == ImagingPhase::Checksum) {
    const double done = static_cast<double>(s.checksum_done_bytes) / static_cast<double>(std::max<std::uint64_t>(s.card_size, 1));
    progress_bar(static_cast<float>(std::min(done, 1.0)), inner);
  }
}

std::string session_line(const Session& session) {
  std::string card(trim_white_space(session.card_vendor + " " + session.card_model));
  if (card.empty()) card = "Card image";
  return fmt::format("{}   {}   saved in {}", card, size_text(session.card_size),
                     platform::path_to_utf8(session.folder));
}

constexpr const char* kDamagedAreasNote =
    "Everything that reads easily is already saved. Relvane is now working on the damaged areas, which can be very "
    "slow. You can stop at any time and use what has been rescued.";

void running_controls(const AppState& state, ImageAsk& ask, float width) {
  const ImagingPhase phase = state.imaging_snapshot->phase;
  const bool damaged = phase == ImagingPhase::ReReadSectors || phase == ImagingPhase::RetryUnreadable;
  if (damaged) {
    note(NoteKind::Warning, kDamagedAreasNote);
  } else if (phase != ImagingPhase::Checksum) {
    // The note's place is kept while the easy areas are read, so that the
    // button does not move under the pointer when the note appears.
    ImFont* font = fonts().regular_14;
    const float text = font->CalcTextSizeA(font->FontSize, FLT_MAX, width - 24, kDamagedAreasNote).y;
    gap(text + 16 + ImGui::GetStyle().ItemSpacing.y);
  }
  bool stop = false;
  if (damaged) {
    stop = primary_button("Stop and use what was rescued");
  } else if (phase == ImagingPhase::Checksum) {
    stop = secondary_button("Skip checksum");
  } else {
    stop = secondary_button("Pause");
  }
  if (stop) ask.stop = true;
  body_text("Progress is saved as it goes. If the computer loses power or the card is pulled, the rescue continues "
            "from where it stopped.");
}

void outcome_notes(const AppState& state) {
  const ImagingProgress& s = *state.imaging_snapshot;
  if (state.imaging_outcome) {
    const ImagingOutcome& outcome = *state.imaging_outcome;
    switch (outcome.kind()) {
      case ImagingOutcome::Kind::Stopped:
        if (s.still_to_read_bytes != 0)
          note(NoteKind::Warning, "Imaging is paused. What has been read so far is safe in the image file.");
        break;
      case ImagingOutcome::Kind::CardStoppedResponding:
        note(NoteKind::Error, "The card stopped responding. Nothing has been marked as lost.");
        muted_text(
            "Remove the card, insert it again firmly, wait a few seconds, then continue. If this keeps happening, the "
            "card or the reader is failing: try a different reader, and let the card cool down between attempts.");
        break;
      case ImagingOutcome::Kind::Error: note(NoteKind::Error, outcome.error_text()); break;
      case ImagingOutcome::Kind::Completed: break;
    }
  }
  if (state.session && state.session->completed) {
    for (const std::string& text : state.image_content_notes) note(NoteKind::Warning, text);
    if (state.session->unreadable_bytes != 0) {
      note(NoteKind::Warning, fmt::format("{} could not be read after every attempt. Files that touch those areas will "
                                          "be marked Poor. You can remove the card now.",
                                          size_text(state.session->unreadable_bytes)));
    } else {
      note(NoteKind::Success,
           "Every sector of the card was read. You can remove the card now: everything from here uses the image.");
    }
    if (state.session->sha256)
      coloured_text("SHA-256  " + *state.session->sha256, palette().muted, fonts().mono_12, "checksum");
  }
}

bool session_card_readable(const AppState& state) {
  if (state.is_admin) return true;
  if (!state.demo_card || !state.session) return false;
  return identity_of(*state.demo_card) == card_identity(*state.session);
}

void end_buttons(const AppState& state, ImageAsk& ask, float right) {
  const bool completed = state.session && state.session->completed;
  FlowRow row(right, ImGui::GetStyle().ItemSpacing.x);
  if (completed) {
    row.next(button_width("Continue to scan", true));
    if (primary_button("Continue to scan")) ask.to_scan = true;
  } else {
    if (session_card_readable(state)) {
      // The card list is read off the frame before imaging continues.
      const bool looking = state.continue_imaging_asked;
      const char* label = looking ? "Looking for the card\u2026" : "Continue imaging";
      row.next(button_width(label, true));
      if (primary_button(label, !looking)) ask.continue_imaging = true;
    } else {
      row.next(button_width("Restart as administrator to continue", true));
      if (primary_button("Restart as administrator to continue")) ask.restart_elevated = true;
    }
    row.next(button_width("Scan what was rescued so far", false));
    if (secondary_button("Scan what was rescued so far", state.imaging_snapshot->rescued_bytes != 0))
      ask.to_scan = true;
  }
  if (state.session) {
    row.next(button_width("Open image folder", false));
    if (secondary_button("Open image folder")) ask.open_folder = true;
  }
}

}  // namespace

void image_line(const AppState& state) {
  if (state.image_file.empty()) return;
  coloured_text("Image: " + platform::path_to_utf8(state.image_file), palette().muted, fonts().mono_12, "image-line");
}

std::string time_left_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min {:02} s", seconds / 60, seconds % 60);
  return fmt::format("{} h {:02} min", seconds / 3600, seconds % 3600 / 60);
}

ImageAsk image_page(const AppState& state) {
  ImageAsk ask;
  const float width = page_column_width(ImGui::GetContentRegionAvail().x);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  page_header("Step 2", "Copy the card to an image file");
  if (!state.imaging_snapshot) {
    body_text("No rescue in progress. Start on the Card step.");
    ImGui::PopTextWrapPos();
    return ask;
  }
  if (state.session) body_text(session_line(*state.session));
  progress_view(state, width);
  if (running(state)) {
    running_controls(state, ask, width);
  } else {
    outcome_notes(state);
    end_buttons(state, ask, ImGui::GetCursorScreenPos().x + width);
  }
  ImGui::PopTextWrapPos();
  return ask;
}

void apply(AppState& state, const ImageAsk& asked) {
  if (asked.stop) stop_imaging_if_running(state);
  if (asked.continue_imaging) continue_imaging(state);
  if (asked.restart_elevated)
    restart_elevated(state, state.session ? std::optional(session_path(*state.session)) : std::nullopt);
  if (asked.to_scan) state.step = Step::Scan;
  if (asked.open_folder && state.session) open_with_program(state, platform::path_to_utf8(state.session->folder));
}

}  // namespace relvane::app

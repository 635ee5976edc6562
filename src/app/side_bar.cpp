// The side bar with the product name, the four steps and About, and the
// About window's content.
#include <imgui_internal.h>

#include <filesystem>

#include <fmt/format.h>

#include "app/look.h"
#include "app/pages.h"
#include "app/widgets.h"
#include "imager/session.h"
#include "platform/file.h"
#include "util/version.h"

namespace relvane::app {

namespace {

constexpr const char* kReadOnlyCaption = "CARD IS READ-ONLY";
// bottom_block both measures and draws this text, so a longer wording makes the panel grow with
// it.
constexpr const char* kReadOnlyText = "Relvane has no way to write to the card. Recovery is best effort.";

// Paints straight into the draw list, which does not move ImGui's cursor. The Dummy at the end
// reserves the 36 pixels so that the next item starts below.
void header_row(const AppState& state) {
  const Palette& p = palette();
  ImFont* name_font = fonts().bold_19;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float height = 36.0f;
  float x = start.x + 8;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // With a logo the name starts 54 pixels from the left edge (8 + 36 + 10), without one at 8, so
  // no hole is left.
  if (state.logo) {
    draw->AddImage(*state.logo, ImVec2(x, start.y), ImVec2(x + 36, start.y + 36));
    x += 36 + 10;
  }
  const float y = start.y + (height - name_font->FontSize) * 0.5f;
  draw->AddText(name_font, name_font->FontSize, ImVec2(x, y), p.sidebar_text, "Rel");
  // The second part starts where the measured width of the first ends, so the two colours read as
  // one word.
  draw->AddText(name_font, name_font->FontSize, ImVec2(x + text_width(name_font, "Rel"), y), p.accent, "vane");
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, height));
  record_widget("product-name", "Relvane");
}

// A short stroke down and a longer one up through three points around the centre; y grows
// downwards. PathStroke also empties the path, so nothing carries over to the next shape.
void check_mark(ImDrawList* draw, ImVec2 centre) {
  draw->PathLineTo(ImVec2(centre.x - 5, centre.y));
  draw->PathLineTo(ImVec2(centre.x - 1.5f, centre.y + 3.5f));
  draw->PathLineTo(ImVec2(centre.x + 5, centre.y - 4));
  draw->PathStroke(kSidebarCheck, 0, 1.8f);
}

// One entry; true when clicked.
bool entry_row(const StepEntry& entry) {
  const Palette& p = palette();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImVec2 end(start.x + width, start.y + 37);
  if (!entry.enabled) ImGui::BeginDisabled();
  // Gives the row its click area and its ID but paints nothing, so the look is drawn by hand
  // below. The ID comes from the title, so two entries in this window must not share one.
  const bool clicked = ImGui::InvisibleButton(entry.title, ImVec2(width, 37));
  if (!entry.enabled) ImGui::EndDisabled();
  // ImGui reports a disabled item as not hovered unless this flag is given, and a disabled entry
  // should still show its tooltip.
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  // Outlines the row when keyboard navigation is on it. GetItemID means the last item, so no other
  // item may come between the button and this call.
  ImGui::RenderNavHighlight(ImRect(start, end), ImGui::GetItemID());
  record_widget("side-entry", entry.title, entry.enabled, entry.selected);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Hovering lights up enabled rows only, while the selected row is filled in either case.
  if (entry.selected || (entry.enabled && hovered)) draw->AddRectFilled(start, end, p.sidebar_selected, 6);
  if (entry.selected)
    draw->AddRectFilled(start, ImVec2(start.x + 3, end.y), p.accent, 6, ImDrawFlags_RoundCornersLeft);
  ImFont* font = entry.selected ? fonts().semibold_14 : fonts().regular_14;
  draw->AddText(font, font->FontSize, ImVec2(start.x + 12, start.y + (37 - font->FontSize) * 0.5f),
                entry.enabled ? kSidebarTitle : kSidebarTitleDisabled, entry.title);
  // The mark is 10 wide and centred 23 from the right edge, which leaves 18 pixels free beside it.
  if (entry.done) check_mark(draw, ImVec2(end.x - 18 - 5, start.y + 18.5f));
  if (hovered) ImGui::SetTooltip("%s", entry.tooltip);
  return clicked && entry.enabled;
}

// The bottom block, from the "New rescue" button down to the version line.
// True when "New rescue" was pressed.
bool bottom_block(const AppState& state) {
  // The block sits at the bottom of the window, so its whole height is added up before anything is
  // drawn. A change to a size or gap below must be made in these sums too.
  const Palette& p = palette();
  const float width = ImGui::GetContentRegionAvail().x;
  ImFont* small = fonts().regular_12;
  ImFont* caption = fonts().bold_11;
  // The wrap width leaves 10 pixels on each side and must match the one used when the text is
  // drawn, or the panel has the wrong height.
  const float text_height = small->CalcTextSizeA(small->FontSize, FLT_MAX, width - 20, kReadOnlyText).y;
  // Padding, caption, gap, text, padding: a caption of 11 and a text of 30 give 10 + 11 + 4 + 30 +
  // 10 = 65.
  const float chip_height = 10 + caption->FontSize + 4 + text_height + 10;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const bool show_new_rescue = state.session.has_value();
  bool new_rescue = false;
  float block = chip_height + 10 + small->FontSize + 4;
  // The button, the gap of 8 below it and one item spacing. With a spacing of 4 that is 44, the
  // same as the button and the Dummy after it take up: 32 + 4, then 4 + 4.
  if (show_new_rescue) block += 32 + 8 + spacing;
  const float top = ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y - block;
  // The cursor is only ever moved down. In a window too short for everything the block follows the
  // entries instead of covering them.
  if (ImGui::GetCursorPosY() < top) ImGui::SetCursorPosY(top);

  if (show_new_rescue) {
    // A running worker disables the button, so a reset cannot be asked for here in the middle of
    // its work.
    const bool enabled = !worker_running(state);
    ImGui::PushStyleColor(ImGuiCol_Button, p.sidebar_selected);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, p.sidebar_extra);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, p.sidebar_extra);
    ImGui::PushStyleColor(ImGuiCol_Border, p.sidebar_selected);
    ImGui::PushStyleColor(ImGuiCol_Text, p.sidebar_text);
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button("New rescue", ImVec2(width, 32));
    if (!enabled) ImGui::EndDisabled();
    // The count must match the five colours pushed above.
    ImGui::PopStyleColor(5);
    record_widget("button", "New rescue", enabled);
    new_rescue = clicked && enabled;
    ImGui::Dummy(ImVec2(0, 8 - spacing));
  }

  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(start, ImVec2(start.x + width, start.y + chip_height), p.sidebar_selected, 8);
  // The caption with a little space between its letters.
  float x = start.x + 10;
  for (const char* c = kReadOnlyCaption; *c != '\0'; ++c) {
    // Passing c and c + 1 draws a single byte as a letter, so the caption has to stay plain ASCII.
    draw->AddText(caption, caption->FontSize, ImVec2(x, start.y + 10), kSidebarCheck, c, c + 1);
    x += text_width(caption, std::string_view(c, 1)) + 0.6f;
  }
  draw->AddText(small, small->FontSize, ImVec2(start.x + 10, start.y + 10 + caption->FontSize + 4), p.sidebar_muted,
                kReadOnlyText, nullptr, width - 20);
  ImGui::Dummy(ImVec2(width, chip_height));
  record_widget("read-only-note", kReadOnlyCaption);

  // The Dummy above already left one item spacing, so only the rest of the 10 is added: 6 when the
  // spacing is 4.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 10 - spacing);
  const std::string version_text = fmt::format("Version {} {}", kVersion, kVersionStage);
  const float version_width = text_width(small, version_text.c_str());
  // Half of the spare width goes on the left: a text of 120 in a width of 200 moves in by 40.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (width - version_width) * 0.5f);
  ImGui::PushFont(small);
  ImGui::PushStyleColor(ImGuiCol_Text, p.sidebar_muted);
  ImGui::TextUnformatted(version_text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  record_widget("text", version_text);
  return new_rescue;
}

}  // namespace

SideBarAsk side_bar(const AppState& state) {
  SideBarAsk asked;
  // bottom_block reads this spacing back from the style for its sums, so it must stay pushed until
  // that call returns.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  header_row(state);
  ImGui::Dummy(ImVec2(0, 14 - 4));
  const auto entries = step_entries(state);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // What is kept is the position in step_entries, which apply() hands on to choose_entry.
    if (entry_row(entries[i])) asked.entry = i;
  }
  asked.new_rescue = bottom_block(state);
  ImGui::PopStyleVar();
  return asked;
}

void apply(AppState& state, const SideBarAsk& asked) {
  // The refresh is requested after the reset, so that the request is made on the fresh state. An
  // entry chosen in the same ask is applied last, on top of both.
  if (asked.new_rescue) {
    reset(state);
    request_card_refresh(state);
  }
  if (asked.entry) choose_entry(state, *asked.entry);
}

std::optional<std::filesystem::path> notices_file(const std::filesystem::path& program_folder) {
  // An empty folder would turn the first candidate into a bare file name, looked up in whatever
  // the current directory is.
  if (program_folder.empty()) return std::nullopt;
  // Beside the program, or where a Linux package puts a program's documents.
  for (const auto& file : {program_folder / "THIRD-PARTY-NOTICES.txt",
                           program_folder.parent_path() / "share" / "doc" / "relvane" / "THIRD-PARTY-NOTICES.txt"}) {
    // With the error code, a place that cannot be examined counts as having no file instead of
    // throwing. The first match wins, so a copy beside the program is preferred; for a program in
    // /usr/bin the second place is under /usr/share/doc.
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

void about_content(AppState& state) {
  page_header("Talvik software", "Relvane");
  muted_text(fmt::format("Version {} {}. Read-only rescue for damaged SD cards.", kVersion, kVersionStage));
  section_heading("How it works");
  note(NoteKind::Success, "The card is opened read-only. There is no code path that writes to it: no repair, no format.");
  note(NoteKind::Success,
       "The whole card is copied to an image file first. Scanning and recovery use the image, so the card is read once.");
  note(NoteKind::Warning,
       "Results are labelled honestly. Good means listed by the card and fully read. Check and Poor mean open the file "
       "and look.");
  note(NoteKind::Warning,
       "A card that the computer cannot detect at all is beyond software. That needs a data recovery lab.");
  section_heading("Credit where it is due");
  body_text(
      "The imaging strategy and the map file format come from GNU ddrescue by Antonio Diaz Diaz. Relvane's map files "
      "are ddrescue map files: either program can continue a rescue that the other began.");
  body_text(
      "Relvane is built with the open-source libraries Dear ImGui, GLFW, stb_image, {fmt} and nlohmann/json, and on "
      "Linux fontconfig and OpenSSL. Their licences are in THIRD-PARTY-NOTICES.txt beside the program.");
  // The button appears only if the file is found, so it never points to nothing. The search
  // touches the disk each time this content is drawn.
  if (const auto notices = notices_file(state.program_folder)) {
    if (secondary_button("Open-source notices")) open_with_program(state, platform::path_to_utf8(*notices));
  }
  gap(4);
}

}  // namespace relvane::app

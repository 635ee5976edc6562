// The Card page ("Step 1"): precautions, the card list, the image folder,
// the extra attempts, the confirmation and "Start imaging".
#include <fmt/format.h>

#include "app/look.h"
#include "app/pages.h"
#include "app/widgets.h"
#include "device/destination_checks.h"
#include "device/platform_texts.h"
#include "platform/file.h"
#include "util/text.h"

namespace relvane::app {

namespace {


// The items are numbered by their place in the array, so adding or moving one renumbers the rest
// without further edits.
void before_you_start(float width) {
  Frame frame(card_look(), width);
  section_heading("Before you start");
  const std::string_view items[] = {
      "Stop using the card. Do not take more photos on it, and do not save anything to it.",
      platform_texts().format_precaution,
      "If the card or its adapter has a lock switch, slide it to LOCK before inserting it.",
      "Have a healthy drive ready with free space at least the size of the card.",
  };
  // Sets one left edge for the item texts: the width of "4." plus 8 pixels. A list that reaches
  // two-digit numbers needs a wider sample here, or the numbers run into the texts.
  const float number_width = text_width(fonts().semibold_14, "4.") + 8;
  int n = 1;
  for (std::string_view item : items) {
    coloured_text(fmt::format("{}.", n++), palette().accent_text, fonts().semibold_14, "number");
    // Offsets on a line are measured from the frame's left edge.
    ImGui::SameLine(number_width);
    body_text(item);
  }
}

// Starts nothing itself: the click is noted in ask, and apply acts on it after the page is drawn.
void admin_frame(CardAsk& ask, float width) {
  FrameLook look = card_look();
  look.border = palette().warning_bar;
  Frame frame(look, width);
  note(NoteKind::Warning, platform_texts().admin_note);
  if (primary_button("Restart as administrator")) ask.restart_elevated = true;
}

// Joins the volumes with single spaces, each followed by the platform's suffix; with letters E and
// F and a suffix of ":" that gives "E: F:". A card without volumes gets the platform's own
// wording, so the details line never starts with a gap.
std::string volumes_text(const CardDescription& card) {
  if (card.volumes.empty()) return std::string(platform_texts().no_volume);
  std::string letters;
  for (const auto& v : card.volumes) {
    if (!letters.empty()) letters += ' ';
    letters += v.letter;
    letters += platform_texts().volume_suffix;
  }
  return letters;
}

// Volumes without a label are skipped, so labels "EOS", "" and "DATA" end the line with "EOS,
// DATA" in quotes. When no volume has a label, the quoted part is left out altogether.
std::string card_details(const CardDescription& card) {
  std::string text = fmt::format("{}   {}   {}", volumes_text(card), size_text(card.size), card.bus);
  std::string labels;
  for (const auto& v : card.volumes) {
    if (v.label.empty()) continue;
    if (!labels.empty()) labels += ", ";
    labels += v.label;
  }
  if (!labels.empty()) text += fmt::format("   \"{}\"", labels);
  return text;
}

// One card of the list; true when clicked.
bool card_row(const CardDescription& card, bool chosen, float width) {
  const Palette& p = palette();
  Frame frame(FrameLook{p.page, chosen ? p.accent : p.border, chosen ? 1.5f : 1.0f, 6.0f, ImVec2(12, 12), true}, width);
  // The top of the texts, kept because the badge is later centred against their height.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 3));
  coloured_text(card_label(card), p.text, fonts().semibold_15, "card-label");
  coloured_text(card_details(card), p.muted, fonts().regular_13, "card-details");
  ImGui::PopStyleVar();
  // GetItemRectMax speaks of the item drawn last, here the details line, so this must be read
  // before the badge or anything else is drawn.
  const float content_height = ImGui::GetItemRectMax().y - top.y;
  const char* badge_text = nullptr;
  ImU32 colour = 0;
  ImU32 fill = 0;
  // Any other write-protect state leaves badge_text null and shows no badge, so the row claims
  // neither "Locked" nor "Not locked" when the card has not said.
  if (card.write_protect == WriteProtect::WriteProtected) {
    badge_text = "Locked";
    colour = p.success_text;
    fill = p.success_fill;
  } else if (card.write_protect == WriteProtect::Writable) {
    badge_text = "Not locked";
    colour = p.warning_text;
    fill = p.warning_fill;
  }
  if (badge_text != nullptr) {
    const float badge_width = text_width(fonts().regular_13, badge_text) + 14;
    const float badge_height = fonts().regular_13->FontSize + 4;
    // The badge is placed out of the normal flow, at the right edge and centred on the texts, and
    // the cursor is then put back. With an inner width of 400, a badge 70 wide starts 330 from the
    // left; with texts 40 high and a badge 20 high, it sits 10 below their top.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(
        ImVec2(top.x + frame.inner_width() - badge_width, top.y + (content_height - badge_height) * 0.5f));
    badge(badge_text, colour, fill);
    ImGui::SetCursorScreenPos(after);
    // ImGui expects an item after the cursor has been set by hand; this empty one fulfils that
    // without taking up any width or height.
    ImGui::Dummy(ImVec2(0, 0));
  }
  frame.end();
  record_widget("card-row", card_label(card), true, chosen);
  return frame.clicked();
}

constexpr const char* kNotWriteProtected =
    "This card is not write-protected. Relvane will not write to it, but the system and other programs can. If the "
    "card or adapter has a lock switch, remove it, slide the switch to LOCK, and insert it again.";

void card_list_frame(const AppState& state, CardAsk& ask, float width) {
  Frame frame(card_look(), width);
  const float inner = frame.inner_width();
  ImGui::AlignTextToFramePadding();
  section_heading("Cards found");
  // The button's width is worked out before it is drawn, as its text plus the padding on both
  // sides, because SameLine needs the left edge to make it end at the frame's right edge.
  const float refresh_width = text_width(fonts().regular_14, "Refresh") + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SameLine(inner - refresh_width);
  if (secondary_button("Refresh")) ask.refresh = true;

  const CardList& list = state.card_list;
  if (list.cards.empty()) {
    if (list.readers_without_card != 0) {
      note(NoteKind::Error, "A card reader is connected, but it reports no usable card.");
      body_text(
          "Re-seat the card once and wait a few seconds. If it still does not appear, software cannot reach it. Stop "
          "here and consider a data recovery lab: repeated attempts can make a failing card worse.");
    } else {
      note(NoteKind::Warning, "No removable card found.");
      body_text(platform_texts().no_card_hint);
    }
  }
  bool any_writable = false;
  for (std::size_t i = 0; i < list.cards.size(); ++i) {
    const CardDescription& card = list.cards[i];
    // The index gives each row its own ImGui identity, so two cards with the same label do not
    // share one.
    ImGui::PushID(static_cast<int>(i));
    // Compared by value and not by position, so the mark stays with the chosen card when a
    // refreshed list puts it in another place.
    const bool chosen = state.chosen_card && *state.chosen_card == card;
    if (card_row(card, chosen, inner)) ask.pick = card;
    ImGui::PopID();
    any_writable = any_writable || card.write_protect == WriteProtect::Writable;
  }
  if (state.chosen_card && state.chosen_card->write_protect == WriteProtect::Writable) {
    body_text(kNotWriteProtected);
  } else if (any_writable) {
    // The note's place is kept while a card that would show it is listed,
    // so that picking one does not move the controls below.
    ImFont* font = fonts().regular_14;
    ImGui::Dummy(ImVec2(inner, font->CalcTextSizeA(font->FontSize, FLT_MAX, inner, kNotWriteProtected).y));
  }
}

void image_folder_frame(const AppState& state, CardAsk& ask, float width) {
  Frame frame(card_look(), width);
  section_heading("Where to save the image");
  body_text("The image is a file the same size as the card. It must go on a different drive.");
  // Taken before the button moves the cursor, so that the path field can fill what is left of the
  // line: with the right edge at 800 and the cursor at 250 it is 550 wide. It is never narrower
  // than 80.
  const float right = ImGui::GetCursorScreenPos().x + frame.inner_width();
  if (secondary_button("Choose folder")) ask.choose_folder = true;
  ImGui::SameLine();
  // The state is const while drawing, so the field edits a copy, and the copy is handed back
  // through ask only when it differs.
  std::string draft = state.image_folder_draft;
  ask.folder_typed = path_field("image folder", draft, state.image_folder,
                                std::max(right - ImGui::GetCursorScreenPos().x, 80.0f),
                                "No folder chosen: choose one, or type or paste its path");
  if (draft != state.image_folder_draft) ask.folder_draft = std::move(draft);
  gap(2);
  ImGui::AlignTextToFramePadding();
  body_text("Extra attempts at unreadable sectors");
  for (std::uint32_t n = 0; n <= 3; ++n) {
    ImGui::SameLine(0, n == 0 ? 12.0f : 6.0f);
    if (chip_toggle(std::to_string(n), state.extra_attempts == n)) ask.extra_attempts = n;
  }
  muted_text("More attempts can recover a little more, but they put more strain on a failing card. One is a sensible "
             "default.");
  gap(2);
  ImGui::AlignTextToFramePadding();
  body_text("Give up a read after");
  // Zero means no limit and is shown as "Never". It must stay first, since the loop also uses it
  // to choose the wider gap after the label.
  constexpr std::uint32_t kTimeouts[] = {0, 2, 5, 15, 30, 60};
  for (const std::uint32_t seconds : kTimeouts) {
    ImGui::SameLine(0, seconds == 0 ? 12.0f : 6.0f);
    const std::string label = seconds == 0 ? std::string("Never") : std::to_string(seconds) + " s";
    if (chip_toggle(label, state.read_timeout_seconds == seconds, 56.0f)) ask.read_timeout_seconds = seconds;
  }
  muted_text("A read that takes longer is given up and its area tried again at the end, so one stuck spot does not "
             "hold up the rest of the card.");
}

}  // namespace

// Takes a path as typed or pasted: trims it, removes one pair of matching quotes, and trims again,
// so `" /mnt/rescue "` with its quotes becomes /mnt/rescue. The size check keeps a lone quote
// character from counting as both ends of a pair. Blank text, or quotes with nothing between them,
// gives no path.
std::optional<std::filesystem::path> typed_path(const std::string& text) {
  std::string_view path = trim_white_space(text);
  if (path.size() >= 2 && ((path.front() == '"' && path.back() == '"') || (path.front() == '\'' && path.back() == '\'')))
    path = trim_white_space(path.substr(1, path.size() - 2));
  if (path.empty()) return std::nullopt;
  return platform::path_from_utf8(std::string(path));
}

// Leaves 14 pixels free at the side and stops growing at 880: 600 available gives 586, 1200 gives
// 880.
float page_column_width(float available) { return std::min(available - 14.0f, 880.0f); }

// An empty list is the permission to start: card_page enables "Start imaging" by it, and apply
// asks it again before starting. A new condition for imaging therefore belongs here, where both
// will respect it.
std::vector<std::string> image_folder_problem_list(const AppState& state) {
  std::vector<std::string> problems;
  // The simulated card needs no administrator rights, so choosing it lifts that condition.
  const bool demo_chosen = state.chosen_card && state.demo_card && *state.chosen_card == *state.demo_card;
  if (!state.is_admin && !demo_chosen) problems.emplace_back(kAdminNeededMessage);
  if (!state.chosen_card) {
    problems.emplace_back("Pick a card.");
    // Returns early because the checks below dereference the chosen card, and after the next
    // return the folder as well.
    return problems;
  }
  if (!state.image_folder) {
    problems.emplace_back("Choose a folder for the image, on a different drive from the card.");
    return problems;
  }
  // Facts count only when they are known for the folder now chosen. Until they arrive, the
  // "checking" sentence is itself a problem and keeps the button disabled.
  if (const FolderFacts* facts = known_facts(state.image_folder_check, state.image_folder)) {
    for (auto& text : image_folder_check(*state.chosen_card, *state.image_folder, *facts))
      problems.push_back(std::move(text));
  } else {
    problems.emplace_back(kCheckingFolder);
  }
  if (!state.stopped_using_confirmed) problems.emplace_back("Confirm that you have stopped using the card.");
  return problems;
}

// Draws from a const state and changes nothing in it; what the user did comes back in the CardAsk
// for apply to carry out. The whole frame thus shows one consistent state.
CardAsk card_page(const AppState& state) {
  CardAsk ask;
  const float width = page_column_width(ImGui::GetContentRegionAvail().x);
  // Wraps the texts at the column's right edge; it must be matched by the PopTextWrapPos before
  // the return.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  page_header("Step 1", "Choose the card to rescue");
  body_text("Relvane copies the whole card to an image file first, then recovers files from that copy. The card "
            "itself is only ever read.");
  gap(4);
  before_you_start(width);
  if (!state.is_admin) admin_frame(ask, width);
  card_list_frame(state, ask, width);
  image_folder_frame(state, ask, width);
  bool confirmed = state.stopped_using_confirmed;
  if (check_box(platform_texts().stopped_using_confirmation, confirmed)) ask.stopped_using_confirmed = confirmed;

  const std::vector<std::string> problems = image_folder_problem_list(state);
  if (primary_button("Start imaging", problems.empty())) ask.start_imaging = true;
  ImGui::SameLine();
  if (secondary_button("Open an existing image")) ask.open_existing = true;
  for (const auto& problem : problems) coloured_text(problem, palette().warning_text, fonts().regular_14, "problem");
  gap(12);
  ImGui::PopTextWrapPos();
  return ask;
}

void apply(AppState& state, const CardAsk& asked) {
  if (asked.restart_elevated) restart_elevated(state, std::nullopt);
  if (asked.refresh) request_card_refresh(state);
  if (asked.pick) state.chosen_card = *asked.pick;
  if (asked.choose_folder) ask_chooser(state, ChooserFor::ImageFolder);
  // The draft has to be stored before the next step, which parses it from the state. Text that
  // holds no path clears the chosen folder.
  if (asked.folder_draft) state.image_folder_draft = *asked.folder_draft;
  if (asked.folder_typed) state.image_folder = typed_path(state.image_folder_draft);
  if (asked.extra_attempts) state.extra_attempts = *asked.extra_attempts;
  if (asked.read_timeout_seconds) state.read_timeout_seconds = *asked.read_timeout_seconds;
  if (asked.stopped_using_confirmed) state.stopped_using_confirmed = *asked.stopped_using_confirmed;
  // The list is asked again: the click came from a frame drawn before.
  if (asked.start_imaging && image_folder_problem_list(state).empty()) start_new_rescue(state);
  if (asked.open_existing) ask_chooser(state, ChooserFor::ImageOrSession);
}

}  // namespace relvane::app

/*
 * Draws the pages' widgets with Dear ImGui, reports them to a sink and moves the keyboard's focus
 * on Tab. A helper typically pushes its font and colours, submits an item, pops them again and
 * calls record_widget, which reads ImGui's last item and therefore has to run before another item
 * is submitted. The same call lists controls as Tab stops, so begin_tab_order belongs before the
 * drawing and follow_tab after it. Frame draws its content first and its background in end(), once
 * the size is known. The sink, the stops and the stack of frame edges are plain globals without a
 * lock, so everything here belongs to the thread that draws.
 */
#include "app/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/look.h"
#include "platform/file.h"

namespace relvane::app {

namespace {

// Not owned: whoever sets the vector keeps it alive until another sink or null is set.
std::vector<WidgetRecord>* g_sink = nullptr;
// A control as it was drawn in this frame; follow_tab needs the window for the focus and the
// screen rectangle for scrolling.
struct TabStop {
  ImGuiID id;
  ImGuiWindow* window;
  ImRect rect;
};
std::vector<TabStop> g_tab_stops;
// The key index that ImGui's key map held for Tab, or -1 while none has been taken, in which case
// follow_tab leaves Tab alone.
int g_tab_key = -1;
bool g_tab_consumed = false;

// The horizontal edges of the frames of fixed width being drawn, innermost last.
std::vector<std::pair<float, float>> g_frame_bounds;

// A string_view need not end in a zero byte, so text goes to ImGui as a begin and end pair; calls
// that take a C string get a std::string copy instead.
const char* begin_of(std::string_view s) { return s.data(); }
const char* end_of(std::string_view s) { return s.data() + s.size(); }

ImFont* or_default(ImFont* font) { return font != nullptr ? font : ImGui::GetFont(); }

// Wraps only where a text wrap position is in force, such as the one Frame pushes; ImGui's default
// of -1 leaves the text on one line.
void wrapped(std::string_view text, ImU32 colour, ImFont* font) {
  ImGui::PushFont(or_default(font));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(begin_of(text), end_of(text));
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The width left in the current column: up to the text wrap position, or
// the window's content region when none is set.
float column_width() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float wrap = window->DC.TextWrapPos;
  const float x = ImGui::GetCursorPosX();
  // Wrap position and cursor are both relative to the window, so their difference is a width: wrap
  // 500 with the cursor at 16 leaves 484. The floor of 1 also keeps Frame from getting a width of
  // 0 or less, which it would treat as another mode.
  if (wrap > 0.0f) return std::max(wrap - x, 1.0f);
  return std::max(ImGui::GetContentRegionAvail().x, 1.0f);
}

struct ButtonColours {
  ImU32 fill, hover, border, label;
  ImFont* font;
};

// Hover equals fill, so the button does not react to the mouse.
ButtonColours disabled_button_colours(ImFont* font) {
  const Palette& p = palette();
  return {p.chip, p.chip, p.border, p.muted, font};
}

bool styled_button(std::string_view kind, std::string_view label, bool enabled, ImVec2 size,
                   const ButtonColours& given) {
  // A disabled button keeps its text readable (at least 4.5:1 against its
  // fill in both themes) rather than fading the whole button.
  const ButtonColours c = enabled ? given : disabled_button_colours(given.font);
  ImGui::PushFont(or_default(c.font));
  ImGui::PushStyleColor(ImGuiCol_Button, c.fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, c.hover);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, c.hover);
  ImGui::PushStyleColor(ImGuiCol_Border, c.border);
  ImGui::PushStyleColor(ImGuiCol_Text, c.label);
  if (!enabled) {
    // BeginDisabled dims the style's alpha, so the value from before is pushed back on top.
    const float alpha = ImGui::GetStyle().Alpha;
    ImGui::BeginDisabled();
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, alpha);
  }
  const std::string text(label);
  const bool pressed = ImGui::Button(text.c_str(), size);
  if (!enabled) {
    // The reverse order of the pushes matters. With alpha 1 and a disabled factor of 0.6, the pop
    // returns to 0.6 and EndDisabled then restores 1; the other way round, 0.6 would stay for
    // whatever is drawn next.
    ImGui::PopStyleVar();
    ImGui::EndDisabled();
  }
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  record_widget(std::string(kind), label, enabled);
  return pressed && enabled;
}

// The left and right edges of what holds the widget being recorded: the
// innermost frame of fixed width, else the window.
std::pair<float, float> holder_edges() {
  float left = ImGui::GetWindowPos().x;
  float right = left + ImGui::GetWindowWidth();
  // The frame's edges are cut to the window's: a window from 100 to 500 and a frame from 116 to
  // 520 give 116 to 500.
  if (!g_frame_bounds.empty()) {
    left = std::max(left, g_frame_bounds.back().first);
    right = std::min(right, g_frame_bounds.back().second);
  }
  return {left, right};
}

}  // namespace

void set_widget_sink(std::vector<WidgetRecord>* sink) { g_sink = sink; }

void record_widget(std::string kind, std::string_view label, bool enabled, bool checked) {
  // The kinds that Tab stops at. A new kind of control has to be added here, or call tab_stop
  // itself, to be reached by keyboard.
  static constexpr std::string_view kStops[] = {"button", "chip",   "checkbox",   "card-row",      "side-entry",
                                                "row",    "folder", "search",     "chooser-entry", "path-field"};
  // Comes before the sink check because Tab has to work when nothing is recorded. Disabled
  // controls are left out.
  if (enabled && std::find(std::begin(kStops), std::end(kStops), kind) != std::end(kStops)) tab_stop();
  if (g_sink == nullptr) return;
  const auto [left, right] = holder_edges();
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // Plain text has the item id 0, and NavId is 0 when nothing has the focus; without the first
  // test such text would count as focused.
  const bool focused = g.NavId != 0 && g.NavId == ImGui::GetItemID() && g.NavWindow == ImGui::GetCurrentWindow();
  g_sink->push_back(WidgetRecord{std::move(kind), std::string(label), ImGui::GetItemRectMin(),
                                 ImGui::GetItemRectMax(), enabled, checked, left, right, focused});
}

// There is no item to ask, so the caller gives the rectangle; the mark is never a Tab stop and
// never focused.
void record_area(std::string kind, std::string_view label, ImVec2 min, ImVec2 max) {
  if (g_sink == nullptr) return;
  const auto [left, right] = holder_edges();
  g_sink->push_back(WidgetRecord{std::move(kind), std::string(label), min, max, true, false, left, right, false});
}

void take_tab_key() {
  ImGuiIO& io = ImGui::GetIO();
  // A second call finds -1 in the map and keeps the index saved by the first. With the map entry
  // at -1, ImGui's own Tab handling no longer sees the key.
  if (io.KeyMap[ImGuiKey_Tab] >= 0) g_tab_key = io.KeyMap[ImGuiKey_Tab];
  io.KeyMap[ImGuiKey_Tab] = -1;
}

int tab_key() { return g_tab_key; }

// Call before the frame's first widget: stops left from an earlier frame would hold stale
// rectangles and window pointers.
void begin_tab_order() {
  g_tab_stops.clear();
  g_tab_consumed = false;
}

void tab_stop() {
  const ImGuiID id = ImGui::GetItemID();
  // Items without an id cannot take the focus.
  if (id == 0) return;
  g_tab_stops.push_back({id, ImGui::GetCurrentWindow(), ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax())});
}

void consume_tab() { g_tab_consumed = true; }

void follow_tab() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Enter presses the control with the keyboard's focus, as Space does.
  const int enter = ImGui::GetKeyIndex(ImGuiKey_Enter);
  // Enter counts once per press, without key repeat. It is left alone while an item is active,
  // since a text field handles Enter itself, and while the focus highlight is hidden, so that
  // nothing invisible gets pressed. ImGui carries out the activation in the next frame.
  if (enter >= 0 && ImGui::IsKeyPressed(enter, false) && g.NavId != 0 && g.ActiveId == 0 && !g.NavDisableHighlight)
    g.NavNextActivateId = g.NavId;
  if (g_tab_key < 0 || g_tab_consumed || !ImGui::IsKeyPressed(g_tab_key) || g_tab_stops.empty()) return;
  // Within a dialog that has the keyboard (it has a title bar; the side bar
  // and the page have none), else through the side bar and the page.
  ImGuiWindow* root = g.NavWindow != nullptr ? g.NavWindow->RootWindow : nullptr;
  // A null root stands for no restriction to one window.
  if (root != nullptr && (root->Flags & ImGuiWindowFlags_NoTitleBar) != 0) root = nullptr;
  std::vector<const TabStop*> stops;
  for (const TabStop& stop : g_tab_stops)
    if (root == nullptr || stop.window->RootWindow == root) stops.push_back(&stop);
  // A dialog without a single stop would otherwise leave nothing to move to.
  if (stops.empty())
    for (const TabStop& stop : g_tab_stops) stops.push_back(&stop);
  const bool back = ImGui::GetIO().KeyShift;
  // An index equal to the size means that the focus is on none of the stops; Tab then goes to the
  // first and Shift+Tab to the last.
  std::size_t at = stops.size();
  for (std::size_t i = 0; i < stops.size(); ++i)
    if (stops[i]->id == g.NavId) at = i;
  std::size_t next = 0;
  if (at == stops.size()) {
    next = back ? stops.size() - 1 : 0;
  } else {
    // Wraps at both ends: with 3 stops, back from 0 gives (0 + 2) % 3 = 2 and forward from 2 gives
    // 3 % 3 = 0. Adding the size first keeps the unsigned index from going below zero.
    next = back ? (at + stops.size() - 1) % stops.size() : (at + 1) % stops.size();
  }
  const TabStop& stop = *stops[next];
  if (g.ActiveId != 0) ImGui::ClearActiveID();  // leaves a text field being edited
  // On a change of window, FocusWindow restores that window's own last focused item, so the stop's
  // id has to be set after it.
  ImGui::FocusWindow(stop.window);
  ImGui::SetFocusID(stop.id, stop.window);
  // Shows the focus highlight, and keeps a resting mouse pointer from hovering items until it
  // moves.
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
  ImGui::ScrollToBringRectIntoView(stop.window, stop.rect);
  // Scrolling inside a child window does not help if the child itself is out of its parent's view,
  // so the parent scrolls too.
  if (stop.window->ParentWindow != nullptr && (stop.window->Flags & ImGuiWindowFlags_ChildWindow) != 0)
    ImGui::ScrollToBringRectIntoView(stop.window->ParentWindow, stop.window->Rect());
}

// Call right before submitting each item. With spacing 8 and right at 500, after an item ending at
// 400 the cursor is at 408: a width of 90 ends at 498 and stays, 100 would end at 508 and wraps.
// An item wider than the whole row still gets a line of its own.
void FlowRow::next(float width) {
  if (first_) {
    first_ = false;
    return;
  }
  ImGui::SameLine(0, spacing_);
  // SameLine has resumed the previous line, so NewLine merely ends it and leaves no empty row.
  if (ImGui::GetCursorScreenPos().x + width > right_) ImGui::NewLine();
}

float button_width(std::string_view label, bool primary) {
  // The fonts have to match those of primary_button and secondary_button, or the layout is
  // computed from a wrong width.
  return text_width(primary ? fonts().semibold_14 : fonts().regular_14, label) + 2 * ImGui::GetStyle().FramePadding.x;
}

float stat_cell_width(std::string_view label, std::string_view value) {
  // The 24 is stat_cell's padding of 12 on both sides; a label of 60 over a value of 80 gives 104.
  return std::max(text_width(fonts().regular_12, label), text_width(fonts().semibold_20, value)) + 24;
}

float text_width(ImFont* font, std::string_view text) {
  font = or_default(font);
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, begin_of(text), end_of(text)).x;
}

std::string fit_to_width(ImFont* font, std::string_view text, float width) {
  font = or_default(font);
  if (text_width(font, text) <= width) return std::string(text);
  // Asks without the fallback glyph, which would hide that the font lacks the ellipsis character.
  const char* ellipsis = font->FindGlyphNoFallback(0x2026) != nullptr ? "\u2026" : "...";
  // Room for the text itself: a width of 100 and an ellipsis of 12 leave 88. When not even the
  // ellipsis fits, room is 0 and the result is the ellipsis alone, wider than asked.
  const float room = std::max(width - text_width(font, ellipsis), 0.0f);
  const char* fits = begin_of(text);
  // Sets `fits` to the first character that no longer fits within room.
  font->CalcTextSizeA(font->FontSize, room, 0.0f, begin_of(text), end_of(text), &fits);
  return std::string(begin_of(text), fits) + ellipsis;
}

void page_header(std::string_view step_label, std::string_view title) {
  const Palette& p = palette();
  wrapped(step_label, p.muted, fonts().semibold_13);
  record_widget("step-label", step_label);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 6);
  wrapped(title, p.text, fonts().bold_22);
  record_widget("title", title);
}

void section_heading(std::string_view text) {
  wrapped(text, palette().text, fonts().semibold_16);
  record_widget("heading", text);
}

void body_text(std::string_view text) { coloured_text(text, palette().text, fonts().regular_14); }

void muted_text(std::string_view text) { coloured_text(text, palette().muted, fonts().regular_14, "muted"); }

void coloured_text(std::string_view text, ImU32 colour, ImFont* font, std::string kind) {
  wrapped(text, colour, font);
  record_widget(std::move(kind), text);
}

void note(NoteKind kind, std::string_view text) {
  const Palette& p = palette();
  struct Look {
    ImU32 fill, colour;
    const char* kind;
  };
  const Look look = kind == NoteKind::Success   ? Look{p.success_fill, p.success_text, "note-success"}
                    : kind == NoteKind::Warning ? Look{p.warning_fill, p.warning_text, "note-warning"}
                                                : Look{p.error_fill, p.error_text, "note-error"};
  Frame frame(FrameLook{look.fill, 0, 0.0f, 6.0f, ImVec2(12, 8)}, 0.0f);
  wrapped(text, look.colour, fonts().regular_14);
  // Ended before recording, so that the last item is the whole frame and the record covers the
  // note with its padding, not just its text.
  frame.end();
  record_widget(look.kind, text);
}

void gap(float height) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height);
  // Counts towards the scrolled height, like an item would.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

FrameLook card_look() {
  const Palette& p = palette();
  return FrameLook{p.card, p.border, 1.0f, 10.0f, ImVec2(16, 14)};
}

// A width of 0 takes the column, a positive one is fixed, and a negative one lets the frame grow
// around its content with wrapping off. Frames that nest have to end innermost first, since their
// edges, groups and wrap positions are stacks.
Frame::Frame(FrameLook look, float width) : look_(look), width_(width) {
  if (width_ == 0.0f) width_ = column_width();
  start_ = ImGui::GetCursorScreenPos();
  if (width_ > 0.0f) g_frame_bounds.emplace_back(start_.x, start_.x + width_);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Content goes to channel 1 and the background later to channel 0, which Merge puts underneath.
  splitter_.Split(draw, 2);
  splitter_.SetCurrentChannel(draw, 1);
  ImGui::SetCursorScreenPos(ImVec2(start_.x + look_.padding.x, start_.y + look_.padding.y));
  ImGui::BeginGroup();
  if (width_ > 0.0f) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_width());
  } else {
    ImGui::PushTextWrapPos(-1.0f);
  }
}

Frame::~Frame() { end(); }

void Frame::end() {
  // Lets the destructor follow an explicit end() without popping twice. Hover and click are known
  // only after this has run.
  if (ended_) return;
  ended_ = true;
  // Same condition as the push in the constructor; a frame that fits its content has added no
  // edges.
  if (width_ > 0.0f) g_frame_bounds.pop_back();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const ImVec2 content_max = ImGui::GetItemRectMax();
  // For a frame that fits its content: start 100, content ending at 180 and padding 12 give 180 +
  // 12 - 100 = 92.
  const float width = width_ > 0.0f ? width_ : content_max.x + look_.padding.x - start_.x;
  const ImVec2 size(width, content_max.y + look_.padding.y - start_.y);
  const ImVec2 end(start_.x + size.x, start_.y + size.y);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(draw, 0);
  if ((look_.fill >> IM_COL32_A_SHIFT) != 0) draw->AddRectFilled(start_, end, look_.fill, look_.rounding);
  if (look_.border_width > 0.0f && (look_.border >> IM_COL32_A_SHIFT) != 0)
    draw->AddRect(start_, end, look_.border, look_.rounding, 0, look_.border_width);
  splitter_.Merge(draw);
  // Back to the corner, so that one invisible button covers the frame, takes up its space in the
  // layout and becomes the last item. Widgets inside were submitted earlier and so get the mouse
  // before it.
  ImGui::SetCursorScreenPos(start_);
  // Frames are numbered in drawing order, which stays the same from one
  // frame to the next, so a press and its release reach the same frame.
  static int frame_number = -1;
  static int counter = 0;
  if (frame_number != ImGui::GetFrameCount()) {
    frame_number = ImGui::GetFrameCount();
    counter = 0;
  }
  ImGui::PushID(counter++);
  // Keeps frames that are mere decoration out of keyboard navigation.
  if (!look_.clickable) ImGui::PushItemFlag(ImGuiItemFlags_NoNav | ImGuiItemFlags_NoTabStop, true);
  // ImGui asserts that an invisible button's size is not zero.
  clicked_ = ImGui::InvisibleButton("##frame", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  hovered_ = ImGui::IsItemHovered();
  if (look_.clickable) ImGui::RenderNavHighlight(ImRect(start_, end), ImGui::GetItemID());
  if (!look_.clickable) ImGui::PopItemFlag();
  ImGui::PopID();
}

bool primary_button(std::string_view label, bool enabled, ImVec2 size) {
  const Palette& p = palette();
  return styled_button("button", label, enabled, size,
                       {p.accent, p.accent_hover, p.accent, p.on_accent, fonts().semibold_14});
}

bool secondary_button(std::string_view label, bool enabled, ImVec2 size) {
  const Palette& p = palette();
  return styled_button("button", label, enabled, size, {p.card, p.chip, p.border, p.text, fonts().regular_14});
}

bool chip_toggle(std::string_view label, bool selected, float width) {
  const Palette& p = palette();
  const ButtonColours look = selected ? ButtonColours{p.chip, p.chip, p.accent, p.text, fonts().semibold_14}
                                      : ButtonColours{p.card, p.chip, p.border, p.muted, fonts().regular_14};
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 8));
  const bool pressed = styled_button("chip", label, true, ImVec2(width, 0), look);
  ImGui::PopStyleVar();
  // styled_button records no checked state, so it is filled in on the record just added.
  if (g_sink != nullptr && !g_sink->empty()) g_sink->back().checked = selected;
  return pressed;
}

bool check_box(std::string_view label, bool& value) {
  const std::string text(label);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
  const bool changed = ImGui::Checkbox(text.c_str(), &value);
  ImGui::PopStyleVar();
  // Recorded after the click is handled, so the record holds the new state.
  record_widget("checkbox", label, true, value);
  return changed;
}

void stat_cell(std::string_view label, std::string_view value, ImU32 value_colour) {
  const Palette& p = palette();
  Frame frame(FrameLook{IM_COL32(0, 0, 0, 0), p.border, 1.0f, 8.0f, ImVec2(12, 8)}, -1.0f);
  wrapped(label, p.muted, fonts().regular_12);
  // Takes back the item spacing except for 1 pixel: with a spacing of 8 the cursor moves up 7.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 1);
  wrapped(value, value_colour, fonts().semibold_20);
  frame.end();
  record_widget("stat", std::string(label) + ": " + std::string(value));
}

bool path_field(std::string_view id, std::string& draft, const std::optional<std::filesystem::path>& value, float width,
                std::string_view hint) {
  const Palette& p = palette();
  const std::string label = "##" + std::string(id);
  // Has to equal the id that the input gets below, so the label and the id stack must be the same
  // at both places.
  const ImGuiID item = ImGui::GetID(label.c_str());
  // Outside an edit the draft is overwritten with `value` on each call, so the caller has to take
  // the draft when this returns true; the next call while inactive discards it.
  if (ImGui::GetActiveID() != item) draft = value ? platform::path_to_utf8(*value) : std::string();
  // Fixed for the call: up to 4095 bytes and the ending zero. A longer draft gets exactly its own
  // size and cannot grow.
  std::vector<char> buffer(std::max<std::size_t>(draft.size() + 1, 4096), '\0');
  std::copy(draft.begin(), draft.end(), buffer.begin());
  ImGui::SetNextItemWidth(width);
  ImGui::PushFont(fonts().mono_13);
  ImGui::PushStyleColor(ImGuiCol_Text, p.text);
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, p.muted);
  const std::string hint_text(hint);
  const bool entered = ImGui::InputTextWithHint(label.c_str(), hint_text.c_str(), buffer.data(), buffer.size(),
                                                ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::PopStyleColor(2);
  ImGui::PopFont();
  draft = buffer.data();
  // The input itself returns true only on Enter; the second test catches leaving the field after a
  // change.
  const bool done = entered || ImGui::IsItemDeactivatedAfterEdit();
  record_widget("folder", draft.empty() ? std::string("No folder chosen") : draft);
  return done;
}

void progress_bar(float fraction, float width) {
  const Palette& p = palette();
  fraction = std::clamp(fraction, 0.0f, 1.0f);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(start, ImVec2(start.x + width, start.y + 8), p.bar, 4);
  if (fraction > 0.0f) draw->AddRectFilled(start, ImVec2(start.x + width * fraction, start.y + 8), p.accent, 4);
  // Shapes in the draw list take no space; the dummy item reserves it and gives the record its
  // rectangle.
  ImGui::Dummy(ImVec2(width, 8));
  // Cut, not rounded: 0.999 reads 99%, and 100% appears only at 1.
  record_widget("progress", std::to_string(static_cast<int>(fraction * 100.0f)) + "%");
}

void spinner(float radius, ImU32 colour) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImVec2 centre(start.x + radius, start.y + radius + 2);
  // Four radians a second, about 1.6 seconds a turn. The angle comes from the clock, so the speed
  // does not depend on the frame rate, but frames have to keep being drawn for it to move.
  const float angle = static_cast<float>(ImGui::GetTime() * 4.0);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius - 1.5f, angle, angle + std::numbers::pi_v<float> * 1.5f, 20);
  draw->PathStroke(colour, 0, 2.0f);
  ImGui::Dummy(ImVec2(radius * 2, radius * 2 + 4));
}

void badge(std::string_view text, ImU32 text_colour, ImU32 fill) {
  ImFont* font = fonts().regular_13 != nullptr ? fonts().regular_13 : ImGui::GetFont();
  // A margin of 7 at each side and 2 above and below: text 40 wide in a font of size 13 gives 54
  // by 17.
  const ImVec2 size(text_width(font, text) + 14, font->FontSize + 4);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(start, ImVec2(start.x + size.x, start.y + size.y), fill, 4);
  draw->AddText(font, font->FontSize, ImVec2(start.x + 7, start.y + 2), text_colour, begin_of(text), end_of(text));
  ImGui::Dummy(size);
  record_widget("badge", text);
}

}  // namespace relvane::app

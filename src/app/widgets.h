// The widgets every page is made of. Pages draw only through these, so the
// look stays the same everywhere, and so a test can record every widget
// with its label, rectangle and state, read what a page shows, and click a
// button by its label.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relvane::app {

// One widget as drawn in a frame.
struct WidgetRecord {
  std::string kind;  // "button", "checkbox", "chip", "text", "note-success", "heading", ...
  std::string label;
  ImVec2 min;
  ImVec2 max;
  bool enabled = true;
  bool checked = false;  // check boxes and chips: ticked or selected
  // The left and right edges of what holds the widget: the innermost frame
  // of fixed width, else the window. Nothing may be drawn beyond them.
  float bound_left = 0;
  float bound_right = 0;
  bool focused = false;  // the keyboard's focus is on it
};

// While a sink is set, every widget helper appends a record to it. The
// window never sets one; tests do.
void set_widget_sink(std::vector<WidgetRecord>* sink);
void record_widget(std::string kind, std::string_view label, bool enabled = true, bool checked = false);
// The same for a mark drawn straight into the draw list, which is no item.
void record_area(std::string kind, std::string_view label, ImVec2 min, ImVec2 max);

enum class NoteKind : std::uint8_t { Success, Warning, Error };

void page_header(std::string_view step_label, std::string_view title);
void section_heading(std::string_view text);
void body_text(std::string_view text);
void muted_text(std::string_view text);
// Wrapped text in a colour and font of the caller's choice.
void coloured_text(std::string_view text, ImU32 colour, ImFont* font = nullptr, std::string kind = "text");
void note(NoteKind kind, std::string_view text);
void gap(float height);

// A rounded frame that takes the whole column width and grows to fit what is
// drawn between begin and end.
struct FrameLook {
  ImU32 fill;
  ImU32 border;
  float border_width = 1.0f;
  float rounding = 10.0f;
  ImVec2 padding = ImVec2(16, 14);
  // A frame the user clicks (a card row) is also a stop for the keyboard.
  bool clickable = false;
};
FrameLook card_look();
class Frame {
 public:
  Frame(FrameLook look, float width);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  // The rectangle the frame covered; valid after end().
  void end();
  bool hovered() const { return hovered_; }
  bool clicked() const { return clicked_; }
  float inner_width() const { return width_ - 2 * look_.padding.x; }

 private:
  FrameLook look_;
  float width_;
  ImVec2 start_;
  ImDrawListSplitter splitter_;
  bool ended_ = false;
  bool hovered_ = false;
  bool clicked_ = false;
};

// Lays out items in a row that wraps: each next() puts the item of the
// given width on this line when it fits before `right` (a screen x), else
// on the next line.
class FlowRow {
 public:
  FlowRow(float right, float spacing) : right_(right), spacing_(spacing) {}
  void next(float width);

 private:
  float right_;
  float spacing_;
  bool first_ = true;
};

// The width a button, a chip or a stat cell will take.
float button_width(std::string_view label, bool primary);
float stat_cell_width(std::string_view label, std::string_view value);

bool primary_button(std::string_view label, bool enabled = true, ImVec2 size = ImVec2(0, 0));
bool secondary_button(std::string_view label, bool enabled = true, ImVec2 size = ImVec2(0, 0));
// A chip 40 wide, or as wide as its label when width is 0.
bool chip_toggle(std::string_view label, bool selected, float width = 40.0f);
bool check_box(std::string_view label, bool& value);
// A framed label over a value, as in "Rescued / 12.3 MB".
void stat_cell(std::string_view label, std::string_view value, ImU32 value_colour);
void progress_bar(float fraction, float width);
void spinner(float radius, ImU32 colour);
// A small coloured label with rounded corners.
void badge(std::string_view text, ImU32 text_colour, ImU32 fill);

// A path the user may type or paste, shown in monospace. `draft` holds the
// text while it is edited and follows `value` otherwise. True when the user
// has finished an edit (Enter, or leaving the field); the caller then takes
// the draft as the new value.
bool path_field(std::string_view id, std::string& draft, const std::optional<std::filesystem::path>& value, float width,
                std::string_view hint);

// The order in which Tab moves between controls: the order they are drawn
// in. Dear ImGui's own Tab reaches only text fields; the window takes Tab
// over (take_tab_key, once at start-up) and moves the keyboard's focus
// itself (follow_tab, once per frame after drawing). A control registers
// itself through the widget helpers.
void take_tab_key();
int tab_key();
void begin_tab_order();
void tab_stop();
// A widget that used this frame's Tab itself (completion in a path field).
void consume_tab();
void follow_tab();

// The width a label takes in a font.
float text_width(ImFont* font, std::string_view text);

// The text as it fits into `width`: whole when it fits, else cut at a
// character boundary and ended with an ellipsis.
std::string fit_to_width(ImFont* font, std::string_view text, float width);

}  // namespace relvane::app

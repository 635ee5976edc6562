/*
 * Asks for a folder or file through the desktop's picker on a worker thread, and falls back to a
 * window drawn here when that picker gives an error. ask_chooser starts the picker,
 * take_over_chooser collects its answer, and both routes hand a chosen path to use_chosen_path.
 * The shared state is AppState::choosers, and the fallback window exists exactly while
 * choosers.own holds a value. Its folder listings come from a worker too, so take_over_chooser has
 * to keep running while the window is drawn, or the entries do not arrive.
 */
#include "app/chooser.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/list_export.h"
#include "app/look.h"
#include "app/widgets.h"
#include "platform/file.h"
#include "util/text.h"

namespace relvane::app {

namespace fs = std::filesystem;

namespace {

// The extensions are lower case and without a dot, because wanted_file compares them with an
// extension it has lower-cased and stripped of its dot.
const FileFilter kImageFilter{"Card image or session", {"json", "img", "dd", "bin", "raw", "iso"}};
constexpr std::size_t kRecentKept = 5;

const char* title_of(ChooserFor purpose) {
  switch (purpose) {
    case ChooserFor::ImageFolder: return "Folder for the card image";
    case ChooserFor::RecoverFolder: return "Folder for recovered files (not on the damaged card)";
    case ChooserFor::ImageOrSession: return "Open a card image or Relvane session";
    case ChooserFor::ExportFolder: return "Folder for the list of found files";
  }
  return "";
}

// Changes ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside A to Z, so
// they pass through unchanged.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// For CARD.IMG the extension is ".IMG", which becomes "img" and matches. A file without an
// extension is refused before substr(1), which needs at least one character.
bool wanted_file(const fs::path& file, const FileFilter& filter) {
  std::string extension = platform::path_to_utf8(file.extension());
  if (extension.empty()) return false;
  extension = lower(extension.substr(1));
  return std::find(filter.extensions.begin(), filter.extensions.end(), extension) != filter.extensions.end();
}

// Adds the platform's separator unless the text already ends in one. A plain slash counts as well,
// so a Windows path typed with slashes gets no second separator, and an empty text becomes a lone
// separator.
std::string with_separator(std::string text) {
  const char separator = static_cast<char>(fs::path::preferred_separator);
  if (text.empty() || (text.back() != separator && text.back() != '/')) text += separator;
  return text;
}

// Where the own chooser starts: the folder chosen last, else home.
fs::path start_folder(const AppState& state) {
  if (!state.choosers.recent.empty()) return state.choosers.recent.front();
  // Places without a path are skipped, and the current folder is the last resort.
  for (const auto& [name, place] : state.services.chooser_places())
    if (!place.empty()) return place;
  return fs::current_path();
}

// Clears the old entries at once, so the rows of the previous folder cannot be clicked under the
// new one. The worker gets copies of the folder and the filter, because own may be moved or
// destroyed while it runs.
void list_in_background(OwnChooser& own, const fs::path& folder) {
  own.listed = folder;
  own.entries.clear();
  own.listing = Worker<NoProgress, std::vector<ChooserEntry>>::start(
      [folder, files = own.files](const StopFlag&, NoProgress&) { return list_folder(folder, files); });
}

void open_own_chooser(AppState& state, ChooserFor purpose) {
  OwnChooser own;
  own.purpose = purpose;
  own.title = title_of(purpose);
  // own.files stays empty for the folder purposes. That is what makes the listing, accept and the
  // button label treat the choice as a folder.
  if (purpose == ChooserFor::ImageOrSession) own.files = kImageFilter;
  const fs::path start = start_folder(state);
  own.path_text = with_separator(platform::path_to_utf8(start));
  list_in_background(own, start);
  state.choosers.own = std::move(own);
}

// Moves a folder to the front without keeping it twice: with A, B, C remembered, choosing C gives
// C, A, B. The sixth different folder pushes out the oldest.
void remember(Choosers& choosers, const fs::path& folder) {
  auto& recent = choosers.recent;
  recent.erase(std::remove(recent.begin(), recent.end(), folder), recent.end());
  recent.insert(recent.begin(), folder);
  if (recent.size() > kRecentKept) recent.resize(kRecentKept);
}

// The own chooser's main button, or Enter in its path field.
void accept(AppState& state) {
  OwnChooser& own = *state.choosers.own;
  const std::string typed(trim_white_space(own.path_text));
  if (typed.empty()) return;
  const fs::path path = platform::path_from_utf8(typed);
  std::error_code ec;
  const bool is_folder = fs::is_directory(path, ec);
  if (own.files) {
    // When a file is wanted, a folder is no answer but a step on the way, so the window goes into
    // it and stays open.
    if (is_folder) {
      own.path_text = with_separator(typed);
      own.problem.clear();
      own.focus_path = true;
      list_in_background(own, path);
      return;
    }
    if (!fs::is_regular_file(path, ec)) {
      own.problem = fmt::format("There is no file at {}.", typed);
      return;
    }
  } else if (!is_folder) {
    own.problem = fmt::format("There is no folder at {}.", typed);
    return;
  }
  // The purpose is copied first because reset destroys own. The window is closed before the path
  // is used, so choosers.open() is already false when use_chosen_path runs.
  const ChooserFor purpose = own.purpose;
  state.choosers.own.reset();
  use_chosen_path(state, purpose, path);
}

// Runs inside the text field, which works on its own buffer while it has the keyboard, so changes
// have to go through data. The edit event trims a restarted path. The event that comes on every
// frame carries out what draw_own_chooser asked for through complete_now and cursor_to_end, and
// each flag stays set until it is handled here.
int path_callback(ImGuiInputTextCallbackData* data) {
  auto* own = static_cast<OwnChooser*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
    // A path typed from its root after the folder shown ("/home/me//usr")
    // starts again there, as other choosers do.
    const std::string_view text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const std::size_t again = text.rfind("//");
    // In /home/me//usr the double slash is at 8, so nine characters go and /usr is left. A double
    // slash at the very start is kept, as network paths begin that way.
    if (again != std::string_view::npos && again > 0) data->DeleteChars(0, static_cast<int>(again) + 1);
    return 0;
  }
  if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways) {
    if (own->complete_now) {
      const std::string typed(data->Buf, static_cast<std::size_t>(data->BufTextLen));
      const std::string completed = complete_path(typed, own->files);
      if (completed != typed) {
        data->DeleteChars(0, data->BufTextLen);
        data->InsertChars(0, completed.c_str());
      }
      own->complete_now = false;
      own->cursor_to_end = true;
    }
    if (own->cursor_to_end) {
      // Puts both ends of the selection at the cursor, so the next key adds to the path instead of
      // replacing it.
      data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
      own->cursor_to_end = false;
    }
    return 0;
  }
  return 0;
}

}  // namespace

std::vector<ChooserEntry> list_folder(const fs::path& folder, const std::optional<FileFilter>& files) {
  std::vector<ChooserEntry> folders;
  std::vector<ChooserEntry> found;
  std::error_code ec;
  // The error_code forms do not throw. A folder that cannot be opened leaves ec set and the loop
  // does not start, while an error on the way ends it with the entries found so far.
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    std::string name = platform::path_to_utf8(path.filename());
    if (name.empty() || name.front() == '.') continue;
    // Each entry has an error code of its own, so one whose type cannot be read is left out
    // without ending the loop.
    std::error_code kind;
    if (it->is_directory(kind)) {
      folders.push_back({std::move(name), path, true});
    } else if (files && it->is_regular_file(kind) && wanted_file(path, *files)) {
      found.push_back({std::move(name), path, false});
    }
  }
  const auto by_name = [](const ChooserEntry& a, const ChooserEntry& b) {
    const std::string la = lower(a.name), lb = lower(b.name);
    // Upper and lower case sort together, and names that differ only in case fall back to a plain
    // comparison. This keeps their order the same at each listing.
    return la != lb ? la < lb : a.name < b.name;
  };
  std::sort(folders.begin(), folders.end(), by_name);
  std::sort(found.begin(), found.end(), by_name);
  folders.insert(folders.end(), found.begin(), found.end());
  return folders;
}

// With anna and andrew in /home, typing /home/a gives /home/an; with anna alone it gives
// /home/anna and a separator. Each match starts with what was typed, so the result is never
// shorter than the input. Text without a separator names no folder to search and comes back
// unchanged.
std::string complete_path(const std::string& typed, const std::optional<FileFilter>& files) {
  const std::size_t cut = typed.find_last_of(fs::path::preferred_separator == '\\' ? "/\\" : "/");
  if (cut == std::string::npos) return typed;
  const std::string folder = typed.substr(0, cut + 1);
  const std::string start = typed.substr(cut + 1);
  std::vector<const ChooserEntry*> matches;
  // matches points into this vector, so it has to outlive the loops below.
  const std::vector<ChooserEntry> entries = list_folder(platform::path_from_utf8(folder), files);
  for (const ChooserEntry& entry : entries)
    if (entry.name.starts_with(start)) matches.push_back(&entry);
  if (matches.empty()) return typed;
  std::string common = matches.front()->name;
  for (const ChooserEntry* m : matches) {
    std::size_t n = 0;
    while (n < common.size() && n < m->name.size() && common[n] == m->name[n]) ++n;
    common.resize(n);
  }
  std::string out = folder + common;
  if (matches.size() == 1 && matches.front()->folder) out = with_separator(out);
  return out;
}

void ask_chooser(AppState& state, ChooserFor purpose) {
  Choosers& c = state.choosers;
  // A second request while a chooser is open is dropped, which also keeps a running desktop worker
  // from being replaced. Setting waiting_for is what makes open() true from here on.
  if (c.open()) return;
  c.waiting_for = purpose;
  const std::string title = title_of(purpose);
  if (purpose == ChooserFor::ImageOrSession) {
    c.desktop = Worker<NoProgress, Result<std::optional<fs::path>>>::start(
        [pick = state.services.pick_file, title](const StopFlag&, NoProgress&) { return pick(title, kImageFilter); });
  } else {
    c.desktop = Worker<NoProgress, Result<std::optional<fs::path>>>::start(
        [pick = state.services.pick_folder, title](const StopFlag&, NoProgress&) { return pick(title); });
  }
}

void take_over_chooser(AppState& state) {
  Choosers& c = state.choosers;
  // A finished worker still counts as running until it is joined, and the window shows its reading
  // message until then. If join gives no list, the entries stay empty.
  if (c.own && c.own->listing.running() && c.own->listing.finished()) {
    auto listed = c.own->listing.join();
    if (listed) c.own->entries = std::move(*listed);
  }
  if (!c.waiting_for || !c.desktop.finished()) return;
  const ChooserFor purpose = *c.waiting_for;
  c.waiting_for.reset();
  auto answer = c.desktop.join();
  // The answer has three layers: whether the worker gave a result, whether the picker worked, and
  // whether a path was chosen. Failure in the first two opens the own chooser; a missing path
  // means nothing was picked, and nothing happens.
  if (!answer || !*answer) {
    // The desktop has no chooser (or it failed to show): the window's own.
    open_own_chooser(state, purpose);
    return;
  }
  if (**answer) use_chosen_path(state, purpose, ***answer);
}

void use_chosen_path(AppState& state, ChooserFor purpose, const fs::path& path) {
  switch (purpose) {
    case ChooserFor::ImageFolder:
      state.image_folder = path;
      remember(state.choosers, path);
      break;
    case ChooserFor::RecoverFolder:
      state.recover_folder = path;
      remember(state.choosers, path);
      break;
    case ChooserFor::ImageOrSession:
      // The recent list holds folders, since it feeds the start folder and the place buttons, so a
      // chosen file is remembered by its parent.
      remember(state.choosers, path.parent_path());
      resume_from_path(state, path);
      break;
    case ChooserFor::ExportFolder:
      remember(state.choosers, path);
      start_list_export(state, path);
      break;
  }
}

void draw_own_chooser(AppState& state) {
  if (!state.choosers.own) return;
  OwnChooser& own = *state.choosers.own;
  const Palette& p = palette();
  const ImGuiViewport* view = ImGui::GetMainViewport();
  const float width = std::min(640.0f, view->WorkSize.x - 40);
  const float height = std::min(460.0f, view->WorkSize.y - 40);
  ImGui::SetNextWindowPos(ImVec2(view->WorkPos.x + view->WorkSize.x * 0.5f, view->WorkPos.y + view->WorkSize.y * 0.5f),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, height), ImGuiCond_Appearing);
  ImGui::SetNextWindowFocus();
  ImGui::PushFont(fonts().semibold_16);
  bool open = true;
  // ImGui takes the window's identity from the part after ###, so it stays the same window
  // whatever the title says.
  const std::string window_title = own.title + "###own chooser";
  ImGui::Begin(window_title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PushFont(fonts().regular_14);
  const float inner = ImGui::GetContentRegionAvail().x;
  const float right = ImGui::GetCursorScreenPos().x + inner;

  // Places to start from.
  std::vector<std::pair<std::string, fs::path>> places = state.services.chooser_places();
  for (const fs::path& recent : state.choosers.recent)
    places.emplace_back(platform::path_to_utf8(recent.filename().empty() ? recent : recent.filename()), recent);
  FlowRow row(right, 6);
  // Clicks are only noted while drawing and acted on at the end. Changing folder at once would
  // clear own.entries in the middle of the loop over it.
  std::optional<fs::path> go_to;
  for (std::size_t i = 0; i < places.size(); ++i) {
    row.next(button_width(places[i].first, false));
    // ImGui tells buttons apart by label, and two recent folders can share a last name, so the
    // index is added to the identity.
    ImGui::PushID(static_cast<int>(i));
    if (secondary_button(places[i].first)) go_to = places[i].second;
    ImGui::PopID();
  }

  // The path field: typed or pasted, completed with Tab, Enter accepts.
  std::array<char, 4096> buffer{};
  // At most 4095 bytes are copied, which leaves the last zero of the buffer as the terminator.
  const std::size_t length = std::min(own.path_text.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), own.path_text.data(), length);
  ImGui::SetNextItemWidth(inner);
  ImGui::PushFont(fonts().mono_13);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 8));
  if (own.focus_path) {
    // A field that has the keyboard keeps its own copy of the text; let go
    // of it first so that it shows the path as it now is.
    if (ImGui::GetActiveID() == ImGui::GetID("##path")) ImGui::ClearActiveID();
    ImGui::SetKeyboardFocusHere();
    own.focus_path = false;
    own.cursor_to_end = true;
  }
  const bool entered = ImGui::InputTextWithHint(
      "##path", "Type or paste a path", buffer.data(), buffer.size(),
      ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_CallbackEdit,
      path_callback, &own);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  own.path_text = buffer.data();
  // Tab in the path field completes the path instead of moving on.
  if (ImGui::IsItemActive() && tab_key() >= 0 && ImGui::IsKeyPressed(tab_key())) {
    own.complete_now = true;  // done by the field itself in the next frame
    consume_tab();
  }
  record_widget("path-field", own.path_text);

  // The folder in view.
  const float list_height = std::max(ImGui::GetContentRegionAvail().y - 80, 80.0f);
  ImGui::BeginChild("##entries", ImVec2(inner, list_height), true);
  const char separator = static_cast<char>(fs::path::preferred_separator);
  // A root folder is its own parent, so the second test leaves out the upward entry there.
  if (own.listed.has_parent_path() && own.listed.parent_path() != own.listed) {
    if (ImGui::Selectable("..")) go_to = own.listed.parent_path();
    record_widget("chooser-entry", "..");
  }
  std::optional<fs::path> open_file;
  if (own.listing.running()) {
    muted_text("Reading the folder…");
  } else {
    for (std::size_t i = 0; i < own.entries.size(); ++i) {
      const ChooserEntry& entry = own.entries[i];
      const std::string label = entry.folder ? entry.name + separator : entry.name;
      ImGui::PushID(static_cast<int>(i));
      const bool selected = platform::path_from_utf8(own.path_text) == entry.path;
      if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick)) {
        if (entry.folder) {
          go_to = entry.path;
        } else {
          own.path_text = platform::path_to_utf8(entry.path);
          // The field would otherwise go on showing its own copy of the text. Focusing it again in
          // the next frame makes it take the new path.
          own.focus_path = true;
          // accept reads own.path_text, which was set just above, so open_file only has to say
          // that a file was double-clicked.
          if (ImGui::IsMouseDoubleClicked(0)) open_file = entry.path;
        }
      }
      ImGui::PopID();
      record_widget("chooser-entry", label, true, selected);
    }
    if (own.entries.empty()) muted_text(own.files ? "No folders or images here." : "No folders here.");
  }
  ImGui::EndChild();

  if (!own.problem.empty()) coloured_text(own.problem, p.warning_text, fonts().regular_14, "problem");
  const char* action = own.files ? "Open" : "Choose this folder";
  bool accepted = entered || open_file.has_value();
  // The button is called in a statement of its own because joining it to accepted with || would
  // skip drawing it in a frame where Enter was pressed.
  if (primary_button(action)) accepted = true;
  ImGui::SameLine();
  const bool cancelled = secondary_button("Cancel") || !open || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  ImGui::PopFont();
  ImGui::End();
  ImGui::PopFont();

  // Runs after End because resetting own destroys the object used for drawing. Cancelling wins
  // over changing folder, and changing folder over accepting.
  if (cancelled) {
    state.choosers.own.reset();
  } else if (go_to) {
    own.path_text = with_separator(platform::path_to_utf8(*go_to));
    own.problem.clear();
    own.focus_path = true;
    list_in_background(own, *go_to);
  } else if (accepted) {
    accept(state);
  }
}

}  // namespace relvane::app

// Drives the application state and its pages without a window: a fake
// computer behind AppServices (clock, cards, drives, choosers, card opener)
// and a headless ImGui context with a display size and a built font atlas.
// Frames are real ImGui frames; a click is the mouse moved onto a widget,
// pressed and released over three frames, found by the label that the
// widget helpers recorded in the frame before.
#pragma once

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/widgets.h"
#include "imager/simulated_card.h"

namespace relvane::app::test {

struct FakeComputer {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  CardList cards;
  std::atomic<int> list_calls = 0;  // the list is read off the frame
  std::chrono::milliseconds list_delay{0};
  std::chrono::milliseconds facts_delay{0};
  std::thread::id list_thread;  // where the list was read last
  bool admin = true;
  DiskOfPath disk = DiskOfPath::on_disk(7);
  std::optional<DriveSpace> space = DriveSpace{"ext4", 1ULL << 40};
  platform::FolderAccess access = platform::FolderAccess::Writable;
  bool holds_saved_files = false;
  std::optional<std::filesystem::path> folder_answer;
  std::optional<std::filesystem::path> file_answer;
  std::vector<std::string> picker_titles;
  CardOpener opener;
  std::optional<std::string> restart_refusal;
  int restarts = 0;
  int closes = 0;
  std::vector<std::string> opened_with_shell;
  bool no_opener = false;
  int pictures_made = 0;
  int pictures_freed = 0;
  // No desktop chooser: the pickers answer with this error instead.
  std::optional<std::string> no_chooser;
  std::vector<std::pair<std::string, std::filesystem::path>> places;
  // The background verifier's answers: Damaged for a name with "damaged"
  // in it, Not checked for one with "unknown", else Verified; each after
  // `verify_delay`, or at once with nothing when told to stop. The names
  // in the order they were verified.
  std::chrono::milliseconds verify_delay{0};
  std::mutex verified_mutex;
  std::vector<std::string> verified_names;
  std::vector<std::string> verified_order() {
    std::lock_guard lock(verified_mutex);
    return verified_names;
  }

  AppServices services() {
    AppServices s;
    s.now = [this] { return now; };
    s.list_cards = [this](const StopFlag& stop) {
      ++list_calls;
      list_thread = std::this_thread::get_id();
      // A reader that hesitates answers after `list_delay`, or at once
      // when told to stop.
      for (auto waited = std::chrono::milliseconds(0); waited < list_delay && !stop.load();
           waited += std::chrono::milliseconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return cards;
    };
    s.is_admin = [this] { return admin; };
    s.disk_of_path = [this](const std::filesystem::path&) { return disk; };
    s.drive_space = [this](const std::filesystem::path&) { return space; };
    s.folder_facts = [this](const std::filesystem::path&, const StopFlag& stop) {
      for (auto waited = std::chrono::milliseconds(0); waited < facts_delay && !stop.load();
           waited += std::chrono::milliseconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      FolderFacts facts;
      facts.access = access;
      facts.disk = disk;
      facts.space = space;
      facts.holds_saved_files = holds_saved_files;
      return facts; };
    s.pick_folder = [this](const std::string& title) -> Result<std::optional<std::filesystem::path>> {
      picker_titles.push_back(title);
      if (no_chooser) return Unexpected(*no_chooser);
      return folder_answer;
    };
    s.pick_file = [this](const std::string& title, const FileFilter&) -> Result<std::optional<std::filesystem::path>> {
      picker_titles.push_back(title);
      if (no_chooser) return Unexpected(*no_chooser);
      return file_answer;
    };
    s.chooser_places = [this] { return places; };
    s.open_card = [this](const CardDescription& card) { return opener(card); };
    s.imaging_options = [](std::uint32_t extra) {
      ImagingOptions options = job_imaging_options(extra);
      options.save_interval = std::chrono::milliseconds(50);
      return options;
    };
    s.restart_as_administrator = [this](const std::optional<std::filesystem::path>&) -> Result<void> {
      ++restarts;
      if (restart_refusal) return Unexpected(*restart_refusal);
      return {};
    };
    s.open_with_shell = [this](const std::string& target) -> Result<void> {
      if (no_opener) return Unexpected(fmt::format(kNoOpenerMessage, target));
      opened_with_shell.push_back(target);
      return {};
    };
    s.close_window = [this] { ++closes; };
    s.verify_file = [this](const ImageReader&, const FoundFile& file, const StopFlag& stop) -> Verdict {
      for (auto waited = std::chrono::milliseconds(0); waited < verify_delay; waited += std::chrono::milliseconds(1)) {
        if (stop.load()) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      {
        std::lock_guard lock(verified_mutex);
        verified_names.push_back(file.name);
      }
      if (file.name.find("damaged") != std::string::npos)
        return {VerifyOutcome::Damaged, "the photo's data breaks off at 63 %"};
      if (file.name.find("unknown") != std::string::npos) return {};
      return {VerifyOutcome::Verified, ""};
    };
    s.make_picture = [this](const std::uint8_t*, int, int) {
      return std::optional(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++pictures_made)));
    };
    s.free_picture = [this](ImTextureID) { ++pictures_freed; };
    return s;
  }
};

// A headless ImGui context for one test.
class Gui {
 public:
  Gui() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1160, 800);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Keys as a back end maps them, so that Enter, Tab and the arrows work.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = 300 + key;
    set_widget_sink(&widgets_);
  }
  ~Gui() {
    set_widget_sink(nullptr);
    ImGui::DestroyContext(context_);
  }
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // The state as start_up makes it, with ImGui's built-in font (quick to
  // build) unless real font files are asked for.
  AppState start(FakeComputer& computer, std::optional<std::filesystem::path> open_path = std::nullopt,
                 bool system_fonts = false) {
    StartOptions options;
    options.theme = ThemePreference::Light;
    options.open_path = std::move(open_path);
    options.font_files = system_fonts ? system_font_files() : FontFiles{};
    return start_up(computer.services(), std::move(options));
  }

  // One frame; returns the wait that update asked for.
  std::chrono::milliseconds frame(AppState& state) {
    ImGui::NewFrame();
    widgets_.clear();
    const std::chrono::milliseconds wait = update(state);
    ImGui::Render();
    return wait;
  }
  void frames(AppState& state, int n) {
    for (int i = 0; i < n; ++i) frame(state);
  }

  const WidgetRecord* find(const std::string& label, const std::string& kind = "") const {
    for (const auto& w : widgets_)
      if (w.label == label && (kind.empty() || w.kind == kind)) return &w;
    return nullptr;
  }
  bool shows(const std::string& label, const std::string& kind = "") const { return find(label, kind) != nullptr; }

  std::vector<std::string> labels(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& w : widgets_)
      if (w.kind == kind) out.push_back(w.label);
    return out;
  }

  // Clicks the widget's centre; fails the test when it is not shown.
  void click(AppState& state, const std::string& label, const std::string& kind = "") {
    frame(state);  // windows that just appeared settle their place first
    const WidgetRecord* w = find(label, kind);
    ASSERT_NE(w, nullptr) << "no widget labelled \"" << label << "\"";
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((w->min.x + w->max.x) / 2, (w->min.y + w->max.y) / 2);
    frame(state);
    io.MouseDown[0] = true;
    frame(state);
    io.MouseDown[0] = false;
    frame(state);
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    frame(state);
    settle(state);
  }

  // The frames of a click up to the one in which it lands (the release):
  // what that frame drew stays in widgets(). Nothing is waited for.
  void click_landing(AppState& state, const std::string& label, const std::string& kind = "") {
    frame(state);
    const WidgetRecord* w = find(label, kind);
    ASSERT_NE(w, nullptr) << "no widget labelled \"" << label << "\"";
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((w->min.x + w->max.x) / 2, (w->min.y + w->max.y) / 2);
    frame(state);
    io.MouseDown[0] = true;
    frame(state);
    io.MouseDown[0] = false;
    frame(state);
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  }

  // Frames until a desktop chooser the last click opened has answered, the
  // own chooser's folder is listed and the folders' facts are in, at most ~5 s.
  void settle(AppState& state) {
    frame(state);  // a question of the page's starts in the frame that needs it
    for (int i = 0; i < 500 && (state.choosers.waiting_for || state.card_refresh.running() ||
                                state.session_reread.running() ||
                                (state.choosers.own && state.choosers.own->listing.running()) ||
                                state.image_folder_check.asking || state.recover_folder_check.asking);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      frame(state);
    }
    frame(state);
  }

  // A key pressed and released, a frame each.
  void press(AppState& state, ImGuiKey key) {
    ImGuiIO& io = ImGui::GetIO();
    // The window takes Tab over from the toolkit (see take_tab_key).
    const int index = key == ImGuiKey_Tab ? tab_key() : io.KeyMap[key];
    io.KeysDown[index] = true;
    frame(state);
    io.KeysDown[index] = false;
    frame(state);
  }
  // Tab until the widget has the keyboard's focus; fails the test when it
  // never does.
  void tab_to(AppState& state, const std::string& label, const std::string& kind = "") {
    for (int i = 0; i < 80; ++i) {
      frame(state);
      const WidgetRecord* w = find(label, kind);
      if (w != nullptr && w->focused) return;
      press(state, ImGuiKey_Tab);
    }
    FAIL() << "Tab never reached \"" << label << "\"";
  }
  // Text typed into the field that has the keyboard.
  void type(AppState& state, const std::string& text) {
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frame(state);
  }

  const std::vector<WidgetRecord>& widgets() const { return widgets_; }

 private:
  ImGuiContext* context_;
  std::vector<WidgetRecord> widgets_;
};

inline CardDescription test_card(std::string serial, std::uint64_t size = 4ULL * 1024 * 1024,
                                 WriteProtect write_protect = WriteProtect::WriteProtected) {
  CardDescription card;
  card.vendor = "Acme";
  card.model = "SD Reader";
  card.serial = std::move(serial);
  card.bus = "USB";
  card.size = size;
  card.disk_number = 3;
  card.sector_size = 512;
  card.write_protect = write_protect;
  card.volumes = {{"/media/user/CARD", "CARD"}};
  return card;
}

}  // namespace relvane::app::test

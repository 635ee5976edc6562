// The pages of the window and the pieces around them. Each page and the
// side bar draw from the application state as it is and say what the user
// asked for; the state changes after the frame is drawn (apply), so that
// every part of a frame shows the same state. None keeps state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.h"

namespace relvane::app {

// The side bar reads the state and says what the user asked for; the
// state changes after the frame is drawn.
struct SideBarAsk {
  std::optional<std::size_t> entry;  // an enabled entry was clicked
  bool new_rescue = false;
};
SideBarAsk side_bar(const AppState& state);
void apply(AppState& state, const SideBarAsk& asked);
void about_content(AppState& state);
// THIRD-PARTY-NOTICES.txt beside the program (or in share/doc/relvane next to
// an installed program's bin folder); nothing when it is not there.
std::optional<std::filesystem::path> notices_file(const std::filesystem::path& program_folder);

struct CardAsk {
  bool restart_elevated = false;
  bool refresh = false;
  std::optional<CardDescription> pick;
  bool choose_folder = false;
  std::optional<std::string> folder_draft;  // the path field's text, edited
  bool folder_typed = false;                // the edit is finished
  std::optional<std::uint32_t> extra_attempts;
  std::optional<std::uint32_t> read_timeout_seconds;
  std::optional<bool> stopped_using_confirmed;
  bool start_imaging = false;
  bool open_existing = false;
};
CardAsk card_page(const AppState& state);
void apply(AppState& state, const CardAsk& asked);

struct ImageAsk {
  bool stop = false;  // Pause, Stop and use what was rescued, Skip checksum
  bool continue_imaging = false;
  bool restart_elevated = false;
  bool to_scan = false;  // Continue to scan, Scan what was rescued so far
  bool open_folder = false;
};
ImageAsk image_page(const AppState& state);
void apply(AppState& state, const ImageAsk& asked);

struct ScanAsk {
  std::optional<bool> deep_scan;
  bool start = false;
  bool stop = false;
  bool review = false;
};
ScanAsk scan_page(const AppState& state);
void apply(AppState& state, const ScanAsk& asked);

struct RecoverAsk {
  bool export_list = false;
  std::optional<std::uint8_t> type_filter;
  std::optional<std::uint8_t> source_filter;
  std::optional<bool> hide_poor;
  std::optional<bool> hide_damaged;
  std::optional<bool> hide_small;
  std::optional<std::string> extension_filter;
  struct TakenDays {
    std::optional<std::pair<std::int64_t, std::int64_t>> days;  // nullopt: every date
    bool extend = false;
  };
  std::optional<TakenDays> taken_days;
  std::optional<bool> tick_selected;  // Tick selected (true), Untick selected (false)
  std::optional<std::string> search;
  std::optional<SortColumn> sort;
  std::optional<bool> tick_shown;  // Tick shown (true), Untick shown (false)
  bool tick_only_shown = false;
  bool tick_only_verified = false;
  std::optional<bool> only_duplicates;
  bool tick_one_of_each = false;
  // The files of the rows in view, which the verifier takes first (and in
  // the grid the thumbnails), and in the grid those of the next rows.
  std::vector<std::size_t> in_view;
  std::vector<std::size_t> ahead;
  std::optional<bool> grid;  // the grid (true) or the list
  // The large preview: opened on a file, stepped through the shown rows
  // (-1, +1), switched between fitted and 100 %, closed.
  std::optional<std::size_t> open_large;
  int large_step = 0;
  bool large_zoom = false;
  bool close_large = false;
  std::optional<std::pair<std::size_t, bool>> tick;  // a file's box
  struct Select {
    std::size_t row = 0;
    bool extend = false;
    bool toggle = false;
  };
  std::optional<Select> select;
  bool tick_selection = false;  // Space on the list
  bool choose_folder = false;
  std::optional<std::string> folder_draft;
  bool folder_typed = false;
  bool start_recovery = false;
  bool stop_recovery = false;
  bool back_to_list = false;
  std::optional<std::string> open;  // a folder or file to open with its program
};
RecoverAsk recover_page(const AppState& state);
void apply(AppState& state, const RecoverAsk& asked);

// Beside a running job's progress: "still working… 5 s" once it has stood
// still for two seconds, and "About 2 min 10 s left" once it can be told.
void sign_of_life(const Pace& pace, Clock::time_point now);
void time_left(const Pace& pace, Clock::time_point now, std::uint64_t done, std::uint64_t total);

// Under the Scan and Recover pages' headers: which image they work on.
void image_line(const AppState& state);

// What stands in the way of "Start imaging", as the Card page lists it;
// empty exactly when imaging may start.
std::vector<std::string> image_folder_problem_list(const AppState& state);

// "59 s", "1 min 01 s", "1 h 00 min".
std::string time_left_text(std::uint64_t seconds);

// A path as typed: surrounding white space and quotes (as a file manager
// copies them) dropped; nothing when empty.
std::optional<std::filesystem::path> typed_path(const std::string& text);

// The width of a page's column in a central area of the given width.
float page_column_width(float available);

}  // namespace relvane::app

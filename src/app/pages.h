// The pages of the window and the pieces around them. Each draws from the
// application state and applies the user's clicks to it; none keeps state
// of its own.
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

void card_page(AppState& state);
void image_page(AppState& state);
void scan_page(AppState& state);
void recover_page(AppState& state);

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

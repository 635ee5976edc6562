// The pages of the window and the pieces around them. Each draws from the
// application state and applies the user's clicks to it; none keeps state
// of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.h"

namespace relvane::app {

void side_bar(AppState& state);
void about_content(AppState& state);

void card_page(AppState& state);
void image_page(AppState& state);
// The Scan and Recover steps until their pages arrive.
void later_page(AppState& state);

// What stands in the way of "Start imaging", as the Card page lists it;
// empty exactly when imaging may start.
std::vector<std::string> image_folder_problem_list(const AppState& state);

// "59 s", "1 min 01 s", "1 h 00 min".
std::string time_left_text(std::uint64_t seconds);

// The width of a page's column in a central area of the given width.
float page_column_width(float available);

}  // namespace relvane::app

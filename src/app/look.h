// The look of the window: the two colour palettes and the dark/light flag
// that every drawing routine reads, the fonts found on the system, and the
// two ImGui styles built from the palettes. install_look runs once at
// start-up; the pages then ask palette() and fonts() each time they draw,
// so a change of theme shows on the next frame.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace relvane::app {

struct Palette {
  ImU32 page, card, chip, text, muted, border, accent, accent_hover, on_accent, accent_text;
  ImU32 sidebar, sidebar_selected, sidebar_extra, sidebar_text, sidebar_muted;
  ImU32 success_text, success_fill, success_mark;
  ImU32 warning_text, warning_fill, warning_bar;
  ImU32 error_text, error_fill, error_bar;
  ImU32 bar, accent_soft;
};

const Palette& light_palette();
const Palette& dark_palette();
// The dark palette while is_dark() holds, else the light one.
const Palette& palette();

bool is_dark();
void set_dark(bool dark);

// Side bar colours that stay the same in both themes.
inline constexpr ImU32 kSidebarTitle = IM_COL32(0xFF, 0xFF, 0xFF, 0xFF);
inline constexpr ImU32 kSidebarTitleDisabled = IM_COL32(0x57, 0x61, 0x6E, 140);
inline constexpr ImU32 kSidebarCheck = IM_COL32(0x3F, 0xAE, 0x7B, 0xFF);

enum class ThemePreference : std::uint8_t { System, Light, Dark };

// RELVANE_THEME: exactly "dark" or "light"; anything else, or nothing,
// follows the system.
ThemePreference theme_preference_from(const char* value);

// Whether a dark theme results: a forced choice wins; following the system
// uses its answer, or light when it gives none.
bool theme_is_dark(ThemePreference preference, std::optional<bool> system_dark);

// One font per face and size that the pages use. Faces missing on the
// system fall back as the families say, ending at ImGui's built-in font.
struct Fonts {
  ImFont* regular_12 = nullptr;
  ImFont* regular_13 = nullptr;
  ImFont* regular_14 = nullptr;
  ImFont* semibold_13 = nullptr;
  ImFont* semibold_14 = nullptr;
  ImFont* semibold_15 = nullptr;
  ImFont* semibold_16 = nullptr;
  ImFont* semibold_20 = nullptr;
  ImFont* bold_11 = nullptr;
  ImFont* bold_19 = nullptr;
  ImFont* bold_22 = nullptr;
  ImFont* mono_12 = nullptr;
  ImFont* mono_13 = nullptr;
};

const Fonts& fonts();

// The font files of the four faces; empty where the system has none.
struct FontFiles {
  std::string ui;
  std::string ui_semibold;
  std::string ui_bold;
  std::string ui_mono;
};

// Asks the system for font files (fontconfig on Linux, the Windows font
// folder on Windows).
FontFiles system_font_files();

// The faces of a Windows font folder: each takes the first file of its list
// that can be read (ui: segoeui.ttf; semibold: seguisb.ttf, segoeuib.ttf;
// bold: segoeuib.ttf, seguisb.ttf; mono: CascadiaMono.ttf, consola.ttf).
FontFiles font_files_in_folder(const std::filesystem::path& folder);

// Fonts are rasterised this many times denser than their size (at least 1),
// for a window whose pixels are scaled up by that much (a monitor's content
// scale); their sizes and metrics stay in points. Set before install_look.
void set_font_density(float density);

// Loads the fonts into the current ImGui context's atlas and builds it,
// makes the two styles and sets the dark flag from the preference.
void install_look(const FontFiles& files, ThemePreference preference, std::optional<bool> system_dark);

// Makes the current ImGui style the dark or the light one, if it is not yet.
void apply_style(bool dark);

}  // namespace relvane::app

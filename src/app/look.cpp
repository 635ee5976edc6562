#include "app/look.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>

#include "platform/file.h"

namespace relvane::app {

namespace {

constexpr ImU32 rgb(std::uint32_t hex) {
  return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF);
}

constexpr Palette kLight{
    rgb(0xF3F4F6), rgb(0xFFFFFF), rgb(0xEEF1F6), rgb(0x0F1B2D), rgb(0x5B6B82), rgb(0xD8DDE6), rgb(0xF2551B),
    rgb(0xFF6A33), rgb(0x0F1B2D), rgb(0xC4400E), rgb(0x0F1B2D), rgb(0x1B2942), rgb(0x0F1B2D), rgb(0xFFFFFF),
    rgb(0x9FB0C8), rgb(0x23875A), rgb(0xE7F5EE), rgb(0x23875A), rgb(0x7A5200), rgb(0xFFF6E0), rgb(0xE8A317),
    rgb(0xA12020), rgb(0xFDECEC), rgb(0xD92D20), rgb(0xE6E8EE), rgb(0xFBD5C6),
};

constexpr Palette kDark{
    rgb(0x0A1220), rgb(0x14213A), rgb(0x1C2B47), rgb(0xE9EDF5), rgb(0x94A3BB), rgb(0x273652), rgb(0xF2551B),
    rgb(0xFF6A33), rgb(0x0F1B2D), rgb(0xFF7D4A), rgb(0x16243D), rgb(0x22345A), rgb(0x2C3E60), rgb(0xFFFFFF),
    rgb(0x9FB0C8), rgb(0x3FAE7B), rgb(0x173226), rgb(0x3FAE7B), rgb(0xFFD98A), rgb(0x3A3018), rgb(0xF2B33D),
    rgb(0xFFB3B3), rgb(0x3A1D1D), rgb(0xF04438), rgb(0x22304A), rgb(0x5C2A15),
};

std::atomic<bool> g_dark{false};
Fonts g_fonts;
ImGuiStyle g_light_style;
ImGuiStyle g_dark_style;
std::optional<bool> g_applied_dark;
float g_font_density = 1.0f;

// Latin with its extensions, Greek, Cyrillic, and the punctuation and
// symbols that names and sizes use.
constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x1E00, 0x1EFF,
    0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF, 0,
};

ImFont* add_font(const std::string& file, float size) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig config;
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.PixelSnapH = true;
  const float pixels = size * g_font_density;
  if (!file.empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(platform::path_from_utf8(file), ec)) {
      if (ImFont* font = io.Fonts->AddFontFromFileTTF(file.c_str(), pixels, &config, kGlyphRanges)) return font;
    }
  }
  config.SizePixels = pixels;
  return io.Fonts->AddFontDefault(&config);
}

// Brings a font rasterised at density d back to its size in points: the
// glyphs keep their denser pixels in the atlas and are drawn smaller.
void to_points(ImFont& font, float density) {
  const float k = 1.0f / density;
  font.FontSize *= k;
  font.Ascent *= k;
  font.Descent *= k;
  font.FallbackAdvanceX *= k;
  for (ImFontGlyph& g : font.Glyphs) {
    g.X0 *= k;
    g.Y0 *= k;
    g.X1 *= k;
    g.Y1 *= k;
    g.AdvanceX *= k;
  }
  font.BuildLookupTable();
}

// The first face of a family that the system has.
const std::string& first_of(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

ImVec4 colour(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

ImGuiStyle make_style(const Palette& p) {
  ImGuiStyle style;
  style.ItemSpacing = ImVec2(8, 8);
  // 14-point labels with 8 above and below make the 30-point minimum height.
  style.FramePadding = ImVec2(14, 8);
  style.FrameRounding = 6;
  style.FrameBorderSize = 1;
  style.GrabRounding = 6;
  style.PopupRounding = 6;
  style.ChildRounding = 6;
  style.WindowRounding = 12;
  style.WindowBorderSize = 1;
  style.WindowPadding = ImVec2(16, 14);
  style.ScrollbarRounding = 6;
  style.ScrollbarSize = 12;
  style.ItemInnerSpacing = ImVec2(8, 6);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = colour(p.text);
  c[ImGuiCol_TextDisabled] = colour(p.muted);
  c[ImGuiCol_WindowBg] = colour(p.card);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = colour(p.card);
  c[ImGuiCol_Border] = colour(p.border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = colour(p.card);
  c[ImGuiCol_FrameBgHovered] = colour(p.chip);
  c[ImGuiCol_FrameBgActive] = colour(p.chip);
  c[ImGuiCol_TitleBg] = colour(p.card);
  c[ImGuiCol_TitleBgActive] = colour(p.card);
  c[ImGuiCol_TitleBgCollapsed] = colour(p.card);
  c[ImGuiCol_MenuBarBg] = colour(p.card);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = colour(p.border);
  c[ImGuiCol_ScrollbarGrabHovered] = colour(p.muted);
  c[ImGuiCol_ScrollbarGrabActive] = colour(p.muted);
  c[ImGuiCol_CheckMark] = colour(p.text);
  c[ImGuiCol_SliderGrab] = colour(p.accent);
  c[ImGuiCol_SliderGrabActive] = colour(p.accent_hover);
  c[ImGuiCol_Button] = colour(p.card);
  c[ImGuiCol_ButtonHovered] = colour(p.chip);
  c[ImGuiCol_ButtonActive] = colour(p.chip);
  c[ImGuiCol_Header] = colour(p.chip);
  c[ImGuiCol_HeaderHovered] = colour(p.chip);
  c[ImGuiCol_HeaderActive] = colour(p.chip);
  c[ImGuiCol_Separator] = colour(p.border);
  c[ImGuiCol_SeparatorHovered] = colour(p.border);
  c[ImGuiCol_SeparatorActive] = colour(p.border);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = colour(p.border);
  c[ImGuiCol_ResizeGripActive] = colour(p.border);
  c[ImGuiCol_PlotHistogram] = colour(p.accent);
  c[ImGuiCol_PlotHistogramHovered] = colour(p.accent_hover);
  c[ImGuiCol_TextSelectedBg] = colour(p.accent_soft);
  c[ImGuiCol_NavHighlight] = colour(p.accent);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.35f);
  return style;
}

}  // namespace

const Palette& light_palette() { return kLight; }
const Palette& dark_palette() { return kDark; }
const Palette& palette() { return is_dark() ? kDark : kLight; }

bool is_dark() { return g_dark.load(std::memory_order_relaxed); }
void set_dark(bool dark) { g_dark.store(dark, std::memory_order_relaxed); }

ThemePreference theme_preference_from(const char* value) {
  if (value == nullptr) return ThemePreference::System;
  if (std::strcmp(value, "dark") == 0) return ThemePreference::Dark;
  if (std::strcmp(value, "light") == 0) return ThemePreference::Light;
  return ThemePreference::System;
}

bool theme_is_dark(ThemePreference preference, std::optional<bool> system_dark) {
  switch (preference) {
    case ThemePreference::Dark: return true;
    case ThemePreference::Light: return false;
    case ThemePreference::System: return system_dark.value_or(false);
  }
  return false;
}

const Fonts& fonts() { return g_fonts; }

FontFiles font_files_in_folder(const std::filesystem::path& folder) {
  const auto first_readable = [&folder](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      const std::filesystem::path file = folder / name;
      if (std::ifstream(file, std::ios::binary).good()) return platform::path_to_utf8(file);
    }
    return {};
  };
  FontFiles files;
  // Segoe UI where Windows has it; Tahoma, which Wine ships too, elsewhere.
  files.ui = first_readable({"segoeui.ttf", "tahoma.ttf"});
  files.ui_semibold = first_readable({"seguisb.ttf", "segoeuib.ttf", "tahomabd.ttf"});
  files.ui_bold = first_readable({"segoeuib.ttf", "seguisb.ttf", "tahomabd.ttf"});
  files.ui_mono = first_readable({"CascadiaMono.ttf", "consola.ttf", "cour.ttf", "courier.ttf"});
  return files;
}

void install_look(const FontFiles& files, ThemePreference preference, std::optional<bool> system_dark) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  const std::string& ui = files.ui;
  const std::string& semibold = first_of(files.ui_semibold, ui);
  const std::string& bold = first_of(files.ui_bold, ui);
  Fonts f;
  // The first font added is ImGui's default: body text.
  f.regular_14 = add_font(ui, 14);
  f.regular_12 = add_font(ui, 12);
  f.regular_13 = add_font(ui, 13);
  f.semibold_13 = add_font(semibold, 13);
  f.semibold_14 = add_font(semibold, 14);
  f.semibold_15 = add_font(semibold, 15);
  f.semibold_16 = add_font(semibold, 16);
  f.semibold_20 = add_font(semibold, 20);
  f.bold_11 = add_font(bold, 11);
  f.bold_19 = add_font(bold, 19);
  f.bold_22 = add_font(bold, 22);
  f.mono_12 = add_font(files.ui_mono, 12);
  f.mono_13 = add_font(files.ui_mono, 13);
  io.Fonts->Build();
  if (g_font_density != 1.0f) {
    for (ImFont* font : io.Fonts->Fonts) to_points(*font, g_font_density);
  }
  g_fonts = f;

  g_light_style = make_style(kLight);
  g_dark_style = make_style(kDark);
  g_applied_dark.reset();
  set_dark(theme_is_dark(preference, system_dark));
  apply_style(is_dark());
}

void set_font_density(float density) { g_font_density = density > 1.0f ? density : 1.0f; }

void apply_style(bool dark) {
  if (g_applied_dark == dark) return;
  ImGui::GetStyle() = dark ? g_dark_style : g_light_style;
  g_applied_dark = dark;
}

}  // namespace relvane::app

// relvane: the window. Opens one GLFW window with an OpenGL 3 context,
// draws the application state with Dear ImGui once per frame, and sleeps
// between frames until input arrives or the state's next frame is due.
//
//   relvane [PATH]           PATH: a session file or an image to reopen
//   relvane --demo [PATH]    also offers a simulated failing card
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui/backends/imgui_impl_glfw.h>
#include <imgui/backends/imgui_impl_opengl3.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/demo_card.h"
#include "app/desktop.h"
#include "app/frame_memory.h"
#include "app/look.h"
#include "app/widgets.h"
#include "platform/file.h"

namespace relvane::app {

extern const unsigned char logo_512_png[];
extern const std::size_t logo_512_png_size;

namespace {

namespace fs = std::filesystem;

struct Arguments {
  bool demo = false;
  std::optional<fs::path> open_path;
  // For the window tests: the folder every chooser answers with, and a file
  // that receives the widgets of each frame.
  std::optional<fs::path> test_pick;
  std::optional<fs::path> test_widgets;
  // For the window tests: the demonstration card reads at full speed.
  bool test_fast_demo = false;
};

Arguments read_arguments(const std::vector<std::string>& argv) {
  Arguments args;
  const std::size_t argc = argv.size();
  for (std::size_t i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--demo") {
      args.demo = true;
    } else if (a == "--test-pick" && i + 1 < argc) {
      args.test_pick = platform::path_from_utf8(argv[++i]);
    } else if (a == "--test-fast-demo") {
      args.test_fast_demo = true;
    } else if (a == "--test-widgets" && i + 1 < argc) {
      args.test_widgets = platform::path_from_utf8(argv[++i]);
    } else if (!args.open_path) {
      args.open_path = platform::path_from_utf8(argv[i]);
    }
  }
  return args;
}

// Counts texture uploads, so that a frame that draws a new picture under a
// recycled texture name still counts as changed.
std::uint64_t texture_uploads = 0;

ImTextureID upload_texture(const unsigned char* pixels, int width, int height) {
  ++texture_uploads;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

void free_texture(ImTextureID id) {
  const auto texture = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
  glDeleteTextures(1, &texture);
}

std::optional<ImTextureID> make_texture(const unsigned char* png, std::size_t size) {
  int width = 0;
  int height = 0;
  int channels = 0;
  unsigned char* pixels =
      stbi_load_from_memory(png, static_cast<int>(size), &width, &height, &channels, STBI_rgb_alpha);
  if (pixels == nullptr) return std::nullopt;
  const ImTextureID texture = upload_texture(pixels, width, height);
  stbi_image_free(pixels);
  return texture;
}

void set_window_icon(GLFWwindow* window) {
  GLFWimage icon;
  int channels = 0;
  icon.pixels = stbi_load_from_memory(logo_512_png, static_cast<int>(logo_512_png_size), &icon.width, &icon.height,
                                      &channels, STBI_rgb_alpha);
  if (icon.pixels == nullptr) return;
  glfwSetWindowIcon(window, 1, &icon);
  stbi_image_free(icon.pixels);
}

// The monitor's content scale (1.5 at 144 dpi, for example), at least 1.
float content_scale(GLFWwindow* window) {
  float x = 1.0f;
  float y = 1.0f;
  glfwGetWindowContentScale(window, &x, &y);
  return std::max(1.0f, x);
}

// Where window coordinates are pixels (Windows, X11), lays the frame out in
// points and draws it at the monitor's content scale: ImGui sees the window
// smaller by that scale, and the pixels through the framebuffer scale.
void apply_content_scale(GLFWwindow* window) {
  ImGuiIO& io = ImGui::GetIO();
  const float scale = content_scale(window);
  if (scale == 1.0f || io.DisplayFramebufferScale.x != 1.0f) return;
  io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
  io.DisplayFramebufferScale = ImVec2(scale, scale);
  if (io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
}

// The smallest window: 940 x 640 points.
void limit_size(GLFWwindow* window, float scale) {
  glfwSetWindowSizeLimits(window, static_cast<int>(940 * scale), static_cast<int>(640 * scale), GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
}

// Keeps text sharp when the window moves to a monitor of another scale: the
// fonts are made again at the new density, between two frames.
void follow_content_scale(GLFWwindow* window, const AppState& state, float& font_scale) {
  const float scale = content_scale(window);
  if (scale == font_scale) return;
  font_scale = scale;
  limit_size(window, scale);
  set_font_density(scale);
  install_look(system_font_files(), state.theme, state.desktop_dark);
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

// A fresh folder for the demonstration card, removed at exit.
fs::path demo_folder() {
  std::random_device random;
  return fs::temp_directory_path() / fmt::format("relvane-demo-{:08x}", random());
}

void write_widgets(const fs::path& file, const std::vector<WidgetRecord>& widgets) {
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& w : widgets) {
      out << w.kind << '\t' << w.label << '\t' << w.min.x << ' ' << w.min.y << ' ' << w.max.x << ' ' << w.max.y
          << '\t' << (w.enabled ? 1 : 0) << '\t' << (w.checked ? 1 : 0) << '\n';
    }
  }
  std::error_code ec;
  fs::rename(temporary, file, ec);
}

int run(int argc, char** argv) {
  desktop_start();
  const Arguments args = read_arguments(desktop_arguments(argc, argv));
  if (!glfwInit()) {
    desktop_show_error("relvane: cannot open a window (no display?)");
    return 1;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  // Sizes are in points: on a scaled monitor the window grows to match.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(1160, 800, "Relvane", nullptr, nullptr);
  if (window == nullptr) {
    desktop_show_error("relvane: cannot open a window with OpenGL 3.3");
    glfwTerminate();
    return 1;
  }
  float font_scale = content_scale(window);
  limit_size(window, font_scale);
  set_window_icon(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 150");

  AppServices services = system_services();
  services.close_window = [window] { glfwSetWindowShouldClose(window, GLFW_TRUE); };
  services.make_picture = [](const std::uint8_t* rgba, int width, int height) -> std::optional<ImTextureID> {
    return upload_texture(rgba, width, height);
  };
  services.free_picture = free_texture;
  StartOptions options;
  options.theme = theme_preference_from(std::getenv("RELVANE_THEME"));
  options.open_path = args.open_path;
  options.make_texture = make_texture;
  options.program_folder = desktop_program_folder();

  std::optional<fs::path> demo_dir;
  if (args.demo) {
    demo_dir = demo_folder();
    auto demo = make_demo_card(*demo_dir);
    if (!demo) {
      desktop_show_error("relvane: " + demo.error());
    } else {
      if (args.test_fast_demo) {
        demo->bytes_per_second = 1e12;
        demo->bad_sector_delay = std::chrono::milliseconds(0);
      }
      options.demo_card = demo->description;
      services.list_cards = [real = services.list_cards, card = demo->description] {
        CardList list = real();
        list.cards.push_back(card);
        return list;
      };
      services.open_card = demo_aware_opener(std::move(*demo), std::move(services.open_card));
    }
  }
  if (args.test_pick) {
    services.pick_folder = [dir = *args.test_pick](const std::string&) {
      return Result<std::optional<fs::path>>(std::optional<fs::path>(dir));
    };
  }

  std::vector<WidgetRecord> widgets;
  if (args.test_widgets) set_widget_sink(&widgets);

  set_font_density(font_scale);
  AppState state = start_up(std::move(services), std::move(options));
  // An uncovered window must be painted again even when nothing changed.
  FrameMemory shown;
  glfwSetWindowUserPointer(window, &shown);
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
    static_cast<FrameMemory*>(glfwGetWindowUserPointer(w))->forget();
  });
  std::chrono::milliseconds wait(0);
  int settle_frames = 2;
  while (!glfwWindowShouldClose(window)) {
    if (settle_frames > 0) {
      glfwPollEvents();
      --settle_frames;
    } else {
      const double before = glfwGetTime();
      glfwWaitEventsTimeout(static_cast<double>(wait.count()) / 1000.0);
      // Input may change what the next frame shows (a window appearing, a
      // hover ending), so one more frame follows at once.
      if (glfwGetTime() - before < static_cast<double>(wait.count()) / 1000.0 * 0.95) settle_frames = 1;
    }
    follow_content_scale(window, state, font_scale);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    apply_content_scale(window);
    ImGui::NewFrame();
    widgets.clear();
    wait = update(state);
    ImGui::Render();
    if (shown.changed(*ImGui::GetDrawData(), texture_uploads)) {
      int width = 0;
      int height = 0;
      glfwGetFramebufferSize(window, &width, &height);
      glViewport(0, 0, width, height);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
    }
    if (args.test_widgets) write_widgets(*args.test_widgets, widgets);
  }

  on_exit(state);
  glfwSetWindowRefreshCallback(window, nullptr);
  set_widget_sink(nullptr);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  std::error_code ec;
  if (demo_dir) fs::remove_all(*demo_dir, ec);
  return 0;
}

}  // namespace

}  // namespace relvane::app

int main(int argc, char** argv) { return relvane::app::run(argc, argv); }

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
#include "app/frame_pacer.h"
#include "app/window_size.h"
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
  // For the benchmarks: a file that receives one line a frame, the
  // microseconds from the end of the wait to the frame on screen, whether
  // it was drawn (1) or unchanged (0), and of those microseconds the ones
  // spent before OpenGL drew (the state's update and Dear ImGui's layout).
  std::optional<fs::path> test_frame_times;
  // For the window tests: the demonstration card reads at full speed.
  bool test_fast_demo = false;
  // Milliseconds a read at the middle of the demonstration card stalls.
  std::optional<std::uint64_t> test_demo_hang_ms;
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
    } else if (a == "--test-demo-hang" && i + 1 < argc) {
      args.test_demo_hang_ms = std::strtoull(argv[++i].c_str(), nullptr, 10);
    } else if (a == "--test-widgets" && i + 1 < argc) {
      args.test_widgets = platform::path_from_utf8(argv[++i]);
    } else if (a == "--test-frame-times" && i + 1 < argc) {
      args.test_frame_times = platform::path_from_utf8(argv[++i]);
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

// The primary monitor's work area in points, when the system says.
WindowSizes sizes_for_screen() {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (monitor == nullptr) return window_sizes(std::nullopt, std::nullopt);
  int x = 0, y = 0, width = 0, height = 0;
  glfwGetMonitorWorkarea(monitor, &x, &y, &width, &height);
  if (width <= 0 || height <= 0) return window_sizes(std::nullopt, std::nullopt);
  float sx = 1.0f, sy = 1.0f;
  glfwGetMonitorContentScale(monitor, &sx, &sy);
  const float scale = std::max(1.0f, sx);
  return window_sizes(static_cast<int>(static_cast<float>(width) / scale),
                      static_cast<int>(static_cast<float>(height) / scale));
}

// The smallest window, in points.
void limit_size(GLFWwindow* window, float scale) {
  const WindowSizes sizes = sizes_for_screen();
  glfwSetWindowSizeLimits(window, static_cast<int>(static_cast<float>(sizes.min_width) * scale),
                          static_cast<int>(static_cast<float>(sizes.min_height) * scale), GLFW_DONT_CARE,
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

// Input as GLFW reports it, kept until the frame that hands it to Dear
// ImGui. This toolkit's GLFW back end keeps only the state of each key, so
// a key pressed and released between two frames (a quick tap, or xdotool)
// would never be seen; the queue hands such a release to the next frame.
struct QueuedInput {
  enum class Kind : std::uint8_t { Key, Char, Button, Scroll, Focus, Enter };
  Kind kind;
  int code = 0;    // key, button, character, focus or enter flag
  int action = 0;  // GLFW_PRESS, GLFW_RELEASE or GLFW_REPEAT
  int scancode = 0;
  int mods = 0;
  double x = 0, y = 0;
};

// What the window's callbacks gather between two frames.
struct WindowEvents {
  FrameMemory shown;
  int inputs = 0;
  std::vector<QueuedInput> queue;
  std::vector<fs::path> dropped;
};

WindowEvents& window_events(GLFWwindow* window) {
  return *static_cast<WindowEvents*>(glfwGetWindowUserPointer(window));
}

void count_input(GLFWwindow* window) {
  if (glfwGetWindowUserPointer(window) != nullptr) ++window_events(window).inputs;
}

void queue_input(GLFWwindow* window, QueuedInput input) {
  if (glfwGetWindowUserPointer(window) == nullptr) return;
  WindowEvents& events = window_events(window);
  ++events.inputs;
  events.queue.push_back(input);
}

void install_input_callbacks(GLFWwindow* window) {
  using Kind = QueuedInput::Kind;
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { count_input(w); });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { count_input(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) { queue_input(w, {Kind::Enter, entered}); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) { queue_input(w, {Kind::Focus, focused}); });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
    queue_input(w, {Kind::Button, button, action, 0, mods});
  });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
    queue_input(w, {Kind::Scroll, 0, 0, 0, 0, x, y});
  });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    queue_input(w, {Kind::Key, key, action, scancode, mods});
  });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) { queue_input(w, {Kind::Char, static_cast<int>(c)}); });
  glfwSetDropCallback(window, [](GLFWwindow* w, int count, const char** paths) {
    if (glfwGetWindowUserPointer(w) == nullptr || count < 1) return;
    WindowEvents& events = window_events(w);
    ++events.inputs;
    events.dropped.push_back(platform::path_from_utf8(paths[0]));
  });
}

// Hands the queued input to the toolkit, up to the first release of a key
// or button that was pressed in this same batch; the rest waits for the
// next frame. Returns whether input is still waiting.
bool hand_over_input(GLFWwindow* window, WindowEvents& events) {
  using Kind = QueuedInput::Kind;
  std::vector<int> pressed;  // keys, and buttons as -1 - button
  std::size_t handed = 0;
  for (const QueuedInput& in : events.queue) {
    const bool key_like = in.kind == Kind::Key || in.kind == Kind::Button;
    const int id = in.kind == Kind::Button ? -1 - in.code : in.code;
    if (key_like && in.action == GLFW_RELEASE && std::find(pressed.begin(), pressed.end(), id) != pressed.end())
      break;
    if (key_like && in.action == GLFW_PRESS) pressed.push_back(id);
    switch (in.kind) {
      case Kind::Key: ImGui_ImplGlfw_KeyCallback(window, in.code, in.scancode, in.action, in.mods); break;
      case Kind::Char: ImGui_ImplGlfw_CharCallback(window, static_cast<unsigned int>(in.code)); break;
      case Kind::Button: ImGui_ImplGlfw_MouseButtonCallback(window, in.code, in.action, in.mods); break;
      case Kind::Scroll: ImGui_ImplGlfw_ScrollCallback(window, in.x, in.y); break;
      case Kind::Focus: ImGui_ImplGlfw_WindowFocusCallback(window, in.code); break;
      case Kind::Enter: ImGui_ImplGlfw_CursorEnterCallback(window, in.code); break;
    }
    ++handed;
  }
  events.queue.erase(events.queue.begin(), events.queue.begin() + static_cast<std::ptrdiff_t>(handed));
  return !events.queue.empty();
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
          << '\t' << (w.enabled ? 1 : 0) << '\t' << (w.checked ? 1 : 0) << '\t' << (w.focused ? 1 : 0) << '\n';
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
  // At most the screen's work area, so that nothing is cut off.
  const WindowSizes sizes = sizes_for_screen();
  GLFWwindow* window = glfwCreateWindow(sizes.width, sizes.height, "Relvane", nullptr, nullptr);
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
  // The window's own callbacks queue input and hand it to the toolkit's.
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  install_input_callbacks(window);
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
      if (args.test_demo_hang_ms)
        demo->faults.hangs = {{demo->description.size / 2 / 512 * 512, std::chrono::milliseconds(*args.test_demo_hang_ms)}};
      options.demo_card = demo->description;
      services.list_cards = [real = services.list_cards, card = demo->description](const StopFlag& stop) {
        CardList list = real(stop);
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
  // An uncovered window must be painted again even when nothing changed;
  // input of any kind (and a resize) is counted, so that the frames after
  // it follow at once.
  WindowEvents events;
  glfwSetWindowUserPointer(window, &events);
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { window_events(w).shown.forget(); });
  FramePacer pacer;
  std::chrono::milliseconds wait(0);
  std::ofstream frame_times;
  if (args.test_frame_times) frame_times.open(*args.test_frame_times, std::ios::trunc);
  while (!glfwWindowShouldClose(window)) {
    if (wait.count() == 0) {
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(static_cast<double>(wait.count()) / 1000.0);
    }
    const auto frame_start = std::chrono::steady_clock::now();
    follow_content_scale(window, state, font_scale);
    const bool input_waits = hand_over_input(window, events);
    const bool input = events.inputs != 0 || input_waits;
    events.inputs = 0;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    apply_content_scale(window);
    ImGui::NewFrame();
    widgets.clear();
    for (const fs::path& path : events.dropped) open_dropped(state, path);
    events.dropped.clear();
    const std::chrono::milliseconds asked = update(state);
    ImGui::Render();
    const auto laid_out = std::chrono::steady_clock::now();
    bool changed = events.shown.changed(*ImGui::GetDrawData(), texture_uploads);
    if (changed && glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
      // Nothing of a minimised window is seen: the state moves on, but the
      // frame is drawn only once the window is shown again.
      events.shown.forget();
      changed = false;
    }
    if (changed) {
      int width = 0;
      int height = 0;
      glfwGetFramebufferSize(window, &width, &height);
      glViewport(0, 0, width, height);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
      // The frame counts as on screen once the driver has drawn it.
      if (frame_times.is_open()) glFinish();
    }
    if (frame_times.is_open())
      frame_times << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - frame_start)
                         .count()
                  << ' ' << (changed ? 1 : 0) << ' '
                  << std::chrono::duration_cast<std::chrono::microseconds>(laid_out - frame_start).count() << std::endl;
    if (args.test_widgets) write_widgets(*args.test_widgets, widgets);
    wait = pacer.after_frame(input, changed, asked);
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

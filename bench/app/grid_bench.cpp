// The thumbnail grid with 10,000 photos, headless (ImGui frames without a
// window; textures stand in as ids, their pixels are made all the same):
// the grid is scrolled a page at a time, and each step measures how long
// until every cell in view shows its thumbnail, the slowest frame, and the
// thumbnails' texture bytes. Goals: under 200 ms, under 33 ms, under
// 256 MB. The photos are one 12-megapixel camera-sized JPEG (ImageMagick)
// that every found file points at, so the decodes cost what distinct files
// cost once the image is in the page cache.
// Also: the large preview of a 61-megapixel JPEG, goal under 1 s.
//   relvane_grid_bench [--benchmark_filter=...]   (needs ImageMagick's convert)
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/file_list.h"
#include "app/look.h"
#include "app/widgets.h"

namespace {

using namespace relvane;
using namespace relvane::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path made_jpeg(const std::string& name, const std::string& size) {
  const fs::path path = fs::temp_directory_path() / name;
  if (!fs::exists(path)) {
    // A camera's photo: its Exif block holds a 160x120 thumbnail.
    const std::string command = "convert -seed 4 -size " + size + " plasma:fractal -quality 92 '" + path.string() +
                                "' && convert '" + path.string() + "' -resize 160x120 /tmp/relvane-bench-thumb.jpg" +
                                " && exiftool -q -overwrite_original '-ThumbnailImage<=/tmp/relvane-bench-thumb.jpg' "
                                "'-DateTimeOriginal=2026:05:14 10:00:00' '" + path.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
  }
  return path;
}

ImGuiWindow* grid_window() {
  for (ImGuiWindow* window : GImGui->Windows)
    if (std::string_view(window->Name).find("##grid") != std::string_view::npos) return window;
  return nullptr;
}

void BM_GridScrollThroughTenThousandPhotos(benchmark::State& bench) {
  const fs::path jpeg = made_jpeg("relvane-grid-bench-12mp.jpg", "4000x3000");
  if (jpeg.empty()) {
    bench.SkipWithError("convert failed");
    return;
  }
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().DisplaySize = ImVec2(1400, 1000);
  ImGui::GetIO().IniFilename = nullptr;
  AppServices services;
  services.now = [] { return Clock::now(); };
  services.list_cards = [](const StopFlag&) { return CardList{}; };
  services.is_admin = [] { return true; };
  services.chooser_places = [] { return std::vector<std::pair<std::string, fs::path>>{}; };
  std::uint64_t next_texture = 1;
  services.make_picture = [&](const std::uint8_t*, int, int) -> std::optional<ImTextureID> {
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(next_texture++));
  };
  services.free_picture = [](ImTextureID) {};
  StartOptions options;
  options.theme = ThemePreference::Light;
  options.font_files = FontFiles{};
  AppState state = start_up(std::move(services), std::move(options));
  auto reader = ImageReader::open(jpeg, {});
  auto list = std::make_shared<ScanResult>();
  const std::uint64_t size = fs::file_size(jpeg);
  for (int i = 0; i < 10'000; ++i) {
    FoundFile f;
    f.name = "IMG_" + std::to_string(i) + ".JPG";
    f.size = size;
    f.extents = {{0, size}};
    list->files.push_back(std::move(f));
  }
  state.image_reader = *reader;
  state.scan_result = list;
  state.ticks.assign(list->files.size(), true);
  state.rows_stale = true;
  state.step = Step::Recover;
  state.grid = true;

  double worst_wait = 0, worst_frame = 0, total_wait = 0, worst_real = 0, total_real = 0;
  std::uint64_t most_bytes = 0;
  int steps = 0;
  std::vector<WidgetRecord> widgets;
  set_widget_sink(&widgets);
  auto frame = [&] {
    widgets.clear();
    const auto start = Clock::now();
    ImGui::NewFrame();
    update(state);
    ImGui::Render();
    worst_frame = std::max(worst_frame, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    most_bytes = std::max(most_bytes, state.thumbnails.bytes());
  };
  // Every cell the last frame drew shows a thumbnail (its embedded one at first).
  auto all_shown = [&] {
    std::size_t cells = 0, pictures = 0;
    for (const WidgetRecord& w : widgets) {
      cells += w.kind == "cell";
      pictures += w.kind == "thumbnail";
    }
    return cells > 0 && cells == pictures;
  };
  for (int i = 0; i < 5; ++i) frame();
  for (auto _ : bench) {
    for (int step = 0; step < 40; ++step) {
      ImGuiWindow* window = grid_window();
      if (window == nullptr) break;
      // A page down, as the scroll bar's track or Page Down moves it.
      ImGui::SetScrollY(window, window->Scroll.y + window->Size.y);
      const auto start = Clock::now();
      frame();
      while (!all_shown() && Clock::now() - start < 5s) {
        std::this_thread::sleep_for(2ms);
        frame();
      }
      const double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      worst_wait = std::max(worst_wait, waited);
      total_wait += waited;
      ++steps;
      // Then the thumbnails decoded from the photos' own data replace them.
      while (state.thumbnail_maker.busy() && Clock::now() - start < 20s) {
        std::this_thread::sleep_for(5ms);
        frame();
      }
      const double real = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      worst_real = std::max(worst_real, real);
      total_real += real;
      // A person looks for a moment more before the next page.
      const auto look = Clock::now();
      while (Clock::now() - look < 100ms) {
        frame();
        std::this_thread::sleep_for(16ms);
      }
    }
  }
  bench.counters["worst_ms_until_thumbnails_in_view"] = worst_wait;
  bench.counters["mean_ms_until_thumbnails_in_view"] = steps > 0 ? total_wait / steps : 0;
  bench.counters["mean_ms_until_decoded_thumbnails"] = steps > 0 ? total_real / steps : 0;
  bench.counters["worst_ms_until_decoded_thumbnails"] = worst_real;
  bench.counters["slowest_frame_ms"] = worst_frame;
  bench.counters["thumbnail_MB"] = static_cast<double>(most_bytes) / (1024.0 * 1024.0);
  bench.counters["pages"] = steps;
  set_widget_sink(nullptr);
  state.thumbnail_maker.stop();
  state = AppState{};
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_GridScrollThroughTenThousandPhotos)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LargePreviewOf61MegapixelJpeg(benchmark::State& bench) {
  const fs::path jpeg = made_jpeg("relvane-grid-bench-61mp.jpg", "9568x6376");
  if (jpeg.empty()) {
    bench.SkipWithError("convert failed");
    return;
  }
  auto reader = ImageReader::open(jpeg, {});
  FoundFile f;
  f.name = "DSC00001.JPG";
  f.size = fs::file_size(jpeg);
  f.extents = {{0, f.size}};
  for (auto _ : bench) {
    auto picture = preview_picture(**reader, f, kLargePreviewSide);
    if (!picture) bench.SkipWithError(picture.error().c_str());
    benchmark::DoNotOptimize(picture);
  }
  bench.counters["file_MB"] = static_cast<double>(f.size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LargePreviewOf61MegapixelJpeg)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

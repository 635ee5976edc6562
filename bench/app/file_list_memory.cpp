// The window's file list with every file of a large card: scans an image
// (quick, or deep with --deep), hands the result to the Recover page as the
// window does, draws frames of it and sorts it by name and by size, and
// prints the peak memory after the scan and after the list (goal: under
// 1 GB with 200,000 files).
//
//   relvane_file_list_memory IMAGE [--deep]
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/file_list.h"
#include "image/image_reader.h"
#include "scan/scan_job.h"

namespace {

using namespace relvane;
using namespace relvane::app;

// The peak resident memory so far, in MiB (Linux).
long peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relvane_file_list_memory IMAGE [--deep]\n");
    return 2;
  }
  const bool deep = argc > 2 && std::strcmp(argv[2], "--deep") == 0;
  auto reader = ImageReader::open(argv[1], {});
  if (!reader) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::shared_ptr<const ImageReader> image = std::move(*reader);
  const auto started = std::chrono::steady_clock::now();
  auto result = std::make_shared<ScanResult>(
      run_scan(image, deep, std::make_shared<StopFlag>(false), std::make_shared<ScanProgress>()));
  const double scan_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t files = result->files.size();
  std::printf("%s scan: %zu files in %.1f s, peak memory %ld MiB\n", deep ? "deep" : "quick", files, scan_seconds,
              peak_mib());

  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().DisplaySize = ImVec2(1160, 800);
  ImGui::GetIO().IniFilename = nullptr;
  AppServices services;
  services.now = [] { return Clock::now(); };
  services.list_cards = [](const StopFlag&) { return CardList{}; };
  services.is_admin = [] { return true; };
  services.disk_of_path = [](const std::filesystem::path&) { return DiskOfPath::on_disk(7); };
  services.drive_space = [](const std::filesystem::path&) { return std::optional(DriveSpace{"NTFS", 1ULL << 42}); };
  StartOptions options;
  options.theme = ThemePreference::Light;
  options.font_files = FontFiles{};
  {
    AppState state = start_up(std::move(services), std::move(options));
    state.image_reader = image;
    state.scan_result = std::move(result);
    state.ticks.assign(files, true);
    state.rows_stale = true;
    state.recover_folder = "/saved";
    state.step = Step::Recover;
    const auto list_started = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 30; ++frame) {
      ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
      ImGui::NewFrame();
      update(state);
      ImGui::Render();
    }
    sort_by_column(state, SortColumn::Name);
    sort_by_column(state, SortColumn::Size);
    const double list_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - list_started).count();
    std::printf("window's list: %zu rows, 30 frames and two sorts in %.2f s, peak memory %ld MiB\n",
                state.shown_rows.size(), list_seconds, peak_mib());
    state.verifier.stop();
  }
  ImGui::DestroyContext(context);
  return 0;
}

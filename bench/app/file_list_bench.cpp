// The Recover page's file list with many found files:
//   - a frame of the page with 100,000 files against 100 (goal: at most 1.2
//     times as long, since only the rows in view are laid out);
//   - rebuild_rows with a search over 100,000 files (goal: under 20 ms);
//   - sorting 100,000 rows by name and by size (goal: under 100 ms);
//   - frames of the page with 100,000 files while the background verifier
//     sends verdicts (one file every 50 us, every seventh damaged) with
//     "Hide damaged" ticked, so that the rows are rebuilt as damage is
//     found (goal: the slowest frame under 33 ms).
// The frames are headless ImGui frames with the built-in font.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/file_list.h"
#include "app/look.h"

namespace {

using namespace relvane;
using namespace relvane::app;

std::shared_ptr<const ScanResult> found_files(std::size_t n) {
  auto result = std::make_shared<ScanResult>();
  result->files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    FoundFile f;
    f.source = static_cast<FileSource>(i % 4);
    f.folder = {"DCIM", std::to_string(100 + i / 1000) + "CANON"};
    // Names out of the scan's order, so that sorting has work to do.
    f.name = "IMG_" + std::to_string((i * 7919) % 100'000) + (i % 5 == 0 ? ".MOV" : ".JPG");
    f.size = (i * 104'729) % 50'000'000;
    f.includes_unreadable = i % 17 == 0;
    result->files.push_back(std::move(f));
  }
  return result;
}

AppState state_with(std::size_t n) {
  AppServices services;
  services.now = [] { return Clock::now(); };
  services.list_cards = [](const StopFlag&) { return CardList{}; };
  services.is_admin = [] { return true; };
  services.disk_of_path = [](const std::filesystem::path&) { return DiskOfPath::on_disk(7); };
  services.drive_space = [](const std::filesystem::path&) { return std::optional(DriveSpace{"NTFS", 1ULL << 42}); };
  StartOptions options;
  options.theme = ThemePreference::Light;
  options.font_files = FontFiles{};
  AppState state = start_up(std::move(services), std::move(options));
  state.scan_result = found_files(n);
  state.ticks.assign(n, true);
  state.rows_stale = true;
  state.recover_folder = "/saved";
  state.step = Step::Recover;
  return state;
}

void BM_RecoverPageFrame(benchmark::State& bench) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().DisplaySize = ImVec2(1160, 800);
  ImGui::GetIO().IniFilename = nullptr;
  AppState state = state_with(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    update(state);
    ImGui::Render();
  }
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_RecoverPageFrame)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_RebuildRowsWithSearch(benchmark::State& bench) {
  ImGuiContext* context = ImGui::CreateContext();
  AppState state = state_with(100'000);
  state.search = "  img_9 ";
  for (auto _ : bench) {
    rebuild_rows(state);
    benchmark::DoNotOptimize(state.shown_rows.data());
  }
  bench.counters["shown"] = static_cast<double>(state.shown_rows.size());
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_RebuildRowsWithSearch)->Unit(benchmark::kMillisecond);

void BM_Sort(benchmark::State& bench) {
  ImGuiContext* context = ImGui::CreateContext();
  AppState state = state_with(100'000);
  rebuild_rows(state);
  const auto column = static_cast<SortColumn>(bench.range(0));
  for (auto _ : bench) {
    state.sort_column = SortColumn::None;
    sort_by_column(state, column);
    benchmark::DoNotOptimize(state.shown_rows.data());
  }
  ImGui::DestroyContext(context);
}
void BM_RecoverPageFrameWhileVerifying(benchmark::State& bench) {
  using namespace std::chrono_literals;
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().DisplaySize = ImVec2(1160, 800);
  ImGui::GetIO().IniFilename = nullptr;
  double slowest = 0;
  double total = 0;
  std::int64_t frames = 0;
  for (auto _ : bench) {
    AppState state = state_with(100'000);
    state.hide_damaged = true;
    state.image_reader = ImageReader::from_bytes({});
    state.verdicts.assign(state.scan_result->files.size(), Verdict{});
    state.verifier.start(state.image_reader, state.scan_result,
                         [](const ImageReader&, const FoundFile& file, const StopFlag&) -> Verdict {
                           std::this_thread::sleep_for(50us);
                           if (file.size % 7 == 0) return {VerifyOutcome::Damaged, "breaks off"};
                           return {VerifyOutcome::Verified, ""};
                         });
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until && state.verifier.running()) {
      const auto start = Clock::now();
      ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
      ImGui::NewFrame();
      update(state);
      ImGui::Render();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      slowest = std::max(slowest, ms);
      total += ms;
      ++frames;
      std::this_thread::sleep_for(16ms);
    }
  }
  bench.counters["slowest_ms"] = slowest;
  bench.counters["mean_ms"] = frames == 0 ? 0 : total / static_cast<double>(frames);
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_RecoverPageFrameWhileVerifying)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Sort)
    ->Arg(static_cast<int>(SortColumn::Name))
    ->Arg(static_cast<int>(SortColumn::Folder))
    ->Arg(static_cast<int>(SortColumn::Size))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

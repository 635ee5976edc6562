// Frame time on the GUI thread while the card list is read from a card
// reader that takes 2 s to answer (the list_cards seam of AppServices
// sleeps): the Card step keeps drawing, since the list is read by a worker.
// Goal: the slowest frame under 16 ms. The frames are headless ImGui
// frames with the built-in font, on the Card step with two cards listed.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/app_state.h"
#include "app/look.h"

namespace {

using namespace relvane;
using namespace relvane::app;
using namespace std::chrono_literals;

CardDescription card(std::string serial) {
  CardDescription c;
  c.vendor = "Acme";
  c.model = "SD Reader";
  c.serial = std::move(serial);
  c.bus = "USB";
  c.size = 32ULL << 30;
  c.disk_number = 3;
  c.write_protect = WriteProtect::Writable;
  return c;
}

void BM_CardStepFrameWhileTheReaderTakesTwoSeconds(benchmark::State& bench) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().DisplaySize = ImVec2(1160, 800);
  ImGui::GetIO().IniFilename = nullptr;
  AppServices services;
  services.now = [] { return Clock::now(); };
  services.list_cards = [](const StopFlag&) {
    std::this_thread::sleep_for(2s);  // a reader that hesitates
    CardList list;
    list.cards = {card("A"), card("B")};
    return list;
  };
  services.is_admin = [] { return true; };
  services.folder_facts = [](const std::filesystem::path&, const StopFlag&) {
    return FolderFacts{platform::FolderAccess::Writable, {}, platform::FolderAccess::Writable,
                       DiskOfPath::on_disk(7), DriveSpace{"NTFS", 1ULL << 42}};
  };
  services.chooser_places = [] { return std::vector<std::pair<std::string, std::filesystem::path>>{}; };
  StartOptions options;
  options.theme = ThemePreference::Light;
  options.font_files = FontFiles{};
  services.list_cards = [slow = services.list_cards, first = true](const StopFlag& stop) mutable {
    if (first) {
      first = false;
      return CardList{};  // start-up reads the list once, at once
    }
    return slow(stop);
  };
  AppState state = start_up(std::move(services), std::move(options));
  state.image_folder = "/rescues";
  double slowest = 0;
  std::int64_t frames = 0;
  for (auto _ : bench) {
    // A refresh is asked for and answers only after 2 s; the frames go on.
    request_card_refresh(state);
    const auto until = Clock::now() + 2200ms;
    while (Clock::now() < until) {
      const auto start = Clock::now();
      ImGui::NewFrame();
      update(state);
      ImGui::Render();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      slowest = std::max(slowest, ms);
      ++frames;
      std::this_thread::sleep_for(16ms);
    }
  }
  bench.counters["slowest_frame_ms"] = slowest;
  bench.counters["frames"] = static_cast<double>(frames);
  bench.counters["cards_listed"] = static_cast<double>(state.card_list.cards.size());
  state = AppState{};
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_CardStepFrameWhileTheReaderTakesTwoSeconds)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

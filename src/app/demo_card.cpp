#include "app/demo_card.h"

#include <fmt/format.h>

#include <fstream>
#include <thread>
#include <vector>

namespace relvane::app {

namespace {

namespace fs = std::filesystem;

// A card source that reads at the pace of a slow card and takes a while
// over a bad sector, around the simulated card.
class PacedCard final : public CardSource {
 public:
  PacedCard(std::unique_ptr<CardSource> inner, double bytes_per_second, std::chrono::milliseconds bad_delay)
      : inner_(std::move(inner)), bytes_per_second_(bytes_per_second), bad_delay_(bad_delay) {}

  std::uint64_t size() const override { return inner_->size(); }
  std::uint32_t sector_size() const override { return inner_->sector_size(); }
  ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(len) / bytes_per_second_));
    ReadResult result = inner_->read_at(pos, buffer, len);
    if (result.outcome == ReadOutcome::ReadError) std::this_thread::sleep_for(bad_delay_);
    return result;
  }
  bool still_present() override { return inner_->still_present(); }
  std::shared_ptr<Canceller> canceller() override { return inner_->canceller(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<CardSource> inner_;
  double bytes_per_second_;
  std::chrono::milliseconds bad_delay_;
};

}  // namespace

Result<DemoCard> make_demo_card(const fs::path& folder, std::uint64_t size) {
  constexpr std::uint64_t kSector = 512;
  size = size / (1024 * 1024) * (1024 * 1024);
  if (size < 8 * 1024 * 1024) return Unexpected(std::string("The demonstration card needs at least 8 MiB."));
  std::error_code ec;
  fs::create_directories(folder, ec);
  DemoCard demo;
  demo.image = folder / "demonstration-card.img";
  {
    std::ofstream out(demo.image, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1024 * 1024);
    std::uint32_t noise = 0x2545F491u;
    for (std::uint64_t at = 0; at < size && out; at += chunk.size()) {
      for (std::size_t s = 0; s < chunk.size(); s += kSector) {
        for (std::size_t i = 0; i < kSector; ++i) {
          noise ^= noise << 13;
          noise ^= noise >> 17;
          noise ^= noise << 5;
          chunk[s + i] = static_cast<char>(noise & 0xFF);
        }
        const std::string stamp = fmt::format("Relvane demonstration card, sector {}\n", (at + s) / kSector);
        std::copy(stamp.begin(), stamp.end(), chunk.begin() + static_cast<std::ptrdiff_t>(s));
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    if (!out) return Unexpected(fmt::format("Could not write the demonstration card into {}.", folder.string()));
  }
  // A few bad spots: single sectors, a short run and a longer damaged area.
  const std::uint64_t mib = 1024 * 1024;
  demo.faults.bad_ranges = {
      {size * 5 / 16, size * 5 / 16 + 3 * kSector},
      {size * 9 / 16 + 4096, size * 9 / 16 + 4096 + kSector},
      {size * 11 / 16, size * 11 / 16 + 48 * kSector},
      {size * 13 / 16 + mib / 2, size * 13 / 16 + mib / 2 + 8 * kSector},
  };

  demo.description.vendor = "Simulated";
  demo.description.model = "demonstration card";
  demo.description.serial = "RELVANE-DEMO";
  demo.description.bus = "not a real card";
  demo.description.size = size;
  demo.description.sector_size = kSector;
  demo.description.disk_number = UINT32_MAX;
  demo.description.write_protect = WriteProtect::WriteProtected;
  return demo;
}

CardOpener demo_aware_opener(DemoCard demo, CardOpener others) {
  return [demo = std::move(demo), others = std::move(others)](
             const CardDescription& card) -> Result<std::unique_ptr<CardSource>> {
    if (!(card == demo.description)) return others(card);
    auto simulated = simulated_card_description(demo.image);
    if (!simulated) return Unexpected(simulated.error());
    auto opened = open_simulated_card(demo.image, demo.faults, *simulated);
    if (!opened) return Unexpected(opened.error());
    return std::unique_ptr<CardSource>(
        std::make_unique<PacedCard>(std::move(*opened), demo.bytes_per_second, demo.bad_sector_delay));
  };
}

}  // namespace relvane::app

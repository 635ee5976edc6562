// The demonstration card of `relvane --demo`: a small card image made on
// the spot, read through the simulated card with a few bad sectors and at
// the pace of a slow card, so that a new user can walk through Card and
// Image without a card and watch the map bar fill. It is labelled as a
// simulation in the card list and is never offered without --demo.
#pragma once

#include <filesystem>

#include "device/card_description.h"
#include "device/card_source.h"
#include "imager/simulated_card.h"
#include "util/result.h"

namespace relvane::app {

struct DemoCard {
  CardDescription description;
  std::filesystem::path image;
  FaultPlan faults;
  // Reading pace: bytes per second, and the extra time a bad sector takes.
  double bytes_per_second = 8.0 * 1024 * 1024;
  std::chrono::milliseconds bad_sector_delay{15};
};

inline constexpr std::uint64_t kDemoCardSize = 64ULL * 1024 * 1024;

// Writes the card image (size bytes of recognisable sectors) into folder and
// describes the demonstration card.
Result<DemoCard> make_demo_card(const std::filesystem::path& folder, std::uint64_t size = kDemoCardSize);

// Opens the demonstration card for its description and every other card
// through `others`.
CardOpener demo_aware_opener(DemoCard demo, CardOpener others);

}  // namespace relvane::app

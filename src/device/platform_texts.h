// User-facing sentences that name the operating system. The Windows build
// shows them as written for Windows; other builds use their own words for
// the same advice. Every other sentence is the same on every platform.
#pragma once

#include <string_view>

namespace relvane {

struct PlatformTexts {
  // Under "No removable card found."
  std::string_view no_card_hint;
  // The Card page's note when the program runs without administrator rights.
  std::string_view admin_note;
  // The second of the precautions before imaging.
  std::string_view format_precaution;
  // The check box that confirms the card is no longer in use.
  std::string_view stopped_using_confirmation;
  // A card row's place for the volumes when the card has none.
  std::string_view no_volume;
  // Written after each volume of a card row: the colon of "E:" on Windows.
  std::string_view volume_suffix;
};

const PlatformTexts& platform_texts();

}  // namespace relvane

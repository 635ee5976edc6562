// relvane-cli cards: the removable cards as the Card page lists them, one
// row each (label; volumes, size and bus; labels of the volumes; lock
// state), or the page's two messages for an empty list.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "device/discovery.h"
#include "device/platform_texts.h"
#include "util/text.h"

namespace relvane::cli {

namespace {

std::string card_row(const CardDescription& card) {
  const PlatformTexts& texts = platform_texts();
  std::string volumes;
  std::string labels;
  for (const auto& v : card.volumes) {
    if (!volumes.empty()) volumes += " ";
    volumes += v.letter + std::string(texts.volume_suffix);
    if (v.label.empty()) continue;
    if (!labels.empty()) labels += ", ";
    labels += v.label;
  }
  if (volumes.empty()) volumes = texts.no_volume;
  std::string row = fmt::format("{}   {}   {}", volumes, size_text(card.size), card.bus);
  if (!labels.empty()) row += fmt::format("   \"{}\"", labels);
  switch (card.write_protect) {
    case WriteProtect::WriteProtected:
      row += "   Locked";
      break;
    case WriteProtect::Writable:
      row += "   Not locked";
      break;
    case WriteProtect::Unknown:
      break;
  }
  return row;
}

int list() {
  const CardList list = list_cards();
  if (list.cards.empty()) {
    if (list.readers_without_card != 0)
      fmt::print(
          "A card reader is connected, but it reports no usable card.\n"
          "Re-seat the card once and wait a few seconds. If it still does not appear, software cannot reach it. "
          "Stop here and consider a data recovery lab: repeated attempts can make a failing card worse.\n");
    else
      fmt::print("No removable card found.\n{}\n", platform_texts().no_card_hint);
    return 0;
  }
  for (const auto& card : list.cards) {
    fmt::print("{}\n    {}\n", card_label(card), card_row(card));
    if (!card.device_path.empty()) fmt::print("    {}\n", card.device_path);
  }
  return 0;
}

}  // namespace

void add_cards_command(CLI::App& app, int& exit_status) {
  auto* cmd = app.add_subcommand("cards", "List the removable cards that can be imaged");
  cmd->callback([&exit_status] { exit_status = list(); });
}

}  // namespace relvane::cli

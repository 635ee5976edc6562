/*
 * Reduces a card to its identity, finds it again in a list by that identity, and makes its display
 * name.
 */
#include "device/card_description.h"

#include "util/text.h"

namespace relvane {

CardIdentity identity_of(const CardDescription& card) { return CardIdentity{card.size, card.model, card.serial}; }

const CardDescription* find_card_by_identity(const std::vector<CardDescription>& cards, const CardIdentity& identity,
                                             std::string_view preferred_device) {
  const CardDescription* found = nullptr;
  for (const CardDescription& card : cards) {
    if (identity_of(card) != identity) continue;
    if (!preferred_device.empty() && card.device_path == preferred_device) return &card;
    // Keeps the first match as the fallback while the search goes on: with twins at /dev/sdb and
    // /dev/sdc and /dev/sdc preferred, the second is returned. The pointer refers into the
    // caller's vector.
    if (!found) found = &card;
  }
  return found;
}

std::string card_label(const CardDescription& card) {
  const std::string joined = card.vendor + " " + card.model;
  // A view into joined, which must therefore outlive it; the return makes a copy.
  const std::string_view label = trim_white_space(joined);
  return label.empty() ? std::string("Removable card") : std::string(label);
}

}  // namespace relvane

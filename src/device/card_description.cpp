#include "device/card_description.h"

#include "util/text.h"

namespace relvane {

CardIdentity identity_of(const CardDescription& card) { return CardIdentity{card.size, card.model, card.serial}; }

std::string card_label(const CardDescription& card) {
  const std::string joined = card.vendor + " " + card.model;
  const std::string_view label = trim_white_space(joined);
  return label.empty() ? std::string("Removable card") : std::string(label);
}

}  // namespace relvane

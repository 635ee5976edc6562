// What an image's bytes say about the card before any filesystem is read: a
// card that gave only blank bytes (a dead controller answering every read
// with zeros, or a wiped card), and a counterfeit card that reports more
// than it stores, whose image repeats itself from its real capacity on.
//
// Both are judged from samples, so the cost is bounded whatever the card's
// size: at most a few tens of MiB read, and a stop request is seen between
// samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/image_reader.h"

namespace relvane {

struct CardContent {
  std::uint64_t reported_size = 0;
  // Every byte looked at was 00 or FF, and some rescued bytes were looked at.
  bool blank = false;
  // The smallest power-of-two boundary below the reported size at which the
  // image repeats what lies before it: what the card really stores.
  std::optional<std::uint64_t> real_capacity;
};

// Looks at the image; what stop cuts short is judged as neither.
CardContent inspect_card_content(const ImageReader& image, const std::atomic<bool>* stop = nullptr);

// The sentences the scan starts with for this content (none for an
// ordinary card).
std::vector<std::string> card_content_messages(const CardContent& content);

// What the scan says when it found nothing: what it looked for and what to
// try next.
std::string nothing_found_message(bool deep, const CardContent& content);

}  // namespace relvane

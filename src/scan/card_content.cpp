#include "scan/card_content.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "partition/partitions.h"
#include "util/text.h"

namespace relvane {

namespace {

constexpr std::uint64_t kWindow = 4096;
// An image up to this size is read whole for the blank test.
constexpr std::uint64_t kReadWholeBelow = 64ULL << 20;
// Larger ones: the first MiB whole, then this many windows spread evenly.
constexpr std::uint64_t kHead = 1ULL << 20;
constexpr std::uint64_t kBlankSamples = 2048;
// Repeats are looked for at boundaries from 1 MiB on, with the first 64 KiB
// in whole windows and this many more spread over the part below the
// boundary; at least two of them must hold something else than blank bytes.
constexpr std::uint64_t kSmallestBoundary = 1ULL << 20;
constexpr std::uint64_t kSpreadSamples = 48;
constexpr int kNeededEvidence = 2;

bool blank_bytes(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0} || b == std::byte{0xFF}; });
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

class Inspector {
 public:
  Inspector(const ImageReader& image, const std::atomic<bool>* stop) : image_(image), stop_(stop) {}

  // nullopt when stopped.
  std::optional<bool> blank() {
    const std::uint64_t length = image_.length();
    if (length == 0 || image_.unreadable_total() >= length) return false;
    if (length <= kReadWholeBelow) return blank_in(0, length);
    auto head = blank_in(0, kHead);
    if (!head || !*head) return head;
    for (std::uint64_t k = 0; k < kBlankSamples; ++k) {
      const std::uint64_t at = spread(kHead, length, k, kBlankSamples);
      auto window = blank_in(at, std::min(kWindow, length - at));
      if (!window || !*window) return window;
    }
    return true;
  }

  // The real capacity, nothing when the image does not repeat (or stopped).
  // Content that repeats with a short period of its own (the same file over
  // and over) repeats at every boundary too; a wrapped card's does not
  // repeat at half its capacity, so that tells the two apart.
  std::optional<std::uint64_t> repeat_boundary() {
    const std::uint64_t length = image_.length();
    for (std::uint64_t boundary = kSmallestBoundary; boundary < length; boundary *= 2) {
      if (stopped(stop_)) return std::nullopt;
      if (!repeats_at(boundary, std::min(boundary, length - boundary), kNeededEvidence)) continue;
      // Any data at all that repeats at half the boundary, with nothing
      // that differs, is content of its own.
      const std::uint64_t half = boundary / 2;
      if (repeats_at(half, std::min(half, length - half), 1) || stopped(stop_)) return std::nullopt;
      return boundary;
    }
    return std::nullopt;
  }

 private:
  // The k-th of n windows spread over [from, to), on a window boundary.
  static std::uint64_t spread(std::uint64_t from, std::uint64_t to, std::uint64_t k, std::uint64_t n) {
    const std::uint64_t span = to - from;
    const auto at = static_cast<std::uint64_t>(static_cast<double>(span) * (static_cast<double>(k) + 0.5) /
                                               static_cast<double>(n));
    return std::min(from + at / kWindow * kWindow, to - std::min(kWindow, span));
  }

  // Only the bytes the card gave count: areas never rescued read as zeros
  // and say nothing of what the card holds.
  std::optional<bool> blank_in(std::uint64_t at, std::uint64_t len) {
    for (std::uint64_t x = at; x < at + len;) {
      if (stopped(stop_)) return std::nullopt;
      const std::uint64_t n = std::min<std::uint64_t>(at + len - x, big_.size());
      const std::span<std::byte> chunk(big_.data(), n);
      image_.read_at(x, chunk);
      std::uint64_t given = 0;
      for (const auto& [from, to] : image_.lacking_parts(x, n)) {
        if (!blank_bytes(chunk.subspan(given, from - given))) return false;
        given = to;
      }
      if (!blank_bytes(chunk.subspan(given))) return false;
      x += n;
    }
    return true;
  }

  // Whether [0, span) reads again at boundary: every compared window the
  // same, and enough of them holding data to be evidence.
  bool repeats_at(std::uint64_t boundary, std::uint64_t span, int needed_evidence) {
    if (span < kWindow) return false;
    int evidence = 0;
    auto compare = [&](std::uint64_t at) {
      if (at + kWindow > span) return true;
      if (image_.lacks_bytes(at, kWindow) || image_.lacks_bytes(boundary + at, kWindow)) return true;
      image_.read_at(at, low_);
      image_.read_at(boundary + at, high_);
      if (std::memcmp(low_.data(), high_.data(), kWindow) != 0) return false;
      if (!blank_bytes(low_)) ++evidence;
      return true;
    };
    for (std::uint64_t at = 0; at < 16 * kWindow; at += kWindow)
      if (!compare(at)) return false;
    for (std::uint64_t k = 0; k < kSpreadSamples; ++k)
      if (!compare(spread(0, span, k, kSpreadSamples))) return false;
    return evidence >= needed_evidence;
  }

  const ImageReader& image_;
  const std::atomic<bool>* stop_;
  std::vector<std::byte> big_ = std::vector<std::byte>(1ULL << 20);
  std::array<std::byte, kWindow> low_{};
  std::array<std::byte, kWindow> high_{};
};

// Whole units where the size is a whole number of them, as card sizes are
// told ("128 GB"); otherwise as other sizes are.
std::string capacity_text(std::uint64_t bytes) {
  static constexpr std::array<const char*, 4> units = {"TB", "GB", "MB", "KB"};
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint64_t unit = 1ULL << (10 * (units.size() - i));
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, units[i]);
  }
  return size_text(bytes);
}

}  // namespace

CardContent inspect_card_content(const ImageReader& image, const std::atomic<bool>* stop) {
  CardContent content;
  content.reported_size = image.length();
  Inspector inspector(image, stop);
  content.blank = inspector.blank().value_or(false);
  // The samples of a large image can all miss the little a freshly formatted
  // card holds: a filesystem's boot sector anywhere says the card is not blank.
  if (content.blank && !locate_filesystems(image, stop).empty()) content.blank = false;
  // Blank bytes repeat everywhere; that says nothing of the capacity.
  if (!content.blank) content.real_capacity = inspector.repeat_boundary();
  return content;
}

std::vector<std::string> card_content_messages(const CardContent& content) {
  std::vector<std::string> messages;
  if (content.blank)
    messages.emplace_back(
        "The card returned only blank data: every byte read as 00 or FF. This usually means the card's controller "
        "has failed and answers every read with blank data, or the card was wiped (a full format, or a camera or "
        "phone erasing it). No file can be recovered from blank data; try the card in a different reader, and if "
        "it still reads blank, only a data recovery lab working on the memory chip can go further.");
  if (content.real_capacity)
    messages.push_back(fmt::format(
        "This card reports {} but stores only {}: data beyond {} was never kept. It is a counterfeit card: what was "
        "written past its real capacity wrapped around and overwrote its first {}. The scan covers those {} only.",
        capacity_text(content.reported_size), capacity_text(*content.real_capacity),
        capacity_text(*content.real_capacity), capacity_text(*content.real_capacity),
        capacity_text(*content.real_capacity)));
  return messages;
}

std::string nothing_found_message(bool deep, const CardContent& content) {
  if (content.blank) return "Nothing was found: the card gave only blank data, so there are no files to find.";
  if (!deep)
    return "Nothing was found. The quick scan looked for FAT and exFAT filesystems and the files and deleted files "
           "they list. Try a deep scan: it also rebuilds lost folders and finds photos, videos and documents by "
           "their contents anywhere on the card.";
  return "Nothing was found. The deep scan looked for FAT and exFAT filesystems, their deleted files and lost "
         "folders, and for photos, videos, documents and archives by their contents over the whole image. If the "
         "card should hold files, image it again in a different card reader: a failing reader can return data that "
         "is not the card's.";
}

}  // namespace relvane

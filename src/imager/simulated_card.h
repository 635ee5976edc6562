// A simulated failing card: a card source over an image file, with a fault
// plan that makes chosen sectors unreadable, slows every read, pulls the
// card out at a position, hangs a read until it is cancelled or for a given
// time at given places, answers every read with zeros (a dead controller),
// or keeps only part of what it reports (a counterfeit card whose reads wrap
// around its real capacity).
//
// Used by tests, by benchmarks and by `relvane-cli image --simulate`; it
// plugs into the imaging job through simulated_card_opener exactly where the
// real card reader does. The image file is only ever opened for reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "device/card_source.h"
#include "util/ranges.h"
#include "util/result.h"

namespace relvane {

// A read that covers pos takes this long, every time it is read.
struct SimulatedHang {
  std::uint64_t pos = 0;
  std::chrono::milliseconds length{0};
  friend bool operator==(const SimulatedHang&, const SimulatedHang&) = default;
};

struct FaultPlan {
  // [start, end) byte ranges whose sectors fail to read while the card stays
  // present; sorted and not overlapping.
  ByteRanges bad_ranges;
  std::chrono::milliseconds delay_per_read{0};
  // A read that reaches this byte finds the card pulled out: it and every
  // later read are Gone, and the card no longer answers.
  std::optional<std::uint64_t> pull_at;
  // A read that reaches this byte waits until it is cancelled.
  std::optional<std::uint64_t> hang_at;
  // Reads that cover one of these places stall for its length; a read time
  // limit shorter than that abandons them as TimedOut.
  std::vector<SimulatedHang> hangs;
  // Every read succeeds and gives zeros, whatever the file holds.
  bool answers_zeros = false;
  // The card stores only this many bytes: a read at pos gives the file's
  // bytes at pos modulo this, as a counterfeit card's wrapped writes do.
  std::optional<std::uint64_t> real_capacity;
};

// Hangs as the command line spells them: "POS:MS[,POS:MS...]", POS in bytes
// (a K, M or G suffix allowed) and MS in milliseconds.
Result<std::vector<SimulatedHang>> parse_hangs(std::string_view text);

// The bad ranges of a fault plan from a GNU ddrescue map file: every area
// not marked '+' is bad. The error is the map reader's sentence.
Result<ByteRanges> read_fault_map(const std::filesystem::path& map_file);

// The card that the image file pretends to be: vendor "Simulated", the file's
// name as model, no serial, bus "Virtual", the file's size, 512-byte sectors,
// and device_name as its device (a name only: nothing opens it).
Result<CardDescription> simulated_card_description(const std::filesystem::path& image,
                                                   const std::string& device_name = {});

// Opens the image as the card described; refuses, like the card reader, a
// description whose size, model or serial the file does not match.
Result<std::unique_ptr<CardSource>> open_simulated_card(const std::filesystem::path& image,
                                                        const FaultPlan& plan,
                                                        const CardDescription& card);

CardOpener simulated_card_opener(std::filesystem::path image, FaultPlan plan);

}  // namespace relvane

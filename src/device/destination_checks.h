// The drive checks of the two destinations: the folder that receives the
// card image and the folder that receives recovered files. They turn the
// answers of disk_of_path and drive_space into the sentences the screens
// show under their start buttons, in the order the screens list them.
// Pure functions of those answers, so every message is tested without
// the drives it describes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device/card_description.h"
#include "device/drives.h"

namespace relvane {

inline constexpr std::uint64_t kDestinationMargin = 16ULL * 1024 * 1024;
inline constexpr std::uint64_t kFat32LargestFile = 4'294'967'295ULL;

inline constexpr const char* kAdminNeededMessage = "Administrator rights are needed to read a card sector by sector.";

// Problems with a folder for the image of `card`; empty when it may be used.
std::vector<std::string> image_destination_problems(const CardDescription& card, const DiskOfPath& disk,
                                                    const std::optional<DriveSpace>& space);

// The same, asking the system about `folder`.
std::vector<std::string> image_folder_problems(const CardDescription& card, const std::filesystem::path& folder);

struct DestinationProblem {
  enum class Severity : std::uint8_t { Error, Warning };
  Severity severity = Severity::Error;
  std::string text;
  friend bool operator==(const DestinationProblem&, const DestinationProblem&) = default;
};

// The identity a session file keeps of its card.
using RescuedCard = CardIdentity;

// Problems with a folder for recovered files of `needed` bytes in total.
// `cards` is the current card list; `rescued` the session's card, when known.
// `large_files` names the files to save that are larger than a FAT32 drive
// can hold (see too_large_for_fat32): on such a drive they are an error
// before the start rather than failures half-way.
std::vector<DestinationProblem> recovery_destination_problems(const DiskOfPath& disk,
                                                              const std::optional<DriveSpace>& space,
                                                              const CardList& cards,
                                                              const std::optional<RescuedCard>& rescued,
                                                              std::uint64_t needed,
                                                              const std::vector<std::string>& large_files = {});

// Whether a file of `size` bytes is too large for a FAT32 drive (4 GiB or more).
constexpr bool too_large_for_fat32(std::uint64_t size) { return size > kFat32LargestFile; }

}  // namespace relvane

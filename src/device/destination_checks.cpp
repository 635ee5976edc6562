/*
 * Judges whether a folder may receive a card image or recovered files, and gives the reasons
 * against it as finished sentences. Both checks look at the disk that holds the folder, then at
 * free space, then at the file system, and collect problems instead of stopping at the first.
 * Unknown drive space ends them early, because the later tests read it. The recovery check also
 * grades its findings as errors or warnings. image_folder_problems queries the system itself; the
 * other functions work on the answers passed in.
 */
#include "device/destination_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/bytes.h"
#include "util/text.h"

namespace relvane {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// needed + margin, saturated: a size near 2^64 can never fit anyway.
std::uint64_t with_margin(std::uint64_t needed) { return checked_add(needed, kDestinationMargin).value_or(UINT64_MAX); }

// "That drive is formatted FAT32, which cannot hold files of 4 GiB or
// more: a.mp4, b.mp4 and 3 more. ..." naming at most three.
std::string fat32_problem(const std::vector<std::string>& large_files) {
  constexpr std::size_t kNamed = 3;
  std::string names;
  const std::size_t named = std::min(large_files.size(), kNamed);
  for (std::size_t i = 0; i < named; ++i) {
    // " and " goes before the last name only when no file is left unnamed. Two files give "a and
    // b", three give "a, b and c", and five give "a, b, c" here, with " and 2 more" added below.
    if (i != 0) names += i + 1 == named && large_files.size() == named ? " and " : ", ";
    names += large_files[i];
  }
  if (large_files.size() > named) names += fmt::format(" and {} more", large_files.size() - named);
  return fmt::format(
      "That drive is formatted FAT32, which cannot hold files of 4 GiB or more: {}. Choose an NTFS or exFAT drive, "
      "or untick {}.",
      names, large_files.size() == 1 ? "that file" : "those files");
}

}  // namespace

std::vector<std::string> image_destination_problems(const CardDescription& card, const DiskOfPath& disk,
                                                    const std::optional<DriveSpace>& space) {
  std::vector<std::string> problems;
  // A folder on a disk with another number adds no problem here.
  if (disk.kind == DiskOfPath::Kind::OnDisk && disk.disk_number == card.disk_number)
    problems.emplace_back("That folder is on the card itself. Choose a folder on a different drive.");
  else if (disk.kind == DiskOfPath::Kind::Unknown)
    problems.emplace_back(
        "Relvane cannot tell which drive that folder is on, so it will not use it. Choose a folder on a local "
        "drive.");
  if (!space) {
    problems.emplace_back("Relvane cannot check the free space in that folder.");
    // The tests below dereference space, so the list ends here, keeping any problem already found
    // with the disk.
    return problems;
  }
  // A card of 32 GiB needs 32 GiB plus the 16 MiB margin; free space of exactly that much is
  // enough.
  std::uint64_t needed = with_margin(card.size);
  if (space->free_bytes < needed)
    problems.push_back(fmt::format("Not enough free space there: the image needs {}, the drive has {} free.",
                                   size_text(needed), size_text(space->free_bytes)));
  // Compares the card's size without the margin: 4,294,967,295 bytes still pass, one byte more
  // does not.
  if (equals_ignoring_case(space->file_system, "FAT32") && card.size > kFat32LargestFile)
    problems.emplace_back(
        "That drive is formatted FAT32, which cannot hold a file this large. Choose an NTFS or exFAT drive.");
  return problems;
}

std::vector<std::string> image_folder_problems(const CardDescription& card, const std::filesystem::path& folder) {
  return image_destination_problems(card, disk_of_path(folder), drive_space(folder));
}

std::vector<DestinationProblem> recovery_destination_problems(const DiskOfPath& disk,
                                                              const std::optional<DriveSpace>& space,
                                                              const CardList& cards,
                                                              const std::optional<RescuedCard>& rescued,
                                                              std::uint64_t needed,
                                                              const std::vector<std::string>& large_files) {
  using Severity = DestinationProblem::Severity;
  std::vector<DestinationProblem> problems;
  // The card list is matched by disk number, then by identity. A disk that is not in the list adds
  // no problem.
  if (disk.kind == DiskOfPath::Kind::OnDisk) {
    bool on_rescued = false;
    bool on_other = false;
    for (const auto& c : cards.cards) {
      if (c.disk_number != disk.disk_number) continue;
      // When the rescued card is not known, a listed card counts as another one, so the folder
      // gets a warning instead of an error.
      if (rescued && identity_of(c) == *rescued)
        on_rescued = true;
      else
        on_other = true;
    }
    // The error wins over the warning if the loop set both flags.
    if (on_rescued)
      problems.push_back({Severity::Error,
                          "That folder is on the card being rescued. Saving there would overwrite the data you are "
                          "trying to recover."});
    else if (on_other)
      problems.push_back(
          {Severity::Warning, "That folder is on a removable card or stick. Make sure it is not the damaged card."});
  } else if (disk.kind == DiskOfPath::Kind::Unknown) {
    problems.push_back({Severity::Error, "Relvane cannot tell which drive that folder is on, so it will not use it."});
  }
  if (!space) {
    problems.push_back({Severity::Error, "Relvane cannot check the free space in that folder."});
    // As for images, the space and file system tests cannot run without an answer.
    return problems;
  }
  // Files of 100 MiB need 116 MiB free, so a drive with 110 MiB is refused. Even a total of zero
  // needs the 16 MiB margin.
  if (space->free_bytes < with_margin(needed))
    problems.push_back(
        {Severity::Error, fmt::format("Not enough free space there: the files need {}, the drive has {} free.",
                                      size_text(needed), size_text(space->free_bytes))});
  // The total does not matter here, only whether the caller named single files that are too large;
  // the test for an empty list also ensures that fat32_problem has a name to show.
  if (equals_ignoring_case(space->file_system, "FAT32") && !large_files.empty())
    problems.push_back({Severity::Error, fat32_problem(large_files)});
  return problems;
}

}  // namespace relvane

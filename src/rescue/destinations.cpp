#include "rescue/destinations.h"

#include <fmt/format.h>

#include "platform/file.h"
#include "recover/recovery.h"

namespace relvane {

namespace {

using platform::FolderAccess;

// The folder itself: there, a folder, and open to new files.
std::optional<std::string> access_problem(const std::filesystem::path& folder, FolderAccess access) {
  const std::string path = platform::path_to_utf8(folder);
  switch (access) {
    case FolderAccess::Missing: return fmt::format("There is no folder at {}.", path);
    case FolderAccess::NotAFolder: return fmt::format("{} is a file, not a folder.", path);
    case FolderAccess::ReadOnly:
      return std::string("Relvane cannot save into that folder: it is read-only. Choose a folder you can save into.");
    case FolderAccess::Writable: return std::nullopt;
  }
  return std::nullopt;
}

// A folder in memory is on no drive at all, so it is not the card.
DiskOfPath disk_as_checked(const FolderFacts& facts) {
  if (facts.disk.kind == DiskOfPath::Kind::Unknown && ram_backed(facts.space)) return DiskOfPath::network_path();
  return facts.disk;
}

}  // namespace

FolderFacts folder_facts(const std::filesystem::path& folder) {
  const std::atomic<bool> never(false);
  return folder_facts(folder, never);
}

FolderFacts folder_facts(const std::filesystem::path& folder, const std::atomic<bool>& stop) {
  FolderFacts facts;
  facts.access = platform::folder_access(folder);
  if (stop.load()) return facts;
  if (facts.access == FolderAccess::Missing) {
    const std::filesystem::path absolute = std::filesystem::absolute(folder);
    for (std::filesystem::path up = absolute.parent_path(); !up.empty(); up = up.parent_path()) {
      if (stop.load()) return facts;
      const FolderAccess access = platform::folder_access(up);
      if (access != FolderAccess::Missing) {
        facts.existing = up;
        facts.existing_access = access;
        break;
      }
      if (up == up.root_path()) break;
    }
    if (facts.existing_access == FolderAccess::Writable && !stop.load()) {
      facts.disk = disk_of_path(folder);
      if (stop.load()) return facts;
      facts.space = drive_space(folder);
    }
  }
  if (facts.access != FolderAccess::Missing && facts.access != FolderAccess::NotAFolder) {
    if (stop.load()) return facts;
    facts.disk = disk_of_path(folder);
    if (stop.load()) return facts;
    facts.space = drive_space(folder);
    if (stop.load()) return facts;
    for (FileSource source : {FileSource::Existing, FileSource::Deleted, FileSource::LostFolder, FileSource::Carved}) {
      std::error_code ec;
      if (std::filesystem::is_directory(folder / std::string(source_folder(source)), ec)) facts.holds_saved_files = true;
    }
  }
  return facts;
}

bool ram_backed(const std::optional<DriveSpace>& space) {
  return space && (space->file_system == "tmpfs" || space->file_system == "ramfs");
}

std::vector<std::string> image_folder_check(const CardDescription& card, const std::filesystem::path& folder,
                                            const FolderFacts& facts) {
  if (auto problem = access_problem(folder, facts.access)) return {*problem};
  return image_destination_problems(card, disk_as_checked(facts), facts.space);
}

std::vector<DestinationProblem> recover_folder_check(const std::filesystem::path& folder, const FolderFacts& facts,
                                                     const CardList& cards, const std::optional<CardIdentity>& rescued,
                                                     std::uint64_t needed,
                                                     const std::vector<std::string>& large_files) {
  // A folder that is not there yet is made, inside the nearest one that is.
  std::optional<std::string> problem = facts.access == FolderAccess::Missing && !facts.existing.empty()
                                           ? access_problem(facts.existing, facts.existing_access)
                                           : access_problem(folder, facts.access);
  if (problem) return {DestinationProblem{DestinationProblem::Severity::Error, *problem}};
  std::vector<DestinationProblem> problems =
      recovery_destination_problems(disk_as_checked(facts), facts.space, cards, rescued, needed, large_files);
  if (facts.holds_saved_files)
    problems.push_back({DestinationProblem::Severity::Warning,
                        "That folder already holds files saved earlier. Nothing is overwritten: files of the same "
                        "name are saved with \" (2)\" added."});
  return problems;
}

}  // namespace relvane

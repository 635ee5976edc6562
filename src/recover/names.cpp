#include "recover/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "recover/recovery.h"
#include "recover/system_paths.h"

namespace relvane {

namespace {

namespace fs = std::filesystem;

// Below this many units a folder name says too little; the tree stops there.
constexpr std::size_t kShortestFolderName = 12;
// Room a saved name needs at least beside the destination's own path.
constexpr std::size_t kShortestFileName = 32;

std::size_t system_length(const fs::path& path) { return recover::system_path(path).native().size(); }

// Saved names are compared without ASCII case, as Windows does, so that a
// saved tree can be copied there later without two folders merging.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

enum class FolderMade : std::uint8_t { Created, Existed, TakenByFile };

platform::OsResult<FolderMade> make_folder(const fs::path& path) {
  const fs::path system = recover::system_path(path);
  std::error_code ec;
  if (fs::create_directory(system, ec)) return FolderMade::Created;
  // A link is not followed: what the name points to may lie anywhere.
  std::error_code status_ec;
  const fs::file_status status = fs::symlink_status(system, status_ec);
  if (!status_ec && status.type() == fs::file_type::directory) return FolderMade::Existed;
  if (!status_ec && fs::exists(status)) return FolderMade::TakenByFile;
  if (!ec) ec = status_ec;
  return Unexpected(platform::OsError{ec.value(), ec.message()});
}

}  // namespace

std::string candidate_name(std::string_view n, int k, std::size_t max, TextUnit unit) {
  std::string_view stem = n;
  std::string_view ext;
  const std::size_t dot = n.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = n.substr(0, dot);
    ext = n.substr(dot);
  }
  const std::string suffix = k == 1 ? std::string() : fmt::format(" ({})", k);
  if (text_length(n, unit) + suffix.size() <= max) return std::string(stem) + suffix + std::string(ext);

  // Too long: the extension stays while it leaves most of the room to the stem.
  if (text_length(ext, unit) > max / 4) {
    stem = n;
    ext = {};
  }
  const std::size_t taken = suffix.size() + text_length(ext, unit);
  std::string head(text_prefix(stem, max > taken ? max - taken : 0, unit));
  // Windows drops a dot or space that ends a name.
  if (suffix.empty() && ext.empty())
    while (!head.empty() && (head.back() == '.' || head.back() == ' ')) head.pop_back();
  if (head.empty()) head = "_";
  return head + suffix + std::string(ext);
}

FolderClaims::FolderClaims(fs::path destination, PathLimits limits)
    : destination_(std::move(destination)), limits_(limits) {}

std::size_t FolderClaims::name_room(const fs::path& saved_folder) const {
  const std::size_t used = system_length(saved_folder) + 1;
  return used >= limits_.path ? 0 : std::min(limits_.name, limits_.path - used);
}

Result<std::size_t> FolderClaims::root(FileSource source) {
  if (auto it = roots_.find(source); it != roots_.end()) return it->second;
  Node node;
  node.path = destination_ / platform::path_from_utf8(source_folder(source));
  node.length = system_length(node.path);
  if (node.length + 1 + kShortestFileName > limits_.path)
    return Unexpected(std::string("the destination folder's path is too long"));
  // Below the destination, which exists already, one level at a time.
  fs::path level = destination_;
  for (const fs::path& part : node.path.lexically_relative(destination_)) {
    level /= part;
    if (auto made = recover::create_folder(level); !made) return Unexpected(made.error().text());
  }
  nodes_.push_back(std::move(node));
  roots_.emplace(source, nodes_.size() - 1);
  return nodes_.size() - 1;
}

Result<std::size_t> FolderClaims::child(std::size_t parent, const std::string& card_name) {
  if (auto it = nodes_[parent].children.find(card_name); it != nodes_[parent].children.end()) return it->second;
  // Room for this folder's name, leaving a full file name below it; each
  // level takes at most a quarter, so a deep tree keeps most of its levels.
  const std::size_t length = nodes_[parent].length;
  const std::size_t reserved = length + 1 + limits_.name + 1;
  const std::size_t room = reserved < limits_.path ? limits_.path - reserved : 0;
  const std::size_t max = std::min(limits_.name, room / 4);
  if (nodes_[parent].full || max < kShortestFolderName) {
    nodes_[parent].full = true;
    nodes_[parent].children.emplace(card_name, parent);
    return parent;
  }

  const std::string n = sanitise_name(card_name);
  for (int k = 1; k <= kMostCandidates; ++k) {
    const std::string name = candidate_name(n, k, max, limits_.unit);
    std::string key = folded(name);
    if (nodes_[parent].claimed.contains(key)) continue;
    const fs::path path = nodes_[parent].path / platform::path_from_utf8(name);
    auto made = make_folder(path);
    if (!made) return Unexpected(made.error().text());
    if (*made == FolderMade::TakenByFile) continue;
    // A folder left by an earlier run into the same destination is used again.
    Node node;
    node.path = path;
    node.length = system_length(path);
    nodes_.push_back(std::move(node));
    const std::size_t index = nodes_.size() - 1;
    nodes_[parent].claimed.insert(std::move(key));
    nodes_[parent].children.emplace(card_name, index);
    return index;
  }
  return Unexpected(std::string("too many folders with the same name"));
}

Result<fs::path> FolderClaims::folder_for(FileSource source, const std::vector<std::string>& folder) {
  auto at = root(source);
  if (!at) return Unexpected(at.error());
  std::size_t node = *at;
  for (const std::string& component : folder) {
    auto next = child(node, component);
    if (!next) return Unexpected(next.error());
    node = *next;
  }
  return nodes_[node].path;
}

}  // namespace relvane

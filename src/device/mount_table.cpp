/*
 * Turns the text of the mount table into entries and answers questions about them without touching
 * the system. Parsing goes line by line: a line is split at spaces, its device number is checked,
 * and only then are the escapes in its fields decoded. The order of the lines is kept, because the
 * search for the mount that holds a path uses it to choose between mounts at the same place.
 * Nothing is shared between calls.
 */
#include "device/mount_table.h"

#include <array>
#include <charconv>

namespace relvane {

namespace {

// The fields are views into line and live only as long as its text. Runs of spaces count as one
// separator, so no field is empty.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The kernel writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view text) {
  // The bounds check lets a backslash near the end of the text be tested without reading past it.
  auto octal = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // "\040" gives 4 * 8 = 32, a space. "\777" would be 511, which fits no byte, so its
      // characters are kept as they stand.
      if (value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The whole text must be a number that fits 32 bits; empty text, "8a" and "-1" fail. out may
// already be changed on failure, so callers drop it then.
bool parse_number(std::string_view text, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Whether `path` is `mount` or lies below it.
bool lies_under(std::string_view path, std::string_view mount) {
  // The root needs its own case: the test below would look for a slash right after "/" and refuse
  // "/media".
  if (mount == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mount.size()) != mount) return false;
  // The slash keeps "/media/card2" from counting as inside "/media/card".
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto f = split_fields(line);
    if (f.size() < 7) continue;
    // Six fixed fields come first and the number of optional ones varies, so the separator is
    // searched for from index 6.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // Also catches a line without a separator, where dash has reached the end.
    if (dash + 2 >= f.size()) continue;
    std::size_t colon = f[2].find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry e;
    if (!parse_number(f[2].substr(0, colon), e.major) || !parse_number(f[2].substr(colon + 1), e.minor)) continue;
    // Decoded only after splitting; a decoded space would otherwise cut a path in two.
    e.root = unescape(f[3]);
    e.mount_point = unescape(f[4]);
    e.fs_type = unescape(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& mounts, std::string_view path,
                                        std::uint32_t major, std::uint32_t minor) {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    if (m.major != major || m.minor != minor || !lies_under(path, m.mount_point)) continue;
    // Later lines are mounted later and hide earlier ones at the same place.
    if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

bool is_network_filesystem(std::string_view fs_type) {
  static constexpr std::array<std::string_view, 16> kNetwork = {
      "nfs",  "nfs4",      "cifs",           "smb3", "smbfs", "sshfs",       "fuse.sshfs",  "9p",
      "ceph", "glusterfs", "fuse.glusterfs", "afs",  "davfs", "fuse.davfs2", "fuse.rclone", "ncpfs"};
  // Whole names are compared, so each "fuse." form needs its own entry.
  for (auto n : kNetwork)
    if (fs_type == n) return true;
  return false;
}

std::string file_system_display_name(std::string_view fs_type) {
  if (fs_type == "vfat" || fs_type == "msdos" || fs_type == "fat") return "FAT32";
  if (fs_type == "exfat") return "exFAT";
  if (fs_type == "ntfs" || fs_type == "ntfs3") return "NTFS";
  return std::string(fs_type);
}

}  // namespace relvane

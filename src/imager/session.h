// The session file and the rescue folder. Every rescue lives in a folder of
// its own holding card.img, card.map and card.relvane.json; the session file
// names the card that was imaged and, once imaging has finished, records that
// it is complete with the image's SHA-256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "device/card_description.h"
#include "imager/rescue_map.h"
#include "platform/os_error.h"
#include "util/result.h"
#include "util/version.h"

namespace relvane {

inline constexpr const char* kProgramName = "Relvane";
inline constexpr const char* kProgramVersion = kVersion;

struct Session {
  std::string tool;
  std::string version;
  std::string created_utc;
  std::string card_vendor;
  std::string card_model;
  std::string card_serial;
  std::string card_bus;
  std::uint64_t card_size = 0;
  std::uint32_t sector_size = 0;
  bool completed = false;
  std::optional<std::string> sha256;
  std::uint64_t unreadable_bytes = 0;
  // Not stored: the folder that holds the session file (or the opened image).
  std::filesystem::path folder;
  // Not stored: for an image made elsewhere, the file that was opened.
  std::filesystem::path external_image;
  friend bool operator==(const Session&, const Session&) = default;
};

Session new_session(const CardDescription& card, const std::filesystem::path& folder);

// The image of the session: card.img in the folder, or the file that was
// opened for an image made elsewhere.
std::filesystem::path image_path(const Session& session);
std::filesystem::path map_path(const Session& session);
std::filesystem::path session_path(const Session& session);
bool is_external(const Session& session);
// The identity of the card the session was made from.
CardIdentity card_identity(const Session& session);

// The session file's text, as save_session writes it.
std::string session_file_text(const Session& session);
// Parses a session file's text; the error names the problem and where it lies.
Result<Session> parse_session_text(std::string_view text);

platform::OsStatus save_session(const Session& session);

struct Rescue {
  Session session;
  RescueMap map;
  // An image made elsewhere whose map beside it exists but cannot be read:
  // a sentence naming the map and why, for the scan's messages. The whole
  // image then counts as rescued.
  std::optional<std::string> map_problem;
};

// Makes "Relvane {label} {stamp}" in parent with its three files.
Result<Rescue> create_rescue(const std::filesystem::path& parent, const CardDescription& card);

// Opens a session file, a rescue folder's image, or an image made elsewhere.
Result<Rescue> open_existing(const std::filesystem::path& path);

}  // namespace relvane

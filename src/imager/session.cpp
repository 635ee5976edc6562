/*
 * Turns the session file's JSON into a Session and back, and builds or reopens the folder that
 * holds a rescue. Reading runs in two stages: SessionSax collects top-level keys with their
 * offsets while CountingIterator tracks how far the JSON reader has got, then FieldReader checks
 * types and ranges and names the line and column of a bad value. open_existing picks by extension
 * between a session file, whose image and map must agree with it in size, and a bare image, for
 * which a Session is made up in memory. create_rescue writes image, map and session file in that
 * order, so a session file appears last.
 */
#include "imager/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "imager/excerpt.h"
#include "platform/file.h"
#include "util/text.h"

namespace relvane {

namespace fs = std::filesystem;

namespace {

// These names are how a rescue is found again: the session file does not store them, so changing
// one cuts off folders made earlier.
constexpr const char* kImageName = "card.img";
constexpr const char* kMapName = "card.map";
constexpr const char* kSessionName = "card.relvane.json";
// Lies in the same folder as the session file it is to replace.
constexpr const char* kSessionTempName = "card.relvane.json.tmp";

// A session file is a few hundred bytes; anything near these limits is not one.
constexpr std::uint64_t kMaxSessionFileBytes = 4ULL << 20;
// SessionSax keeps a frame with a key set for every open bracket, so this bounds the memory that a
// run of brackets can take.
constexpr std::size_t kMaxNesting = 64;

// ---- Reading the session file -------------------------------------------

// Walks the text while the JSON reader consumes it, so that a problem the
// reader does not locate itself (a duplicate key, a wrong value) can still be
// given a line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The count lives outside the iterator because the reader works on its own copies; through the
  // pointer they all update the one number SessionSax looks at.
  CountingIterator(const char* at, const char* base, std::size_t* consumed)
      : at_(at), base_(base), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    // The count is the offset just past the last character taken, so the character itself lies at
    // count - 1.
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.at_ != b.at_; }

 private:
  const char* at_;
  const char* base_;
  std::size_t* consumed_;
};

std::string where(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

// The opening quote of the string whose closing quote is just before end.
std::size_t string_start(std::string_view text, std::size_t end) {
  // Two quotes need at least two characters.
  if (end < 2) return 0;
  // The decrement in the condition makes the first index tried end - 2, which steps over the
  // closing quote at end - 1.
  for (std::size_t i = end - 1; i-- > 0;) {
    if (text[i] != '"') continue;
    // A quote after an odd run of backslashes is escaped and belongs to the string; after an even
    // run, zero included, it is the opening quote.
    std::size_t backslashes = 0;
    while (i >= backslashes + 1 && text[i - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return i;
  }
  return 0;
}

// Stands for a nested object or array. The key is still recorded, so a reader of the field says it
// has the wrong type rather than that it is missing.
struct Structured {};
// Kept apart from double so that FieldReader::integer can answer "out of range" instead of "not a
// whole number".
struct OutOfRangeInteger {};
using Value = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, OutOfRangeInteger, std::string,
                           Structured>;

// A top-level value together with its place, so that a type or range error found after parsing can
// still point into the text.
struct Field {
  Value value;
  std::size_t offset = 0;  // where the key starts
};

// Collects the top-level keys and scalar values; refuses a key that occurs
// twice in any object.
class SessionSax {
 public:
  // consumed must be the counter that the iterators advance, and both it and the text must outlive
  // this object, since neither is copied.
  SessionSax(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  std::map<std::string, Field> fields;
  std::string error;
  bool root_is_object = false;

  // The scalar handlers let the reader go on whatever the type; whether a type suits its key is
  // decided later by FieldReader.
  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(std::int64_t v) { return value(v); }
  bool number_unsigned(std::uint64_t v) { return value(v); }
  // 18446744073709551616, one past the 64-bit maximum, has no point or exponent and becomes
  // OutOfRangeInteger, while 1e3 stays a double and is later refused as not a whole number.
  bool number_float(double v, const std::string& literal) {
    // The reader turns an integer too large for 64 bits into a float; it is
    // still an integer, only out of range.
    if (literal.find_first_of(".eE") == std::string::npos) return value(OutOfRangeInteger{});
    return value(v);
  }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(nlohmann::json::binary_t&) { return value(Structured{}); }

  bool start_object(std::size_t) {
    // The outermost object is the session itself and has no key to be stored under. A nested one
    // must be recorded before its frame is pushed, because value stores nothing once a second
    // frame is open.
    if (frames_.empty()) root_is_object = true;
    else value(Structured{});
    return open_frame(true);
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    // An array at the root is not recorded and leaves root_is_object false, which
    // parse_session_text then refuses.
    if (!frames_.empty()) value(Structured{});
    return open_frame(false);
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool key(std::string& name) {
    // The reader calls this right after taking the key's closing quote, so the count is just past
    // it and string_start can walk back to the opening one.
    const std::size_t offset = string_start(text_, consumed_);
    Frame& frame = frames_.back();
    // Names are compared within their own object, so the same key may occur in two different
    // objects. Without this check the later value would silently win in fields.
    if (!frame.keys.insert(name).second) {
      error = fmt::format("duplicate key \"{}\" at {}", name, where(text_, offset));
      return false;
    }
    current_key_ = name;
    current_offset_ = offset;
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::json::exception& e) {
    // A number too large even for a float: name it as the other value errors
    // do, with only the start of what may be a very long run of digits.
    if (e.id == kNumberOverflow) {
      const std::string what = excerpt(last_token);
      // At the top level the number belongs to the key taken last, so that key is named; deeper
      // down current_key_ may belong to something else.
      if (at_top_level())
        error = fmt::format("the value of \"{}\" at {} is too large: {}", current_key_,
                            where(text_, current_offset_), what);
      else
        error = fmt::format("a number at {} is too large: {}", where(text_, token_start(last_token)), what);
      return false;
    }
    // The reader says "[json.exception.parse_error.101] parse error at line
    // 2, column 1: syntax error while parsing ...; last read: '...'": a
    // library's words. Only where it stopped is kept.
    const std::string message = e.what();
    const std::size_t at = message.find(" at line ");
    const std::size_t colon = at == std::string::npos ? std::string::npos : message.find(':', at);
    // Blank text also makes the reader fail at some position, but saying that the file is empty
    // helps more, so this is tested first.
    if (text_.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      error = "the file holds no text";
    } else if (colon != std::string::npos) {
      error = fmt::format("its text is not JSON (the first fault is at {})", message.substr(at + 4, colon - at - 4));
    } else {
      error = "its text is not JSON";
    }
    return false;
  }

 private:
  // One open bracket. For an array the key set stays empty.
  struct Frame {
    bool is_object;
    std::set<std::string> keys;
  };

  // The JSON library's exception id for a number that does not fit a double.
  static constexpr int kNumberOverflow = 406;

  // Where a number the reader has just taken starts: it read one character
  // past the number to find its end, unless the text ended there.
  std::size_t token_start(const std::string& token) const {
    const std::size_t after = consumed_ < text_.size() ? consumed_ - 1 : consumed_;
    return after - std::min(after, token.size());
  }

  // True only directly inside the root object. Within a nested array or object there are two or
  // more frames, so inner values cannot overwrite a session field.
  bool at_top_level() const { return frames_.size() == 1 && frames_.back().is_object; }

  bool value(Value v) {
    // Nested keys change current_key_ too, but a top-level value always follows its own key, so
    // the pair is right again by the time it is stored.
    if (at_top_level()) fields[current_key_] = Field{std::move(v), current_offset_};
    return true;
  }

  // Each level costs memory; a session is one flat object.
  bool open_frame(bool is_object) {
    // The 64th open bracket is accepted and the 65th refused, before its frame is made.
    if (frames_.size() >= kMaxNesting) {
      // The reader has just taken the bracket.
      error = fmt::format("the text is nested more than {} levels deep at {}", kMaxNesting,
                          where(text_, consumed_ - 1));
      return false;
    }
    frames_.push_back(Frame{is_object, {}});
    return true;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  std::vector<Frame> frames_;
  std::string current_key_;
  std::size_t current_offset_ = 0;
};

// Typed access to what SessionSax collected. Each getter returns either the value or a finished
// sentence for the user that names the key.
class FieldReader {
 public:
  // Holds a view and a reference, so the text and the map must outlive the reader.
  FieldReader(std::string_view text, const std::map<std::string, Field>& fields) : text_(text), fields_(fields) {}

  Result<std::string> text(const char* key) const {
    auto field = find(key);
    if (!field) return Unexpected(field.error());
    if (auto* s = std::get_if<std::string>(&(*field)->value)) return *s;
    return Unexpected(wrong(key, **field, "a string"));
  }

  // Accepts 0 to max. A larger unsigned value, a negative one and one beyond 64 bits all fall
  // through to the range error; other types are "not a whole number". With a max of 4294967295,
  // 4294967296 is out of range, while 512.0 is a double and so of the wrong type.
  Result<std::uint64_t> integer(const char* key, std::uint64_t max) const {
    auto field = find(key);
    if (!field) return Unexpected(field.error());
    const Value& v = (*field)->value;
    if (auto* u = std::get_if<std::uint64_t>(&v)) {
      if (*u <= max) return *u;
    } else if (!std::holds_alternative<std::int64_t>(v) && !std::holds_alternative<OutOfRangeInteger>(v)) {
      return Unexpected(wrong(key, **field, "a whole number"));
    }
    return Unexpected(fmt::format("the value of \"{}\" at {} is out of range (0 to {})", key,
                                  where(text_, (*field)->offset), max));
  }

  Result<bool> boolean(const char* key) const {
    auto field = find(key);
    if (!field) return Unexpected(field.error());
    if (auto* b = std::get_if<bool>(&(*field)->value)) return *b;
    return Unexpected(wrong(key, **field, "true or false"));
  }

  // Unlike the other getters, treats a missing key the same as null: both give an empty optional,
  // not an error.
  Result<std::optional<std::string>> optional_text(const char* key) const {
    auto it = fields_.find(key);
    if (it == fields_.end() || std::holds_alternative<std::nullptr_t>(it->second.value))
      return std::optional<std::string>();
    if (auto* s = std::get_if<std::string>(&it->second.value)) return std::optional<std::string>(*s);
    return Unexpected(wrong(key, it->second, "a string or null"));
  }

 private:
  // The pointer leads into the caller's map and is valid as long as that map is left unchanged.
  Result<const Field*> find(const char* key) const {
    auto it = fields_.find(key);
    if (it == fields_.end()) return Unexpected(fmt::format("the key \"{}\" is missing", key));
    return &it->second;
  }
  std::string wrong(const char* key, const Field& field, const char* expected) const {
    return fmt::format("the value of \"{}\" at {} is not {}", key, where(text_, field.offset), expected);
  }

  std::string_view text_;
  const std::map<std::string, Field>& fields_;
};

// ---- Writing the session file --------------------------------------------

std::string json_string(const std::string& text) {
  // Invalid UTF-8 (a card's own strings) is written as U+FFFD, never refused.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Opening ----------------------------------------------------------------

bool has_json_extension(const fs::path& path) {
  // Folds ASCII letters by hand, so ".JSON" matches whatever the locale.
  std::string ext = platform::path_to_utf8(path.extension());
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext == ".json";
}

// A bare file name has no parent path. The current folder is then taken as an absolute path, which
// still holds if the process changes folder later; "." is the last resort.
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (!folder.empty()) return folder;
  std::error_code ec;
  folder = fs::current_path(ec);
  return ec ? fs::path(".") : folder;
}

// Succeeds only when session, image and map are all there and agree on the card's size.
Result<Rescue> open_session_file(const fs::path& path) {
  auto text = platform::read_regular_file(path, kMaxSessionFileBytes);
  if (!text) return Unexpected(fmt::format("Cannot read the session file: {}", text.error()));
  auto session = parse_session_text(*text);
  if (!session) return Unexpected(fmt::format("This is not a Relvane session file: {}", session.error()));
  // The folder is not in the file, and image_path and map_path below are built from it, so it must
  // be set first.
  session->folder = folder_of(path);

  auto image_length = platform::file_length(image_path(*session));
  if (!image_length) return Unexpected(std::string("The image file for this session is missing."));
  auto map = read_map_file(map_path(*session));
  if (!map) return Unexpected(map.error());
  if (*image_length != session->card_size || map->total_size() != session->card_size)
    return Unexpected(std::string("The image, map and session files do not belong together (sizes differ)."));
  return Rescue{std::move(*session), std::move(*map), std::nullopt};
}

// Makes a Session for an image without a session file, with the map beside it if that one fits.
Result<Rescue> open_image(const fs::path& path) {
  auto length = platform::file_length(path);
  if (!length) return Unexpected(fmt::format("Cannot open the image file: {}", length.error().text()));
  if (*length == 0) return Unexpected(std::string("The image file is empty."));

  fs::path beside = path;
  // Swaps the extension: photo.img looks for photo.map, and a rescue folder's card.img finds its
  // card.map.
  beside.replace_extension("map");
  // A map that cannot be used is no reason to refuse the image: without one,
  // the whole image counts as rescued. One that is there but unreadable is
  // said, since it may hide never-read areas.
  RescueMap chosen = RescueMap::from_entries({MapEntry{0, *length, BlockStatus::Rescued}});
  std::optional<std::string> map_problem;
  std::error_code ec;
  // The map stays in scope for the whole chain, so the second branch can tell a failed read from a
  // wrong size. A readable map of another size is left aside without a message, and a failed read
  // is reported only if the file exists.
  if (auto map = read_map_file(beside); map && map->total_size() == *length)
    chosen = std::move(*map);
  else if (!map && fs::exists(beside, ec))
    map_problem = fmt::format(
        "The map file {} beside the image could not be read ({}). The whole image is taken as rescued, so the "
        "conditions may be too good: files over areas that were never read can be marked Good.",
        to_valid_utf8(platform::path_to_utf8(beside.filename())), map.error());

  Session session;
  // The value is_external looks for; together with external_image it makes image_path return the
  // opened file.
  session.tool = "external";
  session.card_model = to_valid_utf8(platform::path_to_utf8(path.filename()));
  session.card_size = *length;
  session.sector_size = 512;
  // Unreadable areas do not prevent completion, but bytes never read or failed once do.
  session.completed = chosen.bytes_with(BlockStatus::NotRead) == 0 && chosen.bytes_with(BlockStatus::FailedOnce) == 0;
  // Counts everything not rescued, not just Unreadable. With 1000 bytes of which 900 are rescued,
  // 60 unreadable and 40 not read, this is 100 and completed is false.
  session.unreadable_bytes = *length - chosen.bytes_with(BlockStatus::Rescued);
  session.folder = folder_of(path);
  session.external_image = session.folder / path.filename();
  return Rescue{std::move(session), std::move(chosen), std::move(map_problem)};
}

}  // namespace

// Fills in the card and the program but touches no disk. The fields left out keep their defaults:
// not completed, no SHA-256 and no unreadable bytes.
Session new_session(const CardDescription& card, const fs::path& folder) {
  Session session;
  session.tool = kProgramName;
  session.version = kProgramVersion;
  session.created_utc = utc_timestamp_text(platform::precise_system_time());
  session.card_vendor = card.vendor;
  session.card_model = card.model;
  session.card_serial = card.serial;
  session.card_bus = card.bus;
  session.card_size = card.size;
  session.sector_size = card.sector_size;
  session.folder = folder;
  return session;
}

fs::path image_path(const Session& session) {
  // external_image is never stored, so a session read back from a file has it empty and falls
  // through to card.img even if its tool is "external".
  if (is_external(session) && !session.external_image.empty()) return session.external_image;
  return session.folder / kImageName;
}
// Takes no account of external_image: for an opened photo.img this still gives card.map, whereas
// open_image reads photo.map.
fs::path map_path(const Session& session) { return session.folder / kMapName; }
fs::path session_path(const Session& session) { return session.folder / kSessionName; }
bool is_external(const Session& session) { return session.tool == "external"; }
CardIdentity card_identity(const Session& session) {
  return CardIdentity{session.card_size, session.card_model, session.card_serial};
}

// Written by hand to keep the keys in a fixed order. The names must match those parse_session_text
// asks for; folder and external_image are left out on purpose, as they depend on where the files
// lie.
std::string session_file_text(const Session& s) {
  std::string out = "{\n";
  // The value must already be JSON text: strings go through json_string first, while numbers,
  // true, false and null are passed as they are.
  auto line = [&out](const char* key, const std::string& value, bool last = false) {
    fmt::format_to(std::back_inserter(out), "  \"{}\": {}{}\n", key, value, last ? "" : ",");
  };
  line("tool", json_string(s.tool));
  line("version", json_string(s.version));
  line("created_utc", json_string(s.created_utc));
  line("card_vendor", json_string(s.card_vendor));
  line("card_model", json_string(s.card_model));
  line("card_serial", json_string(s.card_serial));
  line("card_bus", json_string(s.card_bus));
  line("card_size", std::to_string(s.card_size));
  line("sector_size", std::to_string(s.sector_size));
  line("completed", s.completed ? "true" : "false");
  line("sha256", s.sha256 ? json_string(*s.sha256) : std::string("null"));
  // The last flag drops the comma, which the JSON reader would refuse before the closing brace.
  line("unreadable_bytes", std::to_string(s.unreadable_bytes), true);
  out += "}";
  return out;
}

Result<Session> parse_session_text(std::string_view text) {
  // Saved by an editor as "Unicode": a byte-order mark, or ASCII with every
  // other byte zero.
  const bool utf16 = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
                     (text.size() >= 2 && (text[0] == '\0') != (text[1] == '\0'));
  if (utf16) return Unexpected(std::string("the file is UTF-16 text; a session file must be UTF-8"));
  // Shared by the iterators, which write it, and by sax, which reads it during the parse.
  std::size_t consumed = 0;
  SessionSax sax(text, consumed);
  const CountingIterator begin(text.data(), text.data(), &consumed);
  const CountingIterator end(text.data() + text.size(), text.data(), &consumed);
  // The callbacks that return false (key, parse_error and open_frame) each set error first, so
  // there is a message here.
  if (!nlohmann::json::sax_parse(begin, end, &sax)) return Unexpected(sax.error);
  // Text such as 42 or [1] is valid JSON but has no fields to read.
  if (!sax.root_is_object) return Unexpected(std::string("the file does not hold a JSON object"));

  const FieldReader read(text, sax.fields);
  Session s;
  auto take_text = [&](const char* key, std::string& into) -> Result<void> {
    auto v = read.text(key);
    if (!v) return Unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  // Fields are checked in the order they are written, and the first bad one ends the parse with
  // its error.
  for (auto [key, into] : {std::pair{"tool", &s.tool}, std::pair{"version", &s.version},
                           std::pair{"created_utc", &s.created_utc}, std::pair{"card_vendor", &s.card_vendor},
                           std::pair{"card_model", &s.card_model}, std::pair{"card_serial", &s.card_serial},
                           std::pair{"card_bus", &s.card_bus}}) {
    if (auto r = take_text(key, *into); !r) return Unexpected(r.error());
  }
  auto card_size = read.integer("card_size", std::numeric_limits<std::uint64_t>::max());
  if (!card_size) return Unexpected(card_size.error());
  // The 32-bit limit here is what makes the narrowing cast below lossless.
  auto sector_size = read.integer("sector_size", std::numeric_limits<std::uint32_t>::max());
  if (!sector_size) return Unexpected(sector_size.error());
  auto completed = read.boolean("completed");
  if (!completed) return Unexpected(completed.error());
  auto sha256 = read.optional_text("sha256");
  if (!sha256) return Unexpected(sha256.error());
  auto unreadable = read.integer("unreadable_bytes", std::numeric_limits<std::uint64_t>::max());
  if (!unreadable) return Unexpected(unreadable.error());

  s.card_size = *card_size;
  s.sector_size = static_cast<std::uint32_t>(*sector_size);
  s.completed = *completed;
  s.sha256 = std::move(*sha256);
  s.unreadable_bytes = *unreadable;
  return s;
}

// Hands over the whole text with a temporary name in the same folder, so the session file is
// replaced and not edited in place.
platform::OsStatus save_session(const Session& session) {
  return platform::replace_file(session_path(session), session.folder / kSessionTempName, session_file_text(session));
}

// The folder name carries the card's label and a time stamp, so rescues of the same card at
// different times get different folders.
Result<Rescue> create_rescue(const fs::path& parent, const CardDescription& card) {
  const std::string stamp = compact_timestamp_text(platform::precise_system_time());
  const std::string name = "Relvane " + sanitise_name(card_label(card)) + " " + stamp;
  const fs::path folder = parent / platform::path_from_utf8(name);
  // The folder is set in the session before anything is made, because the three file paths are
  // derived from it.
  Session session = new_session(card, folder);
  RescueMap map = RescueMap::new_blank(card.size);

  auto failed = [](const platform::OsError& error) {
    return Unexpected(fmt::format("Could not create the image file: {}", error.text()));
  };
  if (auto made = platform::create_folders(folder); !made) return failed(made.error());
  auto image = platform::File::create_new(image_path(session));
  if (!image) return failed(image.error());
  // Gives the image its full length at once; open_session_file compares that length with card_size
  // and would refuse a shorter image.
  if (auto sized = image->set_length(card.size); !sized) return failed(sized.error());
  // The blank map starts at position 0, status '?' and pass 1.
  if (auto written = write_map_file(map, map_path(session), 0, '?', 1); !written) return failed(written.error());
  if (auto saved = save_session(session); !saved) return failed(saved.error());
  image->close();
  return Rescue{std::move(session), std::move(map), std::nullopt};
}

Result<Rescue> open_existing(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and the opening
  // below reports what is wrong with it.
  if (!fs::exists(fs::symlink_status(path, ec)))
    return Unexpected(fmt::format("There is no file at {}.", platform::path_to_utf8(path)));
  // The extension alone decides; the content is not looked at first.
  return has_json_extension(path) ? open_session_file(path) : open_image(path);
}

}  // namespace relvane

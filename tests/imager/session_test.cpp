/*
 * Tests the life of a rescue on disk: a session record is turned into JSON text and parsed back, a
 * new rescue folder gets its image, map and session files, and those files are opened again. The
 * same opening call also takes a bare image, for which a session is made up from the file and any
 * map beside it. Errors are compared as full sentences in most places, so a change of wording in
 * the code under test has to be repeated here. Tests that touch the disk work in temporary folders
 * of their own, and those expecting system error texts run on Linux only.
 */
#include "imager/session.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/test_support.h"
#include "util/text.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;
using S = BlockStatus;
using test::read_text;
using test::run_shell;
using test::shell_quote;
using test::TempDir;
using test::write_text;

Session sample_session() {
  Session s;
  s.tool = "Relvane";
  s.version = "0.1.2";
  s.created_utc = "2026-12-13T04:17:12Z";
  s.card_vendor = "SanDisk";
  // Holds quotes, a backslash and a two-byte UTF-8 letter. The writer must escape the first two
  // kinds and pass the letter's bytes through unchanged.
  s.card_model = "Ultra \"SD\" \\ caf\xc3\xa9";
  s.card_serial = "";
  s.card_bus = "USB";
  s.card_size = 15'931'539'456ULL;
  s.sector_size = 512;
  s.completed = true;
  s.sha256 = std::string(64, 'a');
  s.unreadable_bytes = 4096;
  return s;
}

// The slash in the model cannot stand in a folder name, so rescues of this card also show that the
// name is cleaned: SD/MMC becomes SD_MMC.
CardDescription sample_card(std::uint64_t size = 1'048'576) {
  CardDescription card;
  card.vendor = "Generic";
  card.model = "SD/MMC";
  card.serial = "0123";
  card.bus = "USB";
  card.size = size;
  card.sector_size = 512;
  return card;
}

// Sets a length without writing any content, which is enough where only the size counts. The
// assertions return from this helper alone, so the calling test goes on after a failure here.
void write_file_of_length(const fs::path& path, std::uint64_t length) {
  auto file = platform::File::create_new(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->set_length(length));
}

// Pins the key order, the two-space indent and the missing newline after the closing brace. The
// line and column numbers expected by the error tests follow from this layout.
TEST(SessionFile, ExactText) {
  EXPECT_EQ(session_file_text(sample_session()),
            "{\n"
            "  \"tool\": \"Relvane\",\n"
            "  \"version\": \"0.1.2\",\n"
            "  \"created_utc\": \"2026-12-13T04:17:12Z\",\n"
            "  \"card_vendor\": \"SanDisk\",\n"
            "  \"card_model\": \"Ultra \\\"SD\\\" \\\\ caf\xc3\xa9\",\n"
            "  \"card_serial\": \"\",\n"
            "  \"card_bus\": \"USB\",\n"
            "  \"card_size\": 15931539456,\n"
            "  \"sector_size\": 512,\n"
            "  \"completed\": true,\n"
            "  \"sha256\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
            "  \"unreadable_bytes\": 4096\n"
            "}");
  // A missing hash is written as null and its key stays in the text, so the file has the same
  // lines with or without one.
  Session absent = sample_session();
  absent.sha256.reset();
  absent.completed = false;
  const std::string text = session_file_text(absent);
  EXPECT_NE(text.find("  \"completed\": false,\n  \"sha256\": null,\n"), std::string::npos);
}

// The largest values of both integer widths must come back exactly. A reader that went through a
// double would round 18446744073709551615 and fail the comparison.
TEST(SessionFile, RoundTrip) {
  Session s = sample_session();
  s.card_size = std::numeric_limits<std::uint64_t>::max();
  s.unreadable_bytes = std::numeric_limits<std::uint64_t>::max();
  s.sector_size = std::numeric_limits<std::uint32_t>::max();
  // JSON does not allow raw control characters inside a string, so the tab, newline and 0x01 must
  // be escaped and restored. The last four bytes are one character outside the 16-bit range.
  s.card_serial = "tab\there\nnewline \x01 \xf0\x9f\x93\xb7";
  // The run with a hash has to come first, because the reset changes the shared session for good.
  for (bool with_sha : {true, false}) {
    if (!with_sha) s.sha256.reset();
    auto back = parse_session_text(session_file_text(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
}

// The reader must find keys by name, not by position. Unknown keys are skipped whatever they hold:
// 1.5 is accepted under "more", though the same number under card_size is an error.
TEST(SessionFile, AnyOrderSpacingAndUnknownKeys) {
  const std::string text =
      R"({"unreadable_bytes":0,"sha256":null,"completed":false,"sector_size":4096,"card_size":1024,)"
      "\r\n\t"
      R"("card_bus" : "SD" , "card_serial":"s", "card_model":"m","card_vendor":"v","created_utc":"t",)"
      R"("version":"9","tool":"anything","extra":{"nested":[1,2,{"a":null}]},"more":1.5})";
  auto s = parse_session_text(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->tool, "anything");
  EXPECT_EQ(s->card_bus, "SD");
  EXPECT_EQ(s->sector_size, 4096u);
  EXPECT_EQ(s->card_size, 1024u);
  EXPECT_FALSE(s->sha256);

  // sha256 may be left out altogether.
  auto without = parse_session_text(R"({"tool":"Relvane","version":"0.1.2","created_utc":"t","card_vendor":"",
    "card_model":"","card_serial":"","card_bus":"","card_size":0,"sector_size":0,"completed":true,
    "unreadable_bytes":0})");
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->sha256);
}

// Positions in the messages are those of the key, not of its value. With the sample text that
// means column 3, after the indent, and a line number equal to the key's place in the list plus
// one for the opening brace.
TEST(SessionFile, ErrorsNameTheProblemAndWhereItLies) {
  // One valid session text, one key a line, so a change below is easy to place.
  auto with = [](const std::string& key, const std::string& value) {
    // The key must be present in the sample text, since the search result is used unchecked.
    std::string text = session_file_text(sample_session());
    const auto at = text.find("\"" + key + "\": ");
    // The 4 covers the two quotes, the colon and the space. For card_size that skips 9 + 4 = 13
    // characters and lands on the first digit.
    const auto value_at = at + key.size() + 4;
    // A comma ends the old value, or the newline for unreadable_bytes, which is the last key and
    // has no comma after it.
    const auto end = text.find_first_of(",\n", value_at);
    return text.substr(0, value_at) + value + text.substr(end);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with("card_size", "\"12\""), "the value of \"card_size\" at line 9, column 3 is not a whole number"},
      {with("card_size", "1.5"), "the value of \"card_size\" at line 9, column 3 is not a whole number"},
      {with("card_size", "-1"), "the value of \"card_size\" at line 9, column 3 is out of range (0 to 18446744073709551615)"},
      {with("card_size", "18446744073709551616"),
       "the value of \"card_size\" at line 9, column 3 is out of range (0 to 18446744073709551615)"},
      {with("sector_size", "4294967296"),
       "the value of \"sector_size\" at line 10, column 3 is out of range (0 to 4294967295)"},
      {with("completed", "1"), "the value of \"completed\" at line 11, column 3 is not true or false"},
      {with("sha256", "5"), "the value of \"sha256\" at line 12, column 3 is not a string or null"},
      {with("tool", "null"), "the value of \"tool\" at line 2, column 3 is not a string"},
      {with("card_bus", "[\"USB\"]"), "the value of \"card_bus\" at line 8, column 3 is not a string"},
      {with("version", "\"0.1.2\",\n  \"card_size\": 1"), "duplicate key \"card_size\" at line 10, column 3"},
      {"[1, 2]", "the file does not hold a JSON object"},
      {"{\"extra\": {\"a\": 1, \"a\": 2}}", "duplicate key \"a\" at line 1, column 20"},
      {"{\"k\\\"ey\": 1, \"k\\\"ey\": 2}", "duplicate key \"k\"ey\" at line 1, column 14"},
      // Numbers too large even for a float: the key, where, and the start.
      {with("card_size", std::string(20'000, '9')), "the value of \"card_size\" at line 9, column 3 is too large: " +
                                                         std::string(40, '9') + "..."},
      {with("unreadable_bytes", "1e999999"),
       "the value of \"unreadable_bytes\" at line 13, column 3 is too large: 1e999999"},
      {"{\"extra\": [1, 2e99999]}", "a number at line 1, column 15 is too large: 2e99999"},
      // Saved as "Unicode" by an editor.
      {"\xFF\xFE{\0\n\0", "the file is UTF-16 text; a session file must be UTF-8"},
      {std::string("\0{\0\n", 4), "the file is UTF-16 text; a session file must be UTF-8"},
      // Nesting costs memory and a session has none.
      {std::string(1'000'000, '['), "the text is nested more than 64 levels deep at line 1, column 65"},
      {"{\"a\": " + std::string(100, '['), "the text is nested more than 64 levels deep at line 1, column 70"},
  };
  for (const auto& [text, message] : cases) {
    auto s = parse_session_text(text);
    // The input is cut to 200 characters because some cases run to a million. Stopping here also
    // keeps the next line from asking a successful result for its error.
    ASSERT_FALSE(s) << text.substr(0, 200);
    EXPECT_EQ(s.error(), message) << text.substr(0, 200);
  }

  std::string no_bus = session_file_text(sample_session());
  // Takes out the whole line with its comma and newline, so what is left is still valid JSON and
  // the missing key is the sole fault.
  no_bus.erase(no_bus.find("  \"card_bus\""), std::string("  \"card_bus\": \"USB\",\n").size());
  EXPECT_EQ(parse_session_text(no_bus).error(), "the key \"card_bus\" is missing");

  // Broken JSON: where it breaks, in the program's words, not the reader's.
  for (const std::string& broken : {std::string("{\n  \"tool\": \"Relvane\",\n}"), std::string("{\"tool\": \"a\xff\"}"),
                                   session_file_text(sample_session()) + " x", std::string("version: 2")}) {
    auto s = parse_session_text(broken);
    ASSERT_FALSE(s) << broken;
    EXPECT_TRUE(s.error().starts_with("its text is not JSON (the first fault is at line ")) << s.error();
    // The phrase "last read" stands for the JSON reader's own wording, which must not leak into
    // the message.
    EXPECT_EQ(s.error().find("last read"), std::string::npos) << s.error();
  }
  EXPECT_EQ(parse_session_text("{\n  \"tool\": \"Relvane\",\n}").error(),
            "its text is not JSON (the first fault is at line 3, column 1)");
  // Text made up of white space gets its own message instead of the one about broken JSON.
  EXPECT_EQ(parse_session_text(" \n").error(), "the file holds no text");
}

TEST(Session, NewSessionAndPaths) {
  // The folder is just a name here, as this test does not create it. The three paths are built
  // from the folder and fixed file names.
  const Session s = new_session(sample_card(), "/rescues/F");
  EXPECT_EQ(s.tool, "Relvane");
  EXPECT_EQ(s.version, kVersion);
  // The time comes from the clock, so its form is checked and not its value.
  EXPECT_TRUE(std::regex_match(s.created_utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << s.created_utc;
  EXPECT_EQ(s.card_vendor, "Generic");
  EXPECT_EQ(s.card_model, "SD/MMC");
  EXPECT_EQ(s.card_serial, "0123");
  EXPECT_EQ(s.card_bus, "USB");
  EXPECT_EQ(s.card_size, 1'048'576u);
  EXPECT_EQ(s.sector_size, 512u);
  EXPECT_FALSE(s.completed);
  EXPECT_FALSE(s.sha256);
  EXPECT_EQ(s.unreadable_bytes, 0u);
  EXPECT_FALSE(is_external(s));
  EXPECT_EQ(image_path(s), fs::path("/rescues/F/card.img"));
  EXPECT_EQ(map_path(s), fs::path("/rescues/F/card.map"));
  EXPECT_EQ(session_path(s), fs::path("/rescues/F/card.relvane.json"));
}

// Both parts are trimmed and joined with one space, and a blank part leaves no stray space behind.
// Spaces inside a part are kept, so "A  B" and "C" give "A  B C".
TEST(CardLabel, VendorAndModelOrAFallback) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"SanDisk", "Ultra", "SanDisk Ultra"}, {"", "Ultra", "Ultra"},     {"  SanDisk ", "", "SanDisk"},
      {"", "", "Removable card"},            {" \t", "  ", "Removable card"}, {"A  B", "C", "A  B C"},
  };
  for (const auto& [vendor, model, label] : cases) {
    CardDescription card;
    card.vendor = vendor;
    card.model = model;
    EXPECT_EQ(card_label(card), label);
  }
}

// The rescue folder that create_rescue makes at the given second.
fs::path folder_at(const fs::path& parent, const CardDescription& card, FileTime when) {
  // Has to build the name just as create_rescue does. If the two drift apart, block_next_rescues
  // prepares folders that are never picked and the tests relying on it fail.
  return parent / ("Relvane " + sanitise_name(card_label(card)) + " " + compact_timestamp_text(when));
}

// Prepares the folders that create_rescue may pick during the next seconds,
// each with something in the way of one of its files.
void block_next_rescues(const fs::path& parent, const CardDescription& card, const std::string& name,
                        bool as_folder) {
  const FileTime now = platform::precise_system_time();
  // One second is 10'000'000 FileTime units, so this covers the current second and the next two.
  // create_rescue reads the clock later than this helper and may already be past a second
  // boundary.
  for (FileTime k = 0; k < 3; ++k) {
    const fs::path folder = folder_at(parent, card, now + k * 10'000'000ULL);
    fs::create_directories(folder);
    // A folder stops a file of that name from being opened for writing, even where an existing
    // file would simply be replaced. An empty file is enough to stop a step that insists on
    // creating a new one.
    if (as_folder) fs::create_directory(folder / name);
    else write_text(folder / name, "");
  }
}

// Also shows that missing parent folders are made, and that the image has the card's full length
// from the start, before anything has been copied.
TEST(CreateRescue, MakesTheFolderWithItsThreeFiles) {
  TempDir parent;
  const CardDescription card = sample_card(3 * 1'048'576);
  const FileTime before = platform::precise_system_time();
  auto rescue = create_rescue(parent.path() / "new" / "parents", card);
  ASSERT_TRUE(rescue) << rescue.error();
  const Session& s = rescue->session;
  const std::string name = s.folder.filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(Relvane Generic SD_MMC \d{8}-\d{6})"))) << name;
  // The last 15 characters are the timestamp: eight digits, a hyphen and six digits. With a fixed
  // width and the largest unit first, comparing text is the same as comparing times.
  EXPECT_GE(name.substr(name.size() - 15), compact_timestamp_text(before));
  EXPECT_EQ(s.folder.parent_path(), parent.path() / "new" / "parents");

  EXPECT_EQ(*platform::file_length(image_path(s)), card.size);
  EXPECT_EQ(read_text(map_path(s)), map_file_text(RescueMap::new_blank(card.size), 0, '?', 1));
  EXPECT_EQ(read_text(session_path(s)), session_file_text(s));
  // The map and session files are first written under these temporary names, so none may be left
  // behind after a success.
  EXPECT_FALSE(fs::exists(s.folder / "card.map.tmp"));
  EXPECT_FALSE(fs::exists(s.folder / "card.relvane.json.tmp"));
  EXPECT_EQ(rescue->map, RescueMap::new_blank(card.size));
  Session expected = new_session(card, s.folder);
  // new_session reads the clock again and may land in a later second, so the time is copied before
  // the two are compared.
  expected.created_utc = s.created_utc;
  EXPECT_EQ(s, expected);

  // And it opens again as the same rescue.
  auto opened = open_existing(session_path(s));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->session, s);
  EXPECT_EQ(opened->map, rescue->map);
}

TEST(CreateRescue, BlankCardNamesAreReplaced) {
  TempDir parent;
  CardDescription card = sample_card();
  card.vendor = " ";
  card.model = "";
  auto rescue = create_rescue(parent.path(), card);
  ASSERT_TRUE(rescue) << rescue.error();
  const std::string name = rescue->session.folder.filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(Relvane Removable card \d{8}-\d{6})"))) << name;
}

// Whichever step fails, the caller sees the same opening words followed by the system's reason.
// Each block uses a fresh folder, so one obstacle cannot cause the next block's error.
TEST(CreateRescue, EachFailingStepGivesTheSameSentence) {
  RELVANE_LINUX_ONLY("its error texts");
  const std::string prefix = "Could not create the image file: ";
  {
    TempDir parent;
    write_text(parent / "file", "");
    // The parent is a regular file, so no folder can be made below it.
    auto r = create_rescue(parent / "file", sample_card());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), prefix + "Not a directory (os error 20)");
  }
  {
    // A second rescue of the same card in the same second.
    TempDir parent;
    block_next_rescues(parent.path(), sample_card(), "card.img", false);
    auto r = create_rescue(parent.path(), sample_card());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), prefix + "File exists (os error 17)");
  }
  {
    TempDir parent;
    // A size of 2^64 - 1 is beyond the largest signed 64-bit file length, so Linux rejects it when
    // the image is given its length.
    auto r = create_rescue(parent.path(), sample_card(std::numeric_limits<std::uint64_t>::max()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), prefix + "Invalid argument (os error 22)");
  }
  for (const char* in_the_way : {"card.map.tmp", "card.relvane.json.tmp"}) {
    TempDir parent;
    block_next_rescues(parent.path(), sample_card(), in_the_way, true);
    auto r = create_rescue(parent.path(), sample_card());
    ASSERT_FALSE(r) << in_the_way;
    EXPECT_EQ(r.error(), prefix + "Is a directory (os error 21)") << in_the_way;
  }
}

// Gives each test a real rescue of 65,536 bytes, or 0x10000 as the map texts write it. The fixture
// is built anew for each test, so a test may damage the files freely.
class OpenExisting : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = create_rescue(parent_.path(), sample_card(65'536));
    ASSERT_TRUE(made) << made.error();
    rescue_ = std::move(*made);
    folder_ = rescue_.session.folder;
  }
  TempDir parent_;
  Rescue rescue_;
  fs::path folder_;
};

// The copy has another name, yet it opens as the same rescue: the image and map are found by their
// fixed names in the folder, not by the name of the session file.
TEST_F(OpenExisting, SessionFileUnderAnyCaseOfItsExtension) {
  fs::copy_file(folder_ / "card.relvane.json", folder_ / "Copy.JSON");
  auto opened = open_existing(folder_ / "Copy.JSON");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->session, rescue_.session);
  EXPECT_FALSE(is_external(opened->session));
}

// The steps share one folder and build on each other. Each group puts back what it broke before
// the next, so that an error comes from the file under test and not from an earlier one.
TEST_F(OpenExisting, SessionFileErrors) {
  RELVANE_LINUX_ONLY("its error texts, /dev/zero and a named pipe");
  const fs::path session = folder_ / "card.relvane.json";
  EXPECT_EQ(open_existing(folder_ / "none.json").error(), "There is no file at " + (folder_ / "none.json").string() + ".");
  EXPECT_EQ(open_existing(folder_ / "none.img").error(), "There is no file at " + (folder_ / "none.img").string() + ".");
  // Named by a user or a script: devices, pipes and huge files are refused
  // before anything is read.
  fs::create_symlink("/dev/zero", folder_ / "zero.json");
  EXPECT_EQ(open_existing(folder_ / "zero.json").error(), "Cannot read the session file: it is not a regular file");
  // Opening a pipe for reading normally waits for a writer. None exists here, so a check made too
  // late would hang the test instead of failing it.
  ASSERT_TRUE(test::make_fifo(folder_ / "pipe.json"));
  EXPECT_EQ(open_existing(folder_ / "pipe.json").error(), "Cannot read the session file: it is not a regular file");
  write_file_of_length(folder_ / "big.json", 5 << 20);
  EXPECT_EQ(open_existing(folder_ / "big.json").error(), "Cannot read the session file: it is larger than 4.00 MB");

  // Kept so that the valid session can be restored before the map and image are damaged.
  const std::string good = read_text(session);
  write_text(session, "{\"tool\": \"Relvane\"}");
  EXPECT_EQ(open_existing(session).error(), "This is not a Relvane session file: the key \"version\" is missing");
  write_text(session, "not json");
  // The "n" could still begin null, so the first character that cannot fit is the "o" in column 2.
  EXPECT_EQ(open_existing(session).error(),
            "This is not a Relvane session file: its text is not JSON (the first fault is at line 1, column 2)");
  write_text(session, good);

  fs::remove(folder_ / "card.map");
  fs::create_symlink("/dev/zero", folder_ / "card.map");
  EXPECT_EQ(open_existing(session).error(),
            "cannot read map file " + (folder_ / "card.map").string() + ": it is not a regular file");
  // The link must go before the next write, which would otherwise follow it to the device instead
  // of making a map file.
  fs::remove(folder_ / "card.map");
  write_text(folder_ / "card.map", "0 ? 1\n0 0x10000 x\n");
  EXPECT_EQ(open_existing(session).error(), "bad status in map line: 0 0x10000 x");
  // This map is well formed but covers 0x8000 = 32,768 bytes, half of the card, so it fails the
  // size comparison and not the parser.
  write_text(folder_ / "card.map", "0 ? 1\n0 0x8000 +\n");
  EXPECT_EQ(open_existing(session).error(),
            "The image, map and session files do not belong together (sizes differ).");
  // A good map is put back and the rescue is opened once, which proves that the errors below are
  // due to the image alone.
  ASSERT_TRUE(write_map_file(rescue_.map, folder_ / "card.map", 0, '?', 1));
  ASSERT_TRUE(open_existing(session));

  // One byte short is enough: the image must have exactly the recorded size.
  fs::resize_file(folder_ / "card.img", 65'535);
  EXPECT_EQ(open_existing(session).error(),
            "The image, map and session files do not belong together (sizes differ).");
  fs::remove(folder_ / "card.img");
  EXPECT_EQ(open_existing(session).error(), "The image file for this session is missing.");
  // A folder under the image's name counts as a missing image.
  fs::create_directory(folder_ / "card.img");
  EXPECT_EQ(open_existing(session).error(), "The image file for this session is missing.");
}

// Opening the image goes past the session file next to it: the session is made up, with the file
// name as the model, while card.map is still used.
TEST_F(OpenExisting, RescueFoldersOwnImageIsExternalWithTheRealMap) {
  RescueMap map = rescue_.map;
  map.mark(0, 40'960, S::Rescued);
  map.mark(40'960, 512, S::Unreadable);
  ASSERT_TRUE(write_map_file(map, folder_ / "card.map", 0, '?', 1));
  auto opened = open_existing(folder_ / "card.img");
  ASSERT_TRUE(opened) << opened.error();
  const Session& s = opened->session;
  EXPECT_TRUE(is_external(s));
  EXPECT_EQ(opened->map, map);
  EXPECT_EQ(s.card_model, "card.img");
  EXPECT_EQ(s.card_size, 65'536u);
  EXPECT_FALSE(s.completed);
  // Whatever is not rescued counts, not just the 512 bytes marked unreadable: 65,536 - 40,960 =
  // 24,576, most of it never read.
  EXPECT_EQ(s.unreadable_bytes, 65'536u - 40'960u);
  EXPECT_EQ(s.folder, folder_);
  EXPECT_EQ(image_path(s), folder_ / "card.img");
}

TEST(OpenImage, MadeElsewhere) {
  RELVANE_LINUX_ONLY("its error texts");
  TempDir dir;
  EXPECT_EQ(open_existing(dir / "none.dd").error(), "There is no file at " + (dir / "none.dd").string() + ".");
  write_text(dir / "empty.img", "");
  EXPECT_EQ(open_existing(dir / "empty.img").error(), "The image file is empty.");

  // No map beside it: everything counts as rescued.
  write_file_of_length(dir / "disk.dd", 10'000);
  auto plain = open_existing(dir / "disk.dd");
  ASSERT_TRUE(plain) << plain.error();
  const Session& s = plain->session;
  EXPECT_EQ(s.tool, "external");
  EXPECT_EQ(s.version, "");
  EXPECT_EQ(s.created_utc, "");
  EXPECT_EQ(s.card_vendor, "");
  EXPECT_EQ(s.card_serial, "");
  EXPECT_EQ(s.card_bus, "");
  EXPECT_EQ(s.card_model, "disk.dd");
  EXPECT_EQ(s.card_size, 10'000u);
  EXPECT_EQ(s.sector_size, 512u);
  EXPECT_TRUE(s.completed);
  EXPECT_FALSE(s.sha256);
  EXPECT_EQ(s.unreadable_bytes, 0u);
  EXPECT_EQ(s.folder, dir.path());
  EXPECT_EQ(image_path(s), dir / "disk.dd");
  EXPECT_EQ(plain->map.entries(), (std::vector<MapEntry>{{0, 10'000, S::Rescued}}));

  // Non-UTF-8 names are shown with replacement characters.
  write_file_of_length(dir / "odd\xff.raw", 512);
  auto odd = open_existing(dir / "odd\xff.raw");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->session.card_model, "odd\xef\xbf\xbd.raw");
}

// A map beside an image made elsewhere: used when it reads and fits; passed
// over silently when it is absent or of another size; when it is there but
// cannot be read, the image still opens as fully rescued and the rescue
// carries a sentence naming the map and why, for the scan's messages.
TEST(OpenImage, MapBesideTheImage) {
  const std::string header = "# Mapfile\n0x0  ?  1\n";
  struct Case {
    const char* name;
    std::string map_text;  // empty: no map file; "/": a folder; "@": a FIFO
    std::vector<MapEntry> entries;
    const char* why;  // nullptr: no message
  };
  const std::vector<MapEntry> whole{{0, 10'000, S::Rescued}};
  const std::vector<MapEntry> damaged{{0, 9'000, S::Rescued}, {9'000, 1'000, S::Unreadable}};
  // A map that fails to parse is dropped as a whole. In CutOff the first 9,000 bytes read well,
  // but the expected entries are those of an image without a map. AnotherSize parses and covers
  // 9,999 of 10,000 bytes, so it is ignored without a message. The byte order mark and all three
  // kinds of line ending must be accepted.
  const std::vector<Case> cases = {
      {"None", "", whole, nullptr},
      {"Fits", header + "0 9000 +\n9000 1000 -\n", damaged, nullptr},
      {"NotepadBomAndCrLf", "\xEF\xBB\xBF# Mapfile\r\n0x0  ?  1\r\n0 9000 +\r\n9000 1000 -\r\n", damaged, nullptr},
      {"OldMacCr", "0x0  ?  1\r0 9000 +\r9000 1000 -\r", damaged, nullptr},
      {"AnotherSize", header + "0 9999 +\n", whole, nullptr},
      {"CutOff", header + "0 9000 +\n9000 10", whole, "bad map line: 9000 10"},
      {"OutOfOrder", header + "9000 1000 -\n0 9000 +\n", whole, "map file regions are not contiguous"},
      {"NotUtf8", header + "0 9000 +\n9000 1000 -\xff\n", whole, "the text is not valid UTF-8"},
      {"Folder", "/", whole, "it is not a regular file"},
      {"Fifo", "@", whole, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file_of_length(dir / "disk.dd", 10'000);
    if (c.map_text == "/") {
      fs::create_directory(dir / "disk.map");
    } else if (c.map_text == "@") {
      if (!test::make_fifo(dir / "disk.map")) continue;  // no FIFOs in Windows folders
    } else if (!c.map_text.empty()) {
      write_text(dir / "disk.map", c.map_text);
    }
    auto opened = open_existing(dir / "disk.dd");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->map.entries(), c.entries);
    if (c.why == nullptr) {
      // The streamed part is evaluated only when the check fails, so an empty optional is not
      // dereferenced.
      EXPECT_FALSE(opened->map_problem) << *opened->map_problem;
      continue;
    }
    ASSERT_TRUE(opened->map_problem);
    const std::string& problem = *opened->map_problem;
    EXPECT_TRUE(problem.starts_with("The map file disk.map beside the image could not be read (")) << problem;
    EXPECT_NE(problem.find(c.why), std::string::npos) << problem;
    EXPECT_NE(problem.find("conditions may be too good"), std::string::npos) << problem;
    // Without a usable map there is no record of damage, so the image counts as complete and the
    // message has to carry the warning.
    EXPECT_TRUE(opened->session.completed);
  }
}

TEST(OpenImage, WithAnInterruptedDdrescueMap) {
  RELVANE_REQUIRE_PROGRAM("ddrescue");
  TempDir dir;
  // In ddrescue's test mode this map says which parts of the source read well. The 0x8000 bytes
  // from 0x10000 act as bad, and the three regions add up to 0x20000 = 131,072, the size of the
  // source.
  write_text(dir / "bad.map", "0 + 1\n0 0x10000 +\n0x10000 0x8000 -\n0x18000 0x8000 +\n");
  // Limiting the run to 120,000 bytes leaves the last 11,072 untried, and -n skips the scraping of
  // failed areas. -x extends the image to the full size, without which it might not match the map.
  const auto result = run_shell("cd " + shell_quote(dir.path().string()) +
                                " && head -c 131072 /dev/urandom >src && ddrescue -q -H bad.map -n -s 120000 -x 131072 src disk.img disk.map");
  ASSERT_EQ(result.exit_status, 0) << result.errors;
  auto expected = read_map_file(dir / "disk.map");
  ASSERT_TRUE(expected) << expected.error();
  // These two checks make sure that ddrescue really left both unfinished states behind; without
  // them the comparison below could pass on a simpler map.
  ASSERT_GT(expected->bytes_with(S::FailedOnce), 0u);
  ASSERT_GT(expected->bytes_with(S::NotRead), 0u);
  ASSERT_EQ(*platform::file_length(dir / "disk.img"), 131'072u);

  auto opened = open_existing(dir / "disk.img");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->map, *expected);
  EXPECT_FALSE(opened->session.completed);
  EXPECT_EQ(opened->session.unreadable_bytes, 131'072u - expected->bytes_with(S::Rescued));
}

// Saving goes through a temporary file, so a failed save must leave the earlier session file
// whole.
TEST(SaveSession, ReplacesTheFileAndLeavesItWhenTheTemporaryFails) {
  TempDir dir;
  Session s = sample_session();
  s.folder = dir.path();
  ASSERT_TRUE(save_session(s));
  EXPECT_EQ(read_text(dir / "card.relvane.json"), session_file_text(s));
  // Differs from what is on disk, so a failed save that still touched the file would show.
  s.completed = false;
  fs::create_directory(dir / "card.relvane.json.tmp");
  EXPECT_FALSE(save_session(s));
  // Back to the state of the first save, which the file must still hold.
  s.completed = true;
  EXPECT_EQ(read_text(dir / "card.relvane.json"), session_file_text(s));
}

}  // namespace
}  // namespace relvane

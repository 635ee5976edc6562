// The Card page drawn headlessly: the image-folder problem list as shown
// under "Start imaging", the card list's rows and notes, and a whole start
// from picking a card to the Image step.
#include <gtest/gtest.h>

#include "app/pages.h"
#include "app_harness.h"
#include "device/platform_texts.h"
#include "support/test_support.h"
#include "util/text.h"

namespace relvane::app {
namespace {

using test::FakeComputer;
using test::Gui;
using test::test_card;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1'048'576;
// One byte below 4 GiB, the largest file FAT32 can hold. The FAT32 rows use this size, which
// passes, and one byte more, which does not.
constexpr std::uint64_t k4G = 4'294'967'295ULL;
const char* const kAdmin = "Administrator rights are needed to read a card sector by sector.";
const char* const kPick = "Pick a card.";
const char* const kFolder = "Choose a folder for the image, on a different drive from the card.";
const char* const kOnCard = "That folder is on the card itself. Choose a folder on a different drive.";
const char* const kUnknown =
    "Relvane cannot tell which drive that folder is on, so it will not use it. Choose a folder on a local drive.";
const char* const kNoSpaceInfo = "Relvane cannot check the free space in that folder.";
const char* const kFat32 =
    "That drive is formatted FAT32, which cannot hold a file this large. Choose an NTFS or exFAT drive.";
const char* const kConfirm = "Confirm that you have stopped using the card.";

// One row of the table. The defaults describe a page with nothing wrong, so a row names only what
// it changes. Designated initializers must follow the order of these fields.
struct ProblemCase {
  const char* name;
  bool admin = true;
  bool card = true;
  std::uint64_t card_size = 64 * MiB;
  bool folder = true;
  // Any disk other than the card's will do here. The "folder on the card" row uses 3 instead, the
  // number the test card carries.
  DiskOfPath disk = DiskOfPath::on_disk(9);
  // 1 TiB free, far more than the default card needs, so the space check stays quiet unless a row
  // lowers it.
  std::optional<DriveSpace> space = DriveSpace{"ext4", 1ULL << 40};
  platform::FolderAccess access = platform::FolderAccess::Writable;
  bool confirmed = true;
  // Compared as a whole vector, so the order of the messages counts as well as their text.
  std::vector<std::string> expected;
};

// The rows also pin which problems hide others. Without a card, neither the folder nor the
// confirmation is mentioned; without a folder, the drive checks and the confirmation stay silent.
// Missing rights are listed beside whatever else is wrong.
std::vector<ProblemCase> problem_cases() {
  // The space needed for the default 64 MiB card: 67,108,864 + 16,777,216 = 83,886,080 bytes. That
  // much free passes and 83,886,079 is refused. A row that changes card_size cannot use this
  // figure.
  const std::uint64_t exact = 64 * MiB + 16 * MiB;
  return {
      {.name = "ready", .expected = {}},
      {.name = "nothing chosen, no rights", .admin = false, .card = false, .folder = false, .confirmed = false,
       .expected = {kAdmin, kPick}},
      {.name = "no folder: drive checks do not run", .folder = false, .disk = DiskOfPath::unknown(),
       .space = std::nullopt, .confirmed = false, .expected = {kFolder}},
      {.name = "folder on the card", .disk = DiskOfPath::on_disk(3), .expected = {kOnCard}},
      {.name = "network folder adds nothing", .disk = DiskOfPath::network_path(), .expected = {}},
      {.name = "unknown drive, no space answer", .disk = DiskOfPath::unknown(), .space = std::nullopt,
       .expected = {kUnknown, kNoSpaceInfo}},
      // Said before "Start imaging", not after it.
      {.name = "read-only folder", .access = platform::FolderAccess::ReadOnly,
       .expected = {"Relvane cannot save into that folder: it is read-only. Choose a folder you can save into."}},
      {.name = "a typed folder that is not there", .access = platform::FolderAccess::Missing,
       .expected = {"There is no folder at /somewhere."}},
      // A folder in memory is on no drive, so it cannot be the card.
      {.name = "tmpfs", .disk = DiskOfPath::unknown(), .space = DriveSpace{"tmpfs", 1ULL << 40}, .expected = {}},
      {.name = "tmpfs too small", .disk = DiskOfPath::unknown(), .space = DriveSpace{"tmpfs", MiB},
       .expected = {"Not enough free space there: the image needs " + size_text(exact) + ", the drive has " +
                    size_text(MiB) + " free."}},
      {.name = "free space exactly card + 16 MiB", .space = DriveSpace{"ext4", exact}, .expected = {}},
      {.name = "one byte short", .space = DriveSpace{"ext4", exact - 1},
       .expected = {"Not enough free space there: the image needs " + size_text(exact) + ", the drive has " +
                    size_text(exact - 1) + " free."}},
      {.name = "FAT32 and a card over 4 GiB", .card_size = k4G + 1, .space = DriveSpace{"fat32", 1ULL << 40},
       .expected = {kFat32}},
      {.name = "FAT32 and a card of exactly 4 GiB - 1", .card_size = k4G, .space = DriveSpace{"FAT32", 1ULL << 40},
       .expected = {}},
      {.name = "not confirmed, no rights", .admin = false, .confirmed = false, .expected = {kAdmin, kConfirm}},
  };
}

// Picking a card that is not write-protected shows a note under the list;
// its place is kept, so the controls below stay where they were.
TEST(CardPage, PickingACardKeepsTheControlsBelowInPlace) {
  FakeComputer computer;
  computer.cards.cards = {test_card("A", 64 * MiB, WriteProtect::Writable), test_card("B")};
  computer.cards.cards[1].disk_number = 4;
  Gui gui;
  AppState state = gui.start(computer);
  gui.frame(state);
  // Measured while no card is chosen, so the first pick below is compared with a page that has no
  // note.
  const float before = gui.find("Choose folder", "button")->min.y;
  // Goes from no card to A, on to B and back to A, so the button is measured on the first pick and
  // on switching both ways. It ends on A because the note expected after the loop belongs to A.
  for (const char* serial : {"A", "B", "A"}) {
    const CardDescription& card = computer.cards.cards[serial[0] == 'A' ? 0 : 1];
    state.chosen_card = card;
    gui.frame(state);
    EXPECT_NEAR(gui.find("Choose folder", "button")->min.y, before, 0.5f) << serial;
  }
  EXPECT_TRUE(gui.shows(
      "This card is not write-protected. Relvane will not write to it, but the system and other programs can. If the "
      "card or adapter has a lock switch, remove it, slide the switch to LOCK, and insert it again."));
}

// Runs each row through a fresh computer, window and state. The labels drawn and the list the page
// logic returns are held against the same expectation, so the two cannot drift apart, and the
// button must be enabled exactly when that list is empty.
TEST(CardPage, ShowsEachProblemExactlyWhenItsCauseHolds) {
  for (const ProblemCase& c : problem_cases()) {
    SCOPED_TRACE(c.name);
    FakeComputer computer;
    computer.admin = c.admin;
    computer.disk = c.disk;
    computer.space = c.space;
    CardDescription card = test_card("S", c.card_size);
    // The card is listed in every case; a row with card = false only leaves it unpicked.
    computer.cards.cards = {card};
    Gui gui;
    AppState state = gui.start(computer);
    if (c.card) state.chosen_card = card;
    if (c.folder) state.image_folder = fs::path("/somewhere");
    state.stopped_using_confirmed = c.confirmed;
    computer.access = c.access;
    // Everything the row sets has to be in place before this, since the labels read next come from
    // the frames drawn here.
    gui.settle(state);
    EXPECT_EQ(gui.labels("problem"), c.expected);
    EXPECT_EQ(image_folder_problem_list(state), c.expected);
    const WidgetRecord* start = gui.find("Start imaging");
    // Guards the dereference below. A failure here leaves the whole test, so the remaining rows do
    // not run.
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->enabled, c.expected.empty());
    // A disabled button does nothing when clicked.
    if (!c.expected.empty()) {
      gui.click(state, "Start imaging");
      EXPECT_EQ(state.step, Step::Card);
      EXPECT_FALSE(state.imaging_worker);
    }
  }
}

// Walks the page as a user would. The problem list holds one entry at a time, first the card, then
// the folder, then the confirmation, and each action removes its own entry and uncovers the next
// until the list is empty.
TEST(CardPage, PickingACardAFolderAndTickingTheBoxStartsImaging) {
  relvane::test::TempDir dir;
  relvane::test::write_bytes(dir / "card.bin", relvane::test::random_bytes(2 * MiB, 3));
  FakeComputer computer;
  // The description is made from card.bin and dereferenced at once, so the file has to be written
  // first.
  CardDescription card = *simulated_card_description(dir / "card.bin");
  // The card to pick comes second, so a click that merely took the first row would fail the
  // comparison below.
  computer.cards.cards = {test_card("other"), card};
  computer.opener = simulated_card_opener(dir / "card.bin", {});
  computer.folder_answer = dir / "out";
  fs::create_directory(dir / "out");
  Gui gui;
  AppState state = gui.start(computer);
  gui.frame(state);
  EXPECT_EQ(gui.labels("problem"), std::vector<std::string>{kPick});

  gui.click(state, card_label(card), "card-row");
  ASSERT_TRUE(state.chosen_card);
  EXPECT_EQ(*state.chosen_card, card);
  EXPECT_TRUE(gui.find(card_label(card), "card-row")->checked);
  EXPECT_EQ(gui.labels("problem"), std::vector<std::string>{kFolder});

  gui.click(state, "Choose folder");
  // Comparing the whole list also proves that one click opened the picker just once.
  EXPECT_EQ(computer.picker_titles, std::vector<std::string>{"Folder for the card image"});
  EXPECT_EQ(state.image_folder, dir / "out");
  EXPECT_TRUE(gui.shows((dir / "out").string(), "folder"));
  EXPECT_EQ(gui.labels("problem"), std::vector<std::string>{kConfirm});

  gui.click(state, "2", "chip");
  EXPECT_EQ(state.extra_attempts, 2u);
  // The wording comes from the platform's texts, so the test finds the box whichever platform it
  // is built for.
  gui.click(state, std::string(platform_texts().stopped_using_confirmation), "checkbox");
  EXPECT_TRUE(state.stopped_using_confirmed);
  EXPECT_TRUE(gui.labels("problem").empty());

  gui.click(state, "Start imaging");
  EXPECT_EQ(state.step, Step::Image);
  ASSERT_TRUE(state.session);
  EXPECT_TRUE(fs::is_regular_file(state.image_file));
  // The image does not go straight into the chosen folder but into a subfolder of it, hence two
  // steps up to reach "out".
  EXPECT_EQ(state.image_file.parent_path().parent_path(), dir / "out");
  // Either will do: reading 2 MiB can be over before this line runs, and then there may be an
  // outcome in place of a worker.
  ASSERT_TRUE(state.imaging_worker || state.imaging_outcome);
  // Imaging may still be under way, so the exit path runs while the fake computer and the
  // temporary folder still exist.
  on_exit(state);
}

// The page's checks ask the fake computer, which finds nothing wrong with the path, so the button
// works. Creating the image uses the real file system, and /proc refuses new folders even to root.
// The failure therefore comes only after the click.
TEST(CardPage, CreatingTheRescueFailsIntoTheAttentionWindow) {
  FakeComputer computer;
  computer.cards.cards = {test_card("S")};
  Gui gui;
  AppState state = gui.start(computer);
  state.chosen_card = computer.cards.cards[0];
  state.image_folder = fs::path("/proc/no-such-folder");
  state.stopped_using_confirmed = true;
  gui.settle(state);
  gui.click(state, "Start imaging");
  EXPECT_EQ(state.step, Step::Card);
  ASSERT_TRUE(state.attention);
  // Only the start is compared, because the rest depends on the reason for the failure.
  EXPECT_TRUE(state.attention->starts_with("Could not create the image file: ")) << *state.attention;
  EXPECT_FALSE(state.imaging_worker);
}

TEST(CardPage, EmptyListsAndWriteProtectNotes) {
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  gui.frame(state);
  EXPECT_TRUE(gui.shows("No removable card found.", "note-warning"));
  EXPECT_TRUE(gui.shows(std::string(platform_texts().no_card_hint)));

  // Changes only what the computer would report; the page learns of it through the refresh that
  // follows.
  computer.cards.readers_without_card = 1;
  gui.click(state, "Refresh");
  gui.settle(state);
  // One listing at the start and one for the click; drawing frames must not add more.
  EXPECT_EQ(computer.list_calls, 2);
  EXPECT_TRUE(gui.shows("A card reader is connected, but it reports no usable card.", "note-error"));
  EXPECT_FALSE(gui.shows("No removable card found.", "note-warning"));

  const std::string warning =
      "This card is not write-protected. Relvane will not write to it, but the system and other programs can. If the "
      "card or adapter has a lock switch, remove it, slide the switch to LOCK, and insert it again.";
  struct Case {
    WriteProtect state;
    std::vector<std::string> badges;
    bool warned;
  };
  // An unknown state gets neither a badge nor the warning; only a card known to be writable is
  // warned about.
  for (const Case& c : {Case{WriteProtect::WriteProtected, {"Locked"}, false},
                        Case{WriteProtect::Writable, {"Not locked"}, true}, Case{WriteProtect::Unknown, {}, false}}) {
    CardDescription card = test_card("W", 64 * MiB, c.state);
    // Put straight into the page's list, so no refresh is needed. The choice is replaced as well,
    // because the warning is about the chosen card.
    state.card_list.cards = {card};
    state.chosen_card = card;
    gui.frame(state);
    EXPECT_EQ(gui.labels("badge"), c.badges);
    EXPECT_EQ(gui.shows(warning), c.warned);
    // Sizes count in units of 1,048,576 bytes though they are labelled MB: 67,108,864 bytes read
    // as 64.0, not 67.1.
    EXPECT_EQ(gui.labels("card-details"),
              std::vector<std::string>{"/media/user/CARD   64.0 MB   USB   \"CARD\""});
  }
}

TEST(CardPage, OpenAnExistingImageGoesThroughTheFileChooser) {
  relvane::test::TempDir dir;
  relvane::test::write_bytes(dir / "made-elsewhere.img", relvane::test::random_bytes(MiB, 4));
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  gui.frame(state);
  // No answer has been set yet, so the chooser comes back empty and the page must stay as it was.
  gui.click(state, "Open an existing image");
  EXPECT_EQ(state.step, Step::Card) << "cancelled";
  computer.file_answer = dir / "made-elsewhere.img";
  gui.click(state, "Open an existing image");
  EXPECT_EQ(computer.picker_titles.back(), "Open a card image or Relvane session");
  // An image that already exists skips the Image step and goes straight to scanning.
  EXPECT_EQ(state.step, Step::Scan);
  EXPECT_EQ(state.image_file, dir / "made-elsewhere.img");
}

TEST(CardPage, TheDemonstrationCardNeedsNoAdministratorRights) {
  FakeComputer computer;
  computer.admin = false;
  CardDescription demo = test_card("DEMO");
  computer.cards.cards = {test_card("real"), demo};
  Gui gui;
  AppState state = gui.start(computer);
  // The exemption depends on the chosen card being this one, not on anything the computer reports.
  state.demo_card = demo;
  state.image_folder = fs::path("/somewhere");
  state.stopped_using_confirmed = true;
  state.chosen_card = demo;
  gui.settle(state);
  EXPECT_TRUE(image_folder_problem_list(state).empty());
  // Only the choice changes, so the missing rights that now appear are due to the card alone.
  state.chosen_card = computer.cards.cards[0];
  EXPECT_EQ(image_folder_problem_list(state), std::vector<std::string>{kAdmin});
}

}  // namespace
}  // namespace relvane::app

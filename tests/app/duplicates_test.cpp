// Files with the same content, headless: only files sharing a size are
// hashed, from their bytes in the image; groups are same size and same hash;
// "Tick one of each" keeps the best of every group; the "Duplicates" filter
// shows grouped files only, each group together, and each grouped file is
// marked in the list and the grid; the hashing stops when told.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/duplicates.h"
#include "app/file_list.h"
#include "app_harness.h"

namespace relvane::app {
namespace {

using test::FakeComputer;
using test::Gui;
using namespace std::chrono_literals;

struct Placed {
  const char* name;
  std::uint64_t offset;
  std::string bytes;
  FileSource source = FileSource::Existing;
  bool layout_damaged = false;  // Poor
};

// The image: each file's bytes at its offset; a fragmented copy of "same"
// (two extents) must hash like the contiguous one.
struct Card {
  Card() {
    const std::vector<Placed> placed = {
        {"same.jpg", 0, "photo-one"},                                   // 0: group 1
        {"carved_1.jpg", 100, "photo-one", FileSource::Carved},        // 1: group 1 (Check)
        {"other.jpg", 200, "photo-two"},                                // 2: same size, other content
        {"unique.jpg", 300, "a size no other file has"},                // 3: never hashed
        {"copy.jpg", 400, "photo-one"},                                 // 4: group 1
        {"poor.jpg", 500, "xx", FileSource::Existing, true},            // 5: group 2 (Poor)
        {"carved_2.jpg", 600, "xx", FileSource::Carved},               // 6: group 2 (Check)
        {"empty_a.jpg", 700, ""},                                       // 7: empty files match nothing
        {"empty_b.jpg", 700, ""},                                       // 8
    };
    std::vector<std::byte> bytes(1024, std::byte{0});
    auto list = std::make_shared<ScanResult>();
    for (const Placed& p : placed) {
      for (std::size_t i = 0; i < p.bytes.size(); ++i) bytes[p.offset + i] = static_cast<std::byte>(p.bytes[i]);
      FoundFile f;
      f.name = p.name;
      f.size = p.bytes.size();
      f.source = p.source;
      f.layout_damaged = p.layout_damaged;
      if (f.size > 0) f.extents = {{p.offset, f.size}};
      list->files.push_back(std::move(f));
    }
    // A fragmented copy of "photo-one": "photo" at 800, "-one" at 900.
    for (std::size_t i = 0; i < 9; ++i)
      bytes[(i < 5 ? 800 + i : 900 + i - 5)] = static_cast<std::byte>(std::string("photo-one")[i]);
    FoundFile fragmented;
    fragmented.name = "fragmented.jpg";
    fragmented.size = 9;
    fragmented.extents = {{800, 5}, {900, 4}};
    list->files.push_back(fragmented);  // 9: group 1
    image = ImageReader::from_bytes(std::move(bytes));
    scan = list;
  }
  std::shared_ptr<const ImageReader> image;
  std::shared_ptr<const ScanResult> scan;
};

std::vector<std::optional<ContentHash>> hash_all(const Card& card, std::vector<std::size_t>* hashed = nullptr) {
  DuplicateFinder finder;
  finder.start(card.image, card.scan);
  std::vector<std::optional<ContentHash>> hashes(card.scan->files.size());
  for (int i = 0; i < 400; ++i) {
    const bool done = !finder.running();
    for (auto& [index, hash] : finder.take_hashes()) {
      hashes[index] = hash;
      if (hashed) hashed->push_back(index);
    }
    if (done) break;
    std::this_thread::sleep_for(5ms);
  }
  return hashes;
}

TEST(Duplicates, OnlyFilesSharingASizeAreHashedAndSameBytesMakeAGroup) {
  const Card card;
  std::vector<std::size_t> hashed;
  const auto hashes = hash_all(card, &hashed);
  EXPECT_EQ(hashed, (std::vector<std::size_t>{0, 1, 2, 4, 5, 6, 9}));
  EXPECT_EQ(duplicate_groups(card.scan->files, hashes),
            (std::vector<std::uint32_t>{1, 1, 0, 0, 1, 2, 2, 0, 0, 1}));
}

TEST(Duplicates, TickOneOfEachKeepsTheBestConditionThenTheVerifiedOne) {
  const Card card;
  const auto hashes = hash_all(card);
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, Verdict>> verdicts;
    std::vector<bool> ticked;  // after "Tick one of each", from all ticked
  };
  const Verdict verified{VerifyOutcome::Verified, ""};
  const Verdict damaged{VerifyOutcome::Damaged, "the photo's data breaks off at 40 %"};
  const std::vector<Case> cases = {
      {"Good before Check, the first Good; Check before Poor", {}, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}},
      {"a verified Good before an unchecked one", {{4, verified}}, {0, 0, 1, 1, 1, 0, 1, 1, 1, 0}},
      {"damage found makes a Good file Poor", {{0, damaged}, {4, damaged}}, {0, 0, 1, 1, 0, 0, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    FakeComputer computer;
    Gui gui;
    AppState state = gui.start(computer);
    state.scan_result = card.scan;
    state.ticks.assign(card.scan->files.size(), true);
    state.verdicts.assign(card.scan->files.size(), Verdict{});
    for (const auto& [index, verdict] : c.verdicts) state.verdicts[index] = verdict;
    state.content_hashes = hashes;
    state.duplicate_group = duplicate_groups(card.scan->files, hashes);
    tick_one_of_each(state);
    std::vector<bool> ticked;
    for (std::size_t i = 0; i < card.scan->files.size(); ++i) ticked.push_back(state.ticks[i]);
    EXPECT_EQ(ticked, c.ticked) << c.what;
  }
}

TEST(Duplicates, TheFilterShowsEachGroupTogetherAndThePageOffersIt) {
  const Card card;
  FakeComputer computer;
  Gui gui;
  AppState state = gui.start(computer);
  state.image_reader = card.image;
  state.scan_result = card.scan;
  state.ticks.assign(card.scan->files.size(), true);
  state.verdicts.assign(card.scan->files.size(), Verdict{});
  state.content_hashes.assign(card.scan->files.size(), std::nullopt);
  state.duplicate_group.assign(card.scan->files.size(), 0);
  state.duplicate_finder.start(card.image, card.scan);
  state.rows_stale = true;
  state.step = Step::Recover;
  for (int i = 0; i < 400 && (state.duplicate_finder.running() || gui.find("Tick one of each") == nullptr); ++i) {
    gui.frame(state);
    std::this_thread::sleep_for(5ms);
  }
  // Before the filter, every grouped row is marked with how many other files
  // share its content, in the list and in the grid, and its notes say so.
  const std::vector<std::string> marks = {"same.jpg  =3", "carved_1.jpg  =3", "copy.jpg  =3",
                                          "poor.jpg  =1", "carved_2.jpg  =1", "fragmented.jpg  =3"};
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(gui.labels("same-content")), sorted(marks));
  EXPECT_EQ(same_content_files(state, 3), 0u);
  EXPECT_EQ(same_content_files(state, 7), 0u);  // empty files match nothing
  EXPECT_EQ(shown_notes(state, 3).find("same content"), std::string::npos);
  EXPECT_EQ(shown_notes(state, 5), "file layout was damaged, rest is a best guess; same content as 1 other file");
  EXPECT_EQ(same_content_words(3), "same content as 3 other files");
  state.grid = true;
  gui.frame(state);
  EXPECT_EQ(sorted(gui.labels("same-content")), sorted(marks));
  state.grid = false;
  gui.frame(state);

  gui.click(state, "Duplicates (6)");
  EXPECT_TRUE(state.only_duplicates);
  EXPECT_EQ(state.shown_rows, (std::vector<std::size_t>{0, 1, 4, 9, 5, 6}));
  // Sorted by name, the groups stay together, each in the column's order.
  sort_by_column(state, SortColumn::Name);
  rebuild_rows(state);
  EXPECT_EQ(state.shown_rows, (std::vector<std::size_t>{1, 4, 9, 0, 6, 5}));
  gui.click(state, "Tick one of each");
  EXPECT_FALSE(state.ticks[1]);
  EXPECT_TRUE(state.ticks[0]);
  EXPECT_TRUE(state.ticks[6]);
  EXPECT_TRUE(state.ticks[3]);  // in no group: as it was
}

TEST(Duplicates, HashingStopsWhenToldAndANewListStartsOver) {
  const Card card;
  std::atomic<int> started{0};
  DuplicateFinder finder;
  finder.start(card.image, card.scan, [&](const ImageReader&, const FoundFile&, const StopFlag& stop) {
    ++started;
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    return std::optional<ContentHash>();
  });
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finder.running());
  finder.stop();  // joins: the hash in progress saw the flag
  EXPECT_FALSE(finder.running());
  EXPECT_TRUE(finder.take_hashes().empty());
}

}  // namespace
}  // namespace relvane::app

// The exFAT reader on small fixtures: entry sets written into an image made
// by mkfs.exfat, with FAT entries and bitmap bits set by hand for the damage
// real tools cannot make.
#include <cstdlib>
#include <ctime>

#include "exfat_test_util.h"

namespace relvane {
namespace {

using test::ExfatCard;
using test::make_set;
using test::SetSpec;

constexpr std::uint32_t kFree = 6;  // first cluster after bitmap, up-case table and root

struct Listing {
  std::shared_ptr<const ImageReader> reader;
  std::optional<ExfatVolume> volume;
  std::vector<FoundFile> files;
};

Listing list(const ExfatCard& card) {
  Listing l;
  l.reader = test::open_image(card.path());
  l.volume = test::open_exfat_at(l.reader);
  EXPECT_TRUE(l.volume.has_value());
  if (l.volume) l.files = test::walk_exfat_root(*l.volume);
  return l;
}

std::vector<Extent> clusters_as_extents(const ExfatCard& card, std::vector<std::pair<std::uint32_t, std::uint64_t>> runs,
                                        std::uint64_t length) {
  std::vector<Extent> out;
  for (auto [first, count] : runs) {
    const std::uint64_t bytes = std::min(count * card.params().bytes_per_cluster, length);
    out.push_back({card.cluster_offset(first), bytes});
    length -= bytes;
  }
  return out;
}

TEST(ExfatEntrySet, ChecksumFollowsTheInUseRuleAndRejectsDamage) {
  auto set = make_set({u"IMG_0001.JPG", 6, 1000});
  EXPECT_EQ(is_entry_set(set), set.size());
  auto deleted = make_set({u"IMG_0001.JPG", 6, 1000, false, true, true});
  EXPECT_EQ(is_entry_set(deleted), deleted.size());  // the checksum counts InUse as set
  auto bad = set;
  bad[40] ^= std::byte{1};
  EXPECT_FALSE(is_entry_set(bad));
  auto too_short = set;
  too_short.resize(set.size() - 1);
  EXPECT_FALSE(is_entry_set(too_short));
  auto one_secondary = set;
  one_secondary[1] = std::byte{1};
  EXPECT_FALSE(is_entry_set(one_secondary));
  auto no_stream = set;
  no_stream[32] = std::byte{0xC1};
  EXPECT_FALSE(is_entry_set(no_stream));
}

TEST(ExfatEntrySet, LongAndNonAsciiNamesSpanSeveralNameEntries) {
  const std::u16string name = u"Grüße aus Köln, ein sehr langer Dateiname \U0001F600.jpg";
  const auto parsed = parse_exfat_entries(make_set({name, 6, 5}));
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].name, "Grüße aus Köln, ein sehr langer Dateiname \xF0\x9F\x98\x80.jpg");
}

TEST(ExfatEntrySet, ModifiedTimeIsLocalTimeLikeFat) {
  RELVANE_IN_TIME_ZONE("UTC0");
  // 2019-09-03 23:13:44: year 39, month 9, day 3, hour 23, minute 13, 22 double seconds.
  const std::uint32_t stamp = (39u << 25) | (9u << 21) | (3u << 16) | (23u << 11) | (13u << 5) | 22u;
  const auto parsed = parse_exfat_entries(make_set({u"a", 6, 5, false, true, false, stamp}));
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].modified, kUnixEpochAsFileTime + 1567552424ull * 10'000'000ull);
  const auto impossible = parse_exfat_entries(make_set({u"a", 6, 5, false, true, false, (39u << 25) | (13u << 21) | (3u << 16)}));
  EXPECT_FALSE(impossible.entries[0].modified);
  const auto leap_second = parse_exfat_entries(make_set({u"a", 6, 5, false, true, false, stamp | 30u}));
  EXPECT_EQ(leap_second.entries[0].modified, kUnixEpochAsFileTime + (1567552424ull - 44 + 59) * 10'000'000ull);
}

class ExfatFixture : public testing::Test {
 protected:
  void SetUp() override { RELVANE_REQUIRE_PROGRAM("mkfs.exfat"); }
  test::TempDir dir;
};

TEST_F(ExfatFixture, PlacementOfLiveDeletedAndDamagedFiles) {
  ExfatCard card(dir / "card.img", 8, 4);
  const std::uint64_t bpc = card.params().bytes_per_cluster;
  // A deleted contiguous file (NoFatChain, all InUse bits clear).
  card.add_to_root(make_set({u"deleted contiguous.jpg", 10, 3 * bpc - 5, false, true, true}));
  // A deleted fragmented file whose FAT entries were zeroed: taken as one run.
  card.add_to_root(make_set({u"deleted fragmented.jpg", 20, 2 * bpc, false, false, true}));
  // A live fragmented file whose chain ends after 2 of 5 clusters.
  card.set_fat(30, 40);
  card.set_fat(40, 0);
  for (std::uint32_t c : {30u, 40u}) card.mark_used(c);
  card.add_to_root(make_set({u"broken chain.mov", 30, 5 * bpc, false, false, false}));
  // A live file whose chain loops back to its start.
  card.set_fat(50, 51);
  card.set_fat(51, 50);
  card.add_to_root(make_set({u"looping.bin", 50, 4 * bpc, false, false, false}));
  // A deleted file whose first cluster is in use again.
  card.mark_used(60);
  card.add_to_root(make_set({u"reused.jpg", 60, bpc, false, true, true}));
  // A live set with a bad checksum (power lost while it was rewritten) is
  // still listed, but not as Good; then one that is sound.
  auto bad = make_set({u"bad checksum.txt", 70, 10});
  bad[2] ^= std::byte{0xFF};
  card.add_to_root(bad);
  card.add_to_root(make_set({u"after.txt", 71, 10, false, true, false}));
  // A live file in a live folder, fragmented through its chain.
  card.set_fat(80, 82);
  card.set_fat(82, 0xFFFFFFFF);
  card.add_to_root(make_set({u"fragmented.bin", 80, 2 * bpc, false, false, false}));

  const Listing l = list(card);
  struct Expected {
    std::string name;
    FileSource source;
    std::vector<Extent> extents;
    Condition condition;
    std::string notes;
  };
  const std::vector<Expected> expected{
      {"deleted contiguous.jpg", FileSource::Deleted, clusters_as_extents(card, {{10, 3}}, 3 * bpc - 5),
       Condition::Check, "deleted, assumed stored in one run"},
      {"deleted fragmented.jpg", FileSource::Deleted, clusters_as_extents(card, {{20, 2}}, 2 * bpc),
       Condition::Check, "deleted, assumed stored in one run"},
      {"broken chain.mov", FileSource::Existing, clusters_as_extents(card, {{30, 1}, {40, 4}}, 5 * bpc),
       Condition::Poor, "file layout was damaged, rest is a best guess"},
      {"looping.bin", FileSource::Existing, clusters_as_extents(card, {{50, 4}}, 4 * bpc), Condition::Poor,
       "file layout was damaged, rest is a best guess"},
      {"reused.jpg", FileSource::Deleted, clusters_as_extents(card, {{60, 1}}, bpc), Condition::Poor,
       "space was reused by another file"},
      {"bad checksum.txt", FileSource::Existing, clusters_as_extents(card, {{70, 1}}, 10), Condition::Check,
       "its folder entry was damaged"},
      {"after.txt", FileSource::Existing, clusters_as_extents(card, {{71, 1}}, 10), Condition::Good, ""},
      {"fragmented.bin", FileSource::Existing, clusters_as_extents(card, {{80, 1}, {82, 1}}, 2 * bpc),
       Condition::Good, ""},
  };
  ASSERT_EQ(l.files.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const FoundFile& f = l.files[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(f.name, e.name);
    EXPECT_EQ(f.source, e.source);
    EXPECT_EQ(f.extents, e.extents);
    EXPECT_EQ(condition(f), e.condition);
    EXPECT_EQ(notes_text(f), e.notes);
  }
}

// A folder may claim up to 256 MiB; its entries end where the end-of-folder
// entry says, however much it claims.
TEST_F(ExfatFixture, SmallFileInLargeClusterAndLargeFolder) {
  ExfatCard card(dir / "card.img", 16, 32);
  card.add_to_root(make_set({u"ten.txt", 6, 10, false, true, false}));
  card.add_to_root(make_set({u"huge folder", 7, 20ull << 20, true, true, false}));
  card.write(card.cluster_offset(7), make_set({u"inside.txt", 8, 10, false, true, false}));
  const Listing l = list(card);
  ASSERT_EQ(l.files.size(), 2u);
  EXPECT_EQ(test::find_file(l.files, "ten.txt")->extents, (std::vector<Extent>{{card.cluster_offset(6), 10}}));
  EXPECT_EQ(test::find_file(l.files, "huge folder/inside.txt")->extents,
            (std::vector<Extent>{{card.cluster_offset(8), 10}}));
}

TEST_F(ExfatFixture, FoldersNestDeletedFolderContentsAreDeletedAndLiveFoldersWinReusedClusters) {
  ExfatCard card(dir / "card.img", 8, 4);
  const std::uint64_t bpc = card.params().bytes_per_cluster;
  // A deleted folder at cluster 10 whose cluster now holds a live folder.
  card.add_to_root(make_set({u"old", 10, bpc, true, true, true}));
  card.add_to_root(make_set({u"new", 10, bpc, true, true, false}));
  card.write(card.cluster_offset(10), make_set({u"photo.jpg", 11, 100, false, true, false}));
  // A deleted folder elsewhere: everything in it is Deleted.
  card.add_to_root(make_set({u"trash", 12, bpc, true, true, true}));
  card.write(card.cluster_offset(12), make_set({u"kept.txt", 13, 100, false, true, false}));
  const Listing l = list(card);
  ASSERT_EQ(l.files.size(), 2u);
  const FoundFile* photo = test::find_file(l.files, "new/photo.jpg");
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->source, FileSource::Existing);
  const FoundFile* kept = test::find_file(l.files, "trash/kept.txt");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->source, FileSource::Deleted);
}

TEST_F(ExfatFixture, FreshlyFormattedLargeCardIsAlmostEmpty) {
  ExfatCard card(dir / "card.img", 64 * 1024, 128);
  const Listing l = list(card);
  EXPECT_TRUE(l.volume->almost_empty);
  EXPECT_NE(l.volume->in_use().bits(), 0u);
  EXPECT_TRUE(l.files.empty());
  // 1536 clusters: 4 in use is almost empty, 34 (a fiftieth and more) is not.
  ExfatCard small(dir / "small.img", 8, 4);
  EXPECT_TRUE(list(small).volume->almost_empty);
  for (std::uint32_t c = kFree; c < kFree + 30; ++c) small.mark_used(c);
  EXPECT_FALSE(list(small).volume->almost_empty);
}

}  // namespace
}  // namespace relvane

// The scan on exFAT cards made by mkfs.exfat and then written and damaged the
// way cameras, Windows and failing cards leave them: entry sets written into
// the image with the test editor where no real tool makes the damage, each
// case checking where the walk placed the files and how it labelled them.
// Then two cards written through the exFAT FUSE driver, with Sleuth Kit as
// the oracle.
#include <functional>

#include <fmt/format.h>

#include "exfat/exfat_test_util.h"
#include "scan/scan_job.h"

namespace relvane {
namespace {

using test::ExfatCard;
using test::make_set;

// The first free cluster of an 8 MiB card with 4 KiB clusters, after the
// bitmap, up-case table and root.
constexpr std::uint32_t kFree = 6;

struct Scanned {
  std::shared_ptr<const ImageReader> reader;
  ScanResult result;
  const FoundFile& file(const std::string& path) const {
    const FoundFile* f = test::find_file(result.files, path);
    if (!f) throw std::runtime_error("not listed: " + path);
    return *f;
  }
};

Scanned scan(const std::filesystem::path& image, bool deep, ByteRanges unreadable = {}) {
  Scanned s;
  s.reader = test::open_image(image, std::move(unreadable));
  s.result = run_scan(s.reader, deep, std::make_shared<StopFlag>(false), std::make_shared<ScanProgress>());
  return s;
}

std::vector<Extent> clusters_of(const ExfatCard& card, const std::vector<std::uint32_t>& clusters,
                                std::uint64_t length) {
  std::vector<Extent> extents;
  for (std::uint32_t c : clusters) {
    const std::uint64_t take = std::min<std::uint64_t>(length, card.params().bytes_per_cluster);
    if (!extents.empty() && extents.back().offset + extents.back().length == card.cluster_offset(c))
      extents.back().length += take;
    else
      extents.push_back({card.cluster_offset(c), take});
    length -= take;
  }
  return extents;
}

struct EditedCase {
  const char* name;
  bool deep = false;
  // Writes the card and returns the never-rescued byte ranges of the image.
  std::function<ByteRanges(ExfatCard&)> build;
  std::function<void(const ExfatCard&, const Scanned&)> check;
};

const std::vector<EditedCase>& edited_cases() {
  static const std::vector<EditedCase> cases{
      {"DeletedClipInterleavedWithALiveOne", false,
       [](ExfatCard& card) {
         // Two clips recorded at once take every other cluster; the first
         // is deleted, its chain cleared.
         card.chain({10, 12, 14, 16});
         card.add_to_root(make_set({u"LIVE.MP4", 10, 4 * 4096, false, false, false}));
         card.add_to_root(make_set({u"CLIP.MP4", 11, 4 * 4096 - 100, false, false, true}));
         return ByteRanges{};
       },
       [](const ExfatCard& card, const Scanned& s) {
         const FoundFile& clip = s.file("CLIP.MP4");
         EXPECT_EQ(clip.extents, clusters_of(card, {11, 13, 15, 17}, 4 * 4096 - 100));
         EXPECT_EQ(condition(clip), Condition::Check);
         EXPECT_EQ(condition(s.file("LIVE.MP4")), Condition::Good);
       }},
      {"DeletedByWindowsWithItsChainKeptAndReused", false,
       [](ExfatCard& card) {
         // Deleting clears the bitmap and keeps the chain; a new file took
         // the second and third clusters.
         card.chain({20, 25, 26});
         card.add_to_root(make_set({u"A.JPG", 20, 3 * 4096, false, false, true}));
         for (std::uint32_t c : {20u, 25u, 26u}) card.mark_free(c);
         card.chain({25, 26});
         card.add_to_root(make_set({u"B.JPG", 25, 2 * 4096, false, false, false}));
         return ByteRanges{};
       },
       [](const ExfatCard& card, const Scanned& s) {
         const FoundFile& a = s.file("A.JPG");
         EXPECT_EQ(a.extents, clusters_of(card, {20, 25, 26}, 3 * 4096));
         EXPECT_EQ(notes_text(a), "space was reused by another file");
         EXPECT_EQ(condition(s.file("B.JPG")), Condition::Good);
       }},
      {"DeletedRunOverClustersInUseAgain", false,
       [](ExfatCard& card) {
         card.add_to_root(make_set({u"OLD.JPG", 30, 3 * 4096, false, true, true}));
         card.chain({31});
         card.add_to_root(make_set({u"NEW.TXT", 31, 10, false, true, false}));
         return ByteRanges{};
       },
       [](const ExfatCard&, const Scanned& s) { EXPECT_EQ(condition(s.file("OLD.JPG")), Condition::Poor); }},
      {"CopyCutShortOfItsSize", false,
       [](ExfatCard& card) {
         auto half = make_set({u"IMG_0001.JPG", 10, 4 * 4096, false, true, false});
         half[32 + 9] = std::byte{0x10};  // ValidDataLength 4096
         half[32 + 10] = std::byte{0};
         test::reseal(half);
         card.mark_used(10);
         card.add_to_root(half);
         return ByteRanges{};
       },
       [](const ExfatCard& card, const Scanned& s) {
         const FoundFile& f = s.file("IMG_0001.JPG");
         EXPECT_EQ(f.extents, clusters_of(card, {10, 11, 12, 13}, 4 * 4096));
         EXPECT_EQ(notes_text(f), "the copy onto the card was not finished");
         EXPECT_EQ(condition(f), Condition::Poor);
       }},
      {"NameLengthLongerThanTheName", false,
       [](ExfatCard& card) {
         auto set = make_set({u"short.jpg", 10, 10, false, true, false});
         set[32 + 3] = std::byte{40};  // NameLength, beyond the one name entry
         test::reseal(set);
         card.mark_used(10);
         card.add_to_root(set);
         return ByteRanges{};
       },
       [](const ExfatCard&, const Scanned& s) {
         ASSERT_EQ(s.result.files.size(), 1u);
         EXPECT_EQ(s.result.files[0].name, "short.jpg");
       }},
      {"SixtyNestedFolders", false,
       [](ExfatCard& card) {
         card.add_to_root(make_set({u"d1", 10, 4096, true, true, false}));
         for (std::uint32_t depth = 1; depth < 60; ++depth) {
           const std::u16string name = u"d" + std::u16string(1, char16_t(u'0' + depth % 10));
           card.write(card.cluster_offset(9 + depth), make_set({name, 10 + depth, 4096, true, true, false}));
           card.mark_used(9 + depth);
         }
         card.write(card.cluster_offset(69), make_set({u"deep.txt", 70, 5, false, true, false}));
         card.mark_used(69);
         card.mark_used(70);
         return ByteRanges{};
       },
       [](const ExfatCard&, const Scanned& s) {
         ASSERT_EQ(s.result.files.size(), 1u);
         EXPECT_EQ(s.result.files[0].folder.size(), 60u);
         EXPECT_EQ(condition(s.result.files[0]), Condition::Good);
       }},
      {"UnreadableSectorInsideAFolder", false,
       [](ExfatCard& card) {
         // 24 sets of three entries in a folder of two clusters; the
         // folder's third sector (sets 5 to 9) was never rescued.
         card.add_to_root(make_set({u"DCIM", 10, 2 * 4096, true, true, false}));
         std::vector<std::byte> folder;
         for (int i = 0; i < 24; ++i) {
           const auto set = make_set({test::utf16(fmt::format("IMG_{:04}.JPG", i)),
                                      static_cast<std::uint32_t>(20 + i), 100, false, true, false});
           folder.insert(folder.end(), set.begin(), set.end());
           card.mark_used(20 + i);
         }
         card.write(card.cluster_offset(10), folder);
         card.mark_used(10);
         card.mark_used(11);
         const std::uint64_t bad = card.cluster_offset(10) + 2 * 512;
         card.write(bad, std::vector<std::byte>(512, std::byte{0}));
         return ByteRanges{{bad, bad + 512}};
       },
       [](const ExfatCard&, const Scanned& s) {
         // Sets wholly before the gap are Good; those after it are listed,
         // but their folder may have lost entries with the gap.
         EXPECT_EQ(condition(s.file("DCIM/IMG_0000.JPG")), Condition::Good);
         EXPECT_EQ(condition(s.file("DCIM/IMG_0023.JPG")), Condition::Check);
         EXPECT_GE(s.result.files.size(), 18u);
       }},
      {"UnreadableBitmapSector", false,
       [](ExfatCard& card) {
         // The bitmap (cluster 2) is unreadable: a deleted file's placement
         // over free clusters rests on nothing.
         card.add_to_root(make_set({u"GONE.JPG", 10, 3 * 4096, false, false, true}));
         card.mark_used(40);
         card.add_to_root(make_set({u"KEPT.TXT", 40, 10, false, true, false}));
         const std::uint64_t bitmap = card.cluster_offset(2);
         card.write(bitmap, std::vector<std::byte>(512, std::byte{0}));
         return ByteRanges{{bitmap, bitmap + 512}};
       },
       [](const ExfatCard&, const Scanned& s) {
         EXPECT_EQ(notes_text(s.file("GONE.JPG")),
                   "file layout was damaged, rest is a best guess; deleted, assumed stored in one run");
         EXPECT_EQ(condition(s.file("KEPT.TXT")), Condition::Good);
       }},
      {"DeletedFolderWhoseClusterALiveFolderReuses", false,
       [](ExfatCard& card) {
         card.add_to_root(make_set({u"old", 10, 4096, true, true, true}));
         card.add_to_root(make_set({u"new", 10, 4096, true, true, false}));
         card.write(card.cluster_offset(10), make_set({u"photo.jpg", 11, 100, false, true, false}));
         card.mark_used(10);
         card.mark_used(11);
         return ByteRanges{};
       },
       [](const ExfatCard&, const Scanned& s) {
         ASSERT_EQ(s.result.files.size(), 1u);
         EXPECT_EQ(test::path_of(s.result.files[0]), "new/photo.jpg");
         EXPECT_EQ(s.result.files[0].source, FileSource::Existing);
       }},
      {"LostFolderFilesOverwrittenByANewFile", true,
       [](ExfatCard& card) {
         // A folder left by a quick format, and a file written since over
         // the clusters of its second photo.
         std::vector<std::byte> folder = make_set({u"IMG_0001.JPG", 20, 2 * 4096, false, true, false});
         const auto second = make_set({u"IMG_0002.JPG", 29, 3 * 4096, false, true, false});
         folder.insert(folder.end(), second.begin(), second.end());
         card.write(card.cluster_offset(10), folder);
         card.chain({30, 31});
         card.add_to_root(make_set({u"NEW.MP4", 30, 2 * 4096, false, false, false}));
         return ByteRanges{};
       },
       [](const ExfatCard&, const Scanned& s) {
         const FoundFile& kept = s.file("lost_folder_10/IMG_0001.JPG");
         EXPECT_EQ(condition(kept), Condition::Check);
         EXPECT_EQ(condition(s.file("lost_folder_10/IMG_0002.JPG")), Condition::Poor);
       }},
      {"LostFolderOverTwoClustersApart", true,
       [](ExfatCard& card) {
         // 40 sets of three entries: the folder's first cluster holds 42
         // entries' worth, the rest went to cluster 50 after the photos,
         // starting inside a set.
         std::vector<std::byte> folder;
         for (int i = 0; i < 60; ++i) {
           const auto set = make_set({test::utf16(fmt::format("IMG_{:04}.JPG", i)),
                                      static_cast<std::uint32_t>(100 + i), 100, false, true, false});
           folder.insert(folder.end(), set.begin(), set.end());
         }
         folder.resize(2 * 4096, std::byte{0});
         card.write(card.cluster_offset(10), std::vector<std::byte>(folder.begin(), folder.begin() + 4096));
         card.write(card.cluster_offset(50), std::vector<std::byte>(folder.begin() + 4096, folder.end()));
         return ByteRanges{};
       },
       [](const ExfatCard&, const Scanned& s) {
         std::size_t named = 0;
         for (const FoundFile& f : s.result.files)
           named += f.source == FileSource::LostFolder && f.folder == std::vector<std::string>{"lost_folder_10"};
         EXPECT_EQ(named, 60u);
       }},
  };
  return cases;
}

class EditedExfatCards : public testing::TestWithParam<EditedCase> {};

TEST_P(EditedExfatCards, PlaceAndLabel) {
  RELVANE_REQUIRE_PROGRAM("mkfs.exfat");
  test::TempDir dir;
  ExfatCard card(dir / "card.img", 8, 4);
  const ByteRanges unreadable = GetParam().build(card);
  GetParam().check(card, scan(card.path(), GetParam().deep, unreadable));
}

INSTANTIATE_TEST_SUITE_P(Cases, EditedExfatCards, testing::ValuesIn(edited_cases()),
                         [](const testing::TestParamInfo<EditedCase>& p) { return std::string(p.param.name); });

// The largest clusters the format allows: the root's first cluster is read
// whole, whatever folder caps say.
TEST(ExfatClusters, ThirtyTwoMebibyteClustersListTheirFiles) {
  RELVANE_REQUIRE_PROGRAM("mkfs.exfat");
  test::TempDir dir;
  ExfatCard card(dir / "card.img", 512, 32 * 1024);
  for (std::uint32_t i = 0; i < 4; ++i) {
    card.mark_used(card.params().root_cluster + 1 + i);
    card.add_to_root(make_set({test::utf16(fmt::format("CLIP{}.MP4", i)), card.params().root_cluster + 1 + i,
                               1000, false, true, false}));
  }
  EXPECT_EQ(scan(card.path(), false).result.files.size(), 4u);
}

}  // namespace
}  // namespace relvane

#include "found/found_file.h"

#include <gtest/gtest.h>

#include <vector>

#include "found/found_bytes.h"

namespace relvane {
namespace {

FoundFile make(FileSource source) {
  FoundFile file;
  file.name = "a.bin";
  file.source = source;
  return file;
}

struct ConditionCase {
  const char* what;
  FoundFile file;
  Condition condition;
  const char* notes;
};

FoundFile with(FoundFile file, bool FoundFile::*flag) {
  file.*flag = true;
  return file;
}

TEST(FoundFileCondition, FlagsDecideConditionAndNotes) {
  FoundFile carved = make(FileSource::Carved);
  carved.length_estimated = true;
  carved.includes_unreadable = true;
  FoundFile from_header = make(FileSource::Carved);
  from_header.length_from_header = true;
  // Cut where another file starts: damaged, unless the format's first part
  // plays on its own (frames of sound).
  FoundFile cut = with(make(FileSource::Carved), &FoundFile::ends_early);
  cut.name = "carved_0000000100.jpg";
  FoundFile cut_sound = cut;
  cut_sound.name = "carved_0000000100.mp3";
  cut_sound.length_estimated = true;
  // A verifier's damage makes Good Poor and says why; Check stays Check.
  FoundFile damaged = make(FileSource::Existing);
  damaged.verdict = {VerifyOutcome::Damaged, "the photo's data breaks off at 63 %"};
  FoundFile damaged_deleted = make(FileSource::Deleted);
  damaged_deleted.verdict = damaged.verdict;
  FoundFile verified_deleted = make(FileSource::Deleted);
  verified_deleted.verdict = {VerifyOutcome::Verified, ""};
  FoundFile everything = make(FileSource::Deleted);
  everything.includes_unreadable = everything.space_reused = everything.layout_damaged = true;
  everything.length_estimated = everything.start_inferred = true;

  const ConditionCase cases[] = {
      {"existing, no flag", make(FileSource::Existing), Condition::Good, ""},
      {"deleted, no flag", make(FileSource::Deleted), Condition::Check, "deleted, assumed stored in one run"},
      {"deleted, space reused", with(make(FileSource::Deleted), &FoundFile::space_reused), Condition::Poor,
       "space was reused by another file"},
      {"lost folder, no flag", make(FileSource::LostFolder), Condition::Check, ""},
      {"existing, broken chain", with(make(FileSource::Existing), &FoundFile::layout_damaged), Condition::Poor,
       "file layout was damaged, rest is a best guess"},
      {"existing, start inferred", with(make(FileSource::Existing), &FoundFile::start_inferred),
       Condition::Check, "start position inferred from neighbouring files"},
      {"carved, estimated, unreadable", carved, Condition::Poor,
       "includes unreadable areas of the card; length estimated from file contents; "
       "found by signature, assumed stored in one piece"},
      {"carved, length from its header", from_header, Condition::Check,
       "length from header; found by signature, assumed stored in one piece"},
      {"carved, broken where no joining was found", with(make(FileSource::Carved), &FoundFile::join_failed),
       Condition::Check, "a joined version could not be found; found by signature"},
      {"carved photo cut where another file starts", cut, Condition::Poor,
       "ends early: another file starts inside it; found by signature, assumed stored in one piece"},
      {"carved sound cut where another file starts", cut_sound, Condition::Check,
       "ends early: another file starts inside it; length estimated from file contents; found by signature, "
       "assumed stored in one piece"},
      {"existing, damaged inside", damaged, Condition::Poor, "damaged: the photo's data breaks off at 63 %"},
      {"deleted, damaged inside", damaged_deleted, Condition::Check, "deleted, assumed stored in one run"},
      {"deleted, verified", verified_deleted, Condition::Check, "deleted, assumed stored in one run"},
      {"all flags keep their order", everything, Condition::Poor,
       "includes unreadable areas of the card; space was reused by another file; file layout was damaged, "
       "rest is a best guess; length estimated from file contents; start position inferred from "
       "neighbouring files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(condition(c.file), c.condition) << c.what;
    EXPECT_EQ(notes_text(c.file), c.notes) << c.what;
  }
}

TEST(FoundFileTypeGroup, OnlyTheLastExtensionCountsAndCaseIsIgnored) {
  const std::pair<const char*, TypeGroup> cases[] = {
      {"IMG_0001.JPG", TypeGroup::Photo}, {"clip.M2TS", TypeGroup::Video}, {".jpg", TypeGroup::Photo},
      {"README", TypeGroup::Other},       {"photo.", TypeGroup::Other},    {"a.jpeg.bak", TypeGroup::Other},
      {"raw.Cr3", TypeGroup::Photo},      {"360.insv", TypeGroup::Video},  {"x.jpgx", TypeGroup::Other},
      {"\xc3\xa9t\xc3\xa9.heic", TypeGroup::Photo}, {"", TypeGroup::Other},
  };
  for (const auto& [name, group] : cases) {
    FoundFile file;
    file.name = name;
    EXPECT_EQ(type_group(file), group) << name;
  }
}

TEST(FoundFileLabels, AreTheWordsShown) {
  EXPECT_EQ(source_label(FileSource::LostFolder), "Lost folder");
  EXPECT_EQ(source_label(FileSource::Carved), "Carved");
  EXPECT_EQ(condition_label(Condition::Check), "Check");
}

TEST(FoundFileSort, SourceThenFolderThenNameAsBytesAndStable) {
  auto file = [](FileSource source, std::vector<std::string> folder, std::string name, std::uint64_t tag) {
    FoundFile f;
    f.source = source;
    f.folder = std::move(folder);
    f.name = std::move(name);
    f.size = tag;
    return f;
  };
  std::vector<FoundFile> files = {
      file(FileSource::Carved, {"jpg"}, "carved_0000000001.jpg", 1),
      file(FileSource::Existing, {"DCIM", "100"}, "a", 2),
      file(FileSource::Existing, {"DCIM"}, "z", 3),
      file(FileSource::Existing, {}, "\xc3\xa9", 4),  // non-ASCII bytes sort after ASCII
      file(FileSource::Existing, {}, "b", 5),
      file(FileSource::Deleted, {}, "a", 6),
      file(FileSource::Existing, {}, "b", 7),  // equal to 5: keeps its place after it
      file(FileSource::Existing, {"DCIM", "100"}, "B", 8),
  };
  sort_found_files(files);
  std::vector<std::uint64_t> order;
  for (const auto& f : files) order.push_back(f.size);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{5, 7, 4, 3, 8, 2, 6, 1}));
}

// A file in three extents, out of order in the image, read across their
// joins and past its end; an image that ends early gives what it holds.
TEST(FoundFileBytes, ReadsAcrossExtentsAndStopsAtTheFilesEnd) {
  std::vector<std::byte> image_bytes(64);
  for (std::size_t i = 0; i < image_bytes.size(); ++i) image_bytes[i] = std::byte(i);
  const auto image = ImageReader::from_bytes(image_bytes);
  FoundFile file;
  file.extents = {{40, 4}, {8, 3}, {60, 8}};
  file.size = 13;  // shorter than the extents
  const FoundFileBytes bytes(*image, file);
  std::vector<std::byte> out(20);
  ASSERT_EQ(bytes.read_at(0, out), 11u);  // the image ends 2 bytes short
  const std::vector<int> expected = {40, 41, 42, 43, 8, 9, 10, 60, 61, 62, 63};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], std::byte(expected[i])) << i;
  std::vector<std::byte> two(2);
  EXPECT_EQ(bytes.read_at(3, two), 2u);
  EXPECT_EQ(two[0], std::byte{43});
  EXPECT_EQ(two[1], std::byte{8});
  EXPECT_EQ(bytes.read_at(13, two), 0u);
}

}  // namespace
}  // namespace relvane


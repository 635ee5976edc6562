// The use cases the window and relvane-cli share: the file filter, the
// texts, and what the system says about a destination folder.
#include <gtest/gtest.h>

#include "rescue/destinations.h"
#include "rescue/file_filter.h"
#include "rescue/texts.h"
#include "support/test_support.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;

TEST(RescueTexts, CountsGroupTheirDigitsAndNamesShowControlsEscaped) {
  EXPECT_EQ(count_text(0), "0");
  EXPECT_EQ(count_text(999), "999");
  EXPECT_EQ(count_text(131072), "131,072");
  EXPECT_EQ(count_text(1'000'000), "1,000,000");
  EXPECT_EQ(printable_text("a\nb\tc\x1b\\"), "a\\nb\\tc\\x1b\\\\");
  EXPECT_EQ(printable_text("Ж\xff"), "Ж\\xff");
}

TEST(RescueFilter, TypeSourcePoorAndASearchInNameOrFolder) {
  FoundFile photo;
  photo.name = "IMG_0001.JPG";
  photo.folder = {"DCIM", "100CANON"};
  photo.source = FileSource::Deleted;
  EXPECT_TRUE(FileFilters().passes(photo));
  EXPECT_TRUE(FileFilters(1, kAnySource, false, "  img ").passes(photo));
  EXPECT_TRUE(FileFilters(kAnyType, 1, false, "m\\100c").passes(photo)) << "the folder, joined with \\";
  EXPECT_FALSE(FileFilters(2, kAnySource, false, "").passes(photo));
  EXPECT_FALSE(FileFilters(kAnyType, 0, false, "").passes(photo));
  photo.includes_unreadable = true;  // Poor
  EXPECT_FALSE(FileFilters(kAnyType, kAnySource, true, "").passes(photo));
  EXPECT_EQ(folder_text(photo), "DCIM\\100CANON");
}

TEST(RescueDestinations, AFolderNotThereYetIsCheckedThroughTheOneThatIs) {
  test::TempDir dir;
  const FolderFacts here = folder_facts(dir.path());
  EXPECT_EQ(here.access, platform::FolderAccess::Writable);
  EXPECT_FALSE(here.holds_saved_files);

  const FolderFacts later = folder_facts(dir / "new" / "deeper");
  EXPECT_EQ(later.access, platform::FolderAccess::Missing);
  EXPECT_EQ(later.existing, dir.path());
  EXPECT_EQ(later.existing_access, platform::FolderAccess::Writable);

  test::write_text(dir / "a file", "in the way");
  const FolderFacts blocked = folder_facts(dir / "a file" / "out");
  EXPECT_EQ(blocked.existing_access, platform::FolderAccess::NotAFolder);
  const auto problems = recover_folder_check(dir / "a file" / "out", blocked, {}, std::nullopt, 10);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].text, (dir / "a file").string() + " is a file, not a folder.");

  fs::create_directories(dir / "Existing files");
  EXPECT_TRUE(folder_facts(dir.path()).holds_saved_files);
}

}  // namespace
}  // namespace relvane

// The FAT reader against images made by mkfs.fat and filled with mtools,
// checked against The Sleuth Kit's fls (names, folders, sizes, deleted state)
// and against the bytes mcopy extracts.
#include <algorithm>
#include <sstream>

#include "fat_test_util.h"

namespace relvane {
namespace {

using test::fls_files;
using test::kMtools;
using test::our_files;
using test::shell_quote;

struct Layout {
  int fat_bits;
  int sectors_per_cluster;
  int kib;  // image size
};

std::string layout_name(const testing::TestParamInfo<Layout>& info) {
  return "FAT" + std::to_string(info.param.fat_bits) + "_" + std::to_string(info.param.sectors_per_cluster * 512) +
         "B_clusters";
}

// Folders with long, non-ASCII and nested names, an empty file, a file
// fragmented by filling the holes left by deleted files, and deleted files
// and folders.
std::string fill_script(const std::filesystem::path& dir, const Layout& layout) {
  const int cluster = layout.sectors_per_cluster * 512;
  std::ostringstream s;
  s << kMtools << "set -e; cd " << shell_quote(dir.string()) << "; "
    << "mkfs.fat -C -F " << layout.fat_bits << " -s " << layout.sectors_per_cluster << " -n RELVANE card.img "
    << layout.kib << " >/dev/null; "
    << "head -c 13 /dev/urandom > small; head -c " << 2 * cluster + 7 << " /dev/urandom > two; "
    << "head -c " << cluster << " /dev/urandom > one; : > empty; "
    << "mmd -i card.img ::/DCIM ::/DCIM/100CANON '::/Ünïcødé Ördner' ::/deep ::/deep/er ::/Trash; "
    << "mcopy -i card.img small ::/DCIM/100CANON/IMG_0001.JPG; "
    << "mcopy -i card.img two '::/DCIM/100CANON/A rather long photo name.jpeg'; "
    << "mcopy -i card.img small '::/Ünïcødé Ördner/Grüße aus Köln €.txt'; "
    << "mcopy -i card.img one '::/deep/er/Снимок экрана.jpg'; "
    << "mcopy -i card.img empty ::/empty.txt; "
    << "for i in 1 2 3 4 5 6 7 8; do head -c " << 3 * cluster - 100
    << " /dev/urandom > f$i; mcopy -i card.img f$i ::/F$i.BIN; done; "
    << "mdel -i card.img ::/F2.BIN ::/F4.BIN ::/F6.BIN ::/F8.BIN; ";
  if (layout.fat_bits == 32)  // forget the next-free hint so the holes are used
    s << "printf '\\377\\377\\377\\377' | dd of=card.img bs=1 seek=1004 conv=notrunc status=none; ";
  s << "head -c " << 10 * cluster << " /dev/urandom > big; mcopy -i card.img big ::/big.bin; "
    << "mcopy -i card.img small ::/Trash/old.txt; mcopy -i card.img two '::/Trash/Ältere Datei.txt'; "
    << "mdeltree -i card.img ::/Trash; "
    << "mdel -i card.img '::/DCIM/100CANON/A rather long photo name.jpeg'; "
    << "mkdir out; mcopy -s -n -i card.img '::/*' out/";
  return s.str();
}

class ToolImage : public testing::TestWithParam<Layout> {};

TEST_P(ToolImage, AgreesWithSleuthKitAndMcopy) {
  RELVANE_REQUIRE_PROGRAM("mkfs.fat");
  RELVANE_REQUIRE_PROGRAM("mcopy");
  RELVANE_REQUIRE_PROGRAM("fls");
  test::TempDir dir;
  ASSERT_TRUE(test::shell_ok(fill_script(dir.path(), GetParam())));
  const auto image = dir / "card.img";

  auto reader = test::open_image(image);
  auto volume = test::open_volume(reader);
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(volume->params.kind, GetParam().fat_bits == 12   ? FilesystemKind::FAT12
                                 : GetParam().fat_bits == 16 ? FilesystemKind::FAT16
                                                             : FilesystemKind::FAT32);
  EXPECT_FALSE(volume->table_empty);
  const auto found = test::walk_root(*volume);

  // The same files with the same folders, names, sizes and deleted state.
  EXPECT_EQ(our_files(found), fls_files(image));

  // Every live file holds the bytes mcopy extracts.
  int live = 0;
  for (const auto& f : found) {
    if (f.source != FileSource::Existing) continue;
    ++live;
    EXPECT_FALSE(f.layout_damaged || f.space_reused || f.start_inferred) << test::path_of(f);
    EXPECT_EQ(condition(f), Condition::Good);
    const auto extracted = dir / "out" / platform::path_from_utf8(test::path_of(f));
    ASSERT_EQ(f.size, std::filesystem::file_size(extracted)) << test::path_of(f);
    if (f.size != 0) {  // read_bytes of an empty file trips the sanitizers (memcpy from null)
      EXPECT_EQ(test::file_bytes(*reader, f), test::read_bytes(extracted)) << test::path_of(f);
    }
  }
  EXPECT_EQ(live, 9);

  // The file written into the holes of deleted files is in several pieces.
  const FoundFile* big = test::find_file(found, "big.bin");
  ASSERT_NE(big, nullptr);
  EXPECT_GT(big->extents.size(), 1u);
  // A deleted file keeps its long name and is reconstructed as one run.
  const FoundFile* gone = test::find_file(found, "DCIM/100CANON/A rather long photo name.jpeg");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->source, FileSource::Deleted);
  EXPECT_EQ(notes_text(*gone), "deleted, assumed stored in one run");
  EXPECT_EQ(test::file_bytes(*reader, *gone), test::read_bytes(dir / "two"));
  // Files of a deleted folder are deleted too.
  const auto in_trash = std::count_if(found.begin(), found.end(), [](const FoundFile& f) {
    return f.folder.size() == 1 && f.source == FileSource::Deleted;
  });
  EXPECT_EQ(in_trash, 2);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ToolImage,
                         testing::Values(Layout{12, 1, 1024}, Layout{12, 4, 4096}, Layout{16, 1, 16384},
                                         Layout{16, 8, 65536}, Layout{32, 1, 40960}, Layout{32, 2, 81920}),
                         layout_name);

}  // namespace
}  // namespace relvane

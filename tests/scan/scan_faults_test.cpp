// The quick scan on cards made by mkfs.fat, mtools and sfdisk and then
// damaged the way failing cards and other systems damage them, checked
// against The Sleuth Kit: the same files as fls lists (on the card before the
// damage where there is one), each placed where icat finds its bytes, and
// the damaged ones labelled so.
#include <functional>
#include <set>

#include <fmt/format.h>

#include "fat/fat_test_util.h"
#include "scan/scan_job.h"

namespace relvane {
namespace {

using test::shell_quote;

// Shell helpers every case script may use, run in the case's folder:
//   patch IMAGE NAME11 FIELD VALUE   rewrites folder entries (tools/patch_entry.py)
//   rnd FILE SIZE                    random bytes
//   fat_sector IMAGE COPY INDEX      the image sector of one sector of a FAT copy
//   folder_sector IMAGE PATH N       the image sector of the Nth sector of a folder, as istat says
//   bad SECTOR [COUNT]               marks sectors never rescued (zeroed by the test)
std::string helpers() {
  return test::kMtools + "set -e; patch() { python3 " +
         shell_quote((test::source_dir() / "tests/scan/tools/patch_entry.py").string()) + " \"$@\" >/dev/null; }; " +
         R"(rnd() { head -c "$2" /dev/urandom > "$1"; };
fat_sector() { python3 -c 'import struct,sys; b=open(sys.argv[1],"rb").read(512); r=struct.unpack_from("<H",b,14)[0]; f=struct.unpack_from("<H",b,22)[0] or struct.unpack_from("<I",b,36)[0]; print(r+f*int(sys.argv[2])+int(sys.argv[3]))' "$@"; };
folder_sector() { ino=$(fls -r -D -p "$1" | awk -F'\t' -v p="$2" '$2==p {split($1,a," "); sub(":","",a[2]); print a[2]}');
  istat "$1" "$ino" | awk '/^Sectors:/{f=1;next} f{for(i=1;i<=NF;i++) print $i}' | sed -n "$3p"; };
bad() { echo "$1 ${2:-1}" >> bad.txt; };
)";
}

// A FAT16 card with a file written into the holes that deleting every
// other file left, so that it is in many pieces. All in the root folder,
// which FAT16 keeps outside the table.
const std::string kFragmented =
    "mkfs.fat -C -F 16 -s 1 card.img 4096 >/dev/null; rnd chunk 1536; mkdir fill; "
    "for i in $(seq 10 69); do cp chunk fill/F$i.BIN; done; mcopy -i card.img fill/* ::/; "
    "mdel -i card.img $(for i in $(seq 10 2 69); do echo ::/F$i.BIN; done); "
    "rnd big 40000; mcopy -i card.img big '::/Fragmented big file.dat'; ";

struct FaultCase {
  const char* name;
  // Builds card.img in the current folder, and intact.img when fls is to
  // list the card as it was before the damage.
  std::string script;
  std::uint64_t fls_offset = 0;  // sectors
  // Listed by fls, left out of the scan as duplicates of existing files.
  std::set<std::string> duplicates = {};
  // Conditions the scan must give, by path.
  std::vector<std::pair<std::string, Condition>> conditions = {};
  std::function<void(const ScanResult&)> check = {};
};

const FoundFile* listed(const ScanResult& result, const std::string& path) {
  return test::find_file(result.files, path);
}

std::vector<FaultCase> cases() {
  return {
      {"FolderEntriesWithASize",  // 1
       "mkfs.fat -C -F 16 -s 1 card.img 16384 >/dev/null; rnd a 3000; rnd b 700; rnd c 1800; "
       "mmd -i card.img ::/DCIM ::/DCIM/100CANON ::/OLDDIR ::/NOTDIR; mcopy -i card.img a ::/DCIM/100CANON/IMG_0001.JPG; "
       "mcopy -i card.img b ::/DCIM/100CANON/img_0002.jpg; mcopy -i card.img c '::/OLDDIR/Sub two long.bin'; "
       "mcopy -i card.img b ::/OLDDIR/SUB1.BIN; mdeltree -i card.img ::/OLDDIR; mrd -i card.img ::/NOTDIR; "
       "patch card.img 'DCIM       ' size 512; patch card.img '\\xe5LDDIR     ' size 4096; "
       // a deleted folder entry with a size whose cluster is not a folder stays ignored
       "patch card.img '\\xe5OTDIR     ' lo 9999; patch card.img '\\xe5OTDIR     ' size 77; ",
       0,
       {},
       {{"DCIM/100CANON/IMG_0001.JPG", Condition::Good}, {"_LDDIR/Sub two long.bin", Condition::Check}}},
      {"UnreadableSectorInsideAFolder",  // 2
       "mkfs.fat -C -F 32 -s 1 card.img 40960 >/dev/null; mkdir bd; "
       "for i in $(seq 1000 1299); do head -c 1000 /dev/urandom > bd/IMG_$i.JPG; done; "
       "mmd -i card.img ::/DCIM ::/DCIM/100CANON; mcopy -i card.img bd/* ::/DCIM/100CANON/; "
       // the folder's fifth sector (its entries 64 to 79), wherever mcopy put it
       "bad $(folder_sector card.img DCIM/100CANON 5)",
       0,
       {},
       {{"DCIM/100CANON/IMG_1000.JPG", Condition::Good}, {"DCIM/100CANON/IMG_1299.JPG", Condition::Check}},
       [](const ScanResult& r) {
         // Entries 0 and 1 are "." and "..": the files after the gap are the 222 of entries 80 to 301.
         EXPECT_EQ(r.files.size(), 300u - 16);
         EXPECT_EQ(std::count_if(r.files.begin(), r.files.end(), [](const FoundFile& f) { return f.folder_damaged; }),
                   222);
       }},
      {"DeletedEntryOverTheClustersOfALiveFile",  // 3
       "mkfs.fat -C -F 16 card.img 16384 >/dev/null; rnd x 3000; rnd y 3000; mmd -i card.img ::/SUB; "
       "mcopy -i card.img x ::/OLD.JPG; mdel -i card.img ::/OLD.JPG; mcopy -i card.img y ::/SUB/NEW.JPG",
       0,
       {"_LD.JPG"},
       {{"SUB/NEW.JPG", Condition::Good}}},
      {"DeletedFolderWhoseClusterALiveFolderReuses",  // 4
       "mkfs.fat -C -F 16 card.img 16384 >/dev/null; : > empty; rnd p1 3000; rnd p2 5000; "
       "mcopy -i card.img empty ::/EMPTY.TXT; mmd -i card.img ::/OLDDIR; mdel -i card.img ::/EMPTY.TXT; "
       "mdeltree -i card.img ::/OLDDIR; mmd -i card.img ::/NEWDIR; "
       "mcopy -i card.img p1 ::/NEWDIR/PHOTO1.JPG; mcopy -i card.img p2 ::/NEWDIR/PHOTO2.JPG",
       0,
       {},
       {{"NEWDIR/PHOTO1.JPG", Condition::Good}, {"NEWDIR/PHOTO2.JPG", Condition::Good}}},
      {"DeletedFoldersSideBySide",  // 5
       "mkfs.fat -C -F 32 -s 1 card.img 40960 >/dev/null; rnd n1 1111; rnd n2 2222; rnd n3 3333; rnd n4 600; "
       "mmd -i card.img ::/OLD ::/OLD/INNER '::/OLD/INNER/Deep folder name'; mcopy -i card.img n1 ::/OLD/one.bin; "
       "mcopy -i card.img n2 ::/OLD/INNER/two.bin; mcopy -i card.img n3 '::/OLD/INNER/Deep folder name/three file.bin'; "
       "mcopy -i card.img n4 ::/OLD/INNER/IMG_0001.JPG; mdeltree -i card.img ::/OLD",
       0},
      {"FatCopiesEachWithOneUnreadableSector",  // 6, different sectors: the table is whole
       kFragmented + "cp card.img intact.img; bad $(fat_sector card.img 0 0); bad $(fat_sector card.img 1 1)",
       0,
       {},
       {{"Fragmented big file.dat", Condition::Good}}},
      {"FatCopiesBothUnreadableInOneSector",  // 6, the same sector: placements relying on it are damaged
       kFragmented + "cp card.img intact.img; bad $(fat_sector card.img 0 0); bad $(fat_sector card.img 1 0)",
       0,
       {},
       {{"Fragmented big file.dat", Condition::Poor}}},
      {"Fat32BackupBootSectorWithoutHiddenSectors",  // 7
       "truncate -s 40M card.img; printf 'label: dos\\nstart=2048, size=70000, type=c\\n' | sfdisk -q card.img; "
       "mkfs.fat -F 32 -s 1 -h 0 --offset 2048 card.img 70000 >/dev/null; rnd n1 1111; "
       "mcopy -i card.img@@$((2048*512)) n1 ::/FILE.BIN; cp card.img intact.img; bad 0; bad 2048",
       2048,
       {},
       {{"FILE.BIN", Condition::Good}}},
      {"ImageShorterThanItsVolume",  // 8
       "mkfs.fat -C -F 16 -s 1 card.img 8192 >/dev/null; rnd a 3000; rnd b 300000; rnd c 700; rnd d 9000; "
       "mmd -i card.img ::/DCIM; mcopy -i card.img a ::/DCIM/A.JPG; mcopy -i card.img b ::/DCIM/B.MP4; "
       "mcopy -i card.img c ::/DCIM/C.JPG; mcopy -i card.img d ::/D.JPG; mdel -i card.img ::/D.JPG; "
       "cp card.img intact.img; truncate -s 200000 card.img",
       0,
       {},
       {{"DCIM/A.JPG", Condition::Good}, {"DCIM/B.MP4", Condition::Poor}, {"DCIM/C.JPG", Condition::Poor},
        {"_.JPG", Condition::Poor}}},
      {"DeletedFileAndFolderOfTheSameName",  // 9
       "xz -dc \"$CORPUS/hostile/deleted_collision.img.xz\" > card.img",
       0},
  };
}

class ScanFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(ScanFaults, ListingAgreesWithSleuthKit) {
  for (const char* program : {"mkfs.fat", "mcopy", "sfdisk", "fls", "icat", "python3", "xz"})
    RELVANE_REQUIRE_PROGRAM(program);
  const FaultCase& c = GetParam();
  if (c.script.find("$CORPUS") != std::string::npos && test::corpus_dir().empty())
    GTEST_SKIP() << "the shared corpus is absent";
  test::TempDir dir;
  ASSERT_TRUE(test::shell_ok(helpers() + "cd " + shell_quote(dir.path().string()) + "; CORPUS=" +
                             shell_quote(test::corpus_dir().string()) + "; " + c.script));
  const auto card = dir / "card.img";
  const auto intact = std::filesystem::exists(dir / "intact.img") ? dir / "intact.img" : card;

  // The sectors never rescued read as zeros, as in an image ddrescue made.
  ByteRanges unreadable;
  {
    std::istringstream bad(test::read_text(dir / "bad.txt"));
    for (std::uint64_t sector, count; bad >> sector >> count;) {
      unreadable.emplace_back(sector * 512, (sector + count) * 512);
      ASSERT_TRUE(test::shell_ok(fmt::format("dd if=/dev/zero of={} bs=512 seek={} count={} conv=notrunc status=none",
                                             shell_quote(card.string()), sector, count)));
    }
  }
  auto reader = test::open_image(card, unreadable);
  ASSERT_TRUE(reader);
  const ScanResult result = run_scan(reader, false, std::make_shared<StopFlag>(false), std::make_shared<ScanProgress>());

  // The same files as fls lists, but for deleted empty files (nothing to
  // save) and deleted listings of an existing file's bytes.
  std::multiset<test::Listed> theirs;
  std::map<std::string, std::string> inodes;
  for (const auto& f : test::fls_list(intact, c.fls_offset)) {
    if ((f.listed.deleted && f.listed.size == 0) || c.duplicates.contains(f.listed.path)) continue;
    theirs.insert(f.listed);
    inodes[f.listed.path] = f.inode;
  }
  // Sizes as the entries claim them: a file cut short by the image's end
  // keeps its place in the listing.
  std::multiset<test::Listed> ours;
  for (const FoundFile& f : result.files) {
    std::uint64_t claimed = f.size;
    if (f.includes_unreadable && inodes.contains(test::path_of(f)))
      claimed = test::icat_bytes(intact, inodes[test::path_of(f)], c.fls_offset).size();
    ours.insert({test::path_of(f), claimed, f.source == FileSource::Deleted});
  }
  EXPECT_EQ(ours, theirs);

  // Files not known to be damaged hold the bytes icat finds (a sample of
  // 40 spread over the list keeps large folders quick).
  auto intact_reader = test::open_image(intact);
  const std::size_t every = std::max<std::size_t>(1, result.files.size() / 40);
  for (std::size_t i = 0; i < result.files.size(); i += every) {
    const FoundFile& f = result.files[i];
    const auto inode = inodes.find(test::path_of(f));
    if (f.size == 0 || condition(f) == Condition::Poor || inode == inodes.end()) continue;
    EXPECT_EQ(test::file_bytes(*intact_reader, f), test::icat_bytes(intact, inode->second, c.fls_offset))
        << test::path_of(f);
  }
  for (const auto& [path, expected] : c.conditions) {
    const FoundFile* f = listed(result, path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(condition_label(condition(*f)), condition_label(expected)) << path << ": " << notes_text(*f);
  }
  if (c.check) c.check(result);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanFaults, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace relvane

// Edge cases of the FAT reader that tools cannot make: hand-placed entries,
// table values and damage on top of images made by mkfs.fat, and the pure
// decoders and parsers on bytes.
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ctime>
#include <string_view>

#include "fat_test_util.h"
#include "util/bytes.h"

namespace relvane {
namespace {

using Bytes = std::vector<std::byte>;
using test::kMtools;
using test::shell_quote;

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Stores the low 16 bits of v with the low byte first, as FAT keeps its numbers. Higher bits are
// dropped, and the caller must make sure that pos + 1 lies inside b, since the index is not
// checked.
void put16(Bytes& b, std::size_t pos, std::uint32_t v) {
  b[pos] = static_cast<std::byte>(v & 0xFF);
  b[pos + 1] = static_cast<std::byte>((v >> 8) & 0xFF);
}

// One 32-byte short entry. name11 is the raw 8+3 name (first byte 0xE5 for a
// deleted entry).
Bytes short_entry(std::string_view name11, std::uint8_t attr, std::uint32_t cluster, std::uint32_t size,
                  std::uint16_t date = 0, std::uint16_t time = 0) {
  // A wrong name length fails the test but does not stop it, because ASSERT cannot be used in a
  // function that returns a value. The copy below is therefore limited to 11 bytes, so that a long
  // name cannot run into the attribute byte.
  EXPECT_EQ(name11.size(), 11u);
  Bytes e(32, std::byte{0});
  std::memcpy(e.data(), name11.data(), std::min<std::size_t>(name11.size(), 11));
  e[11] = static_cast<std::byte>(attr);
  // The cluster number is split over two fields: the high word at byte 20 and the low word at byte
  // 26. Cluster 0x00030005 puts 3 at byte 20 and 5 at byte 26.
  put16(e, 20, cluster >> 16);
  put16(e, 22, time);
  put16(e, 24, date);
  put16(e, 26, cluster & 0xFFFF);
  put16(e, 28, size & 0xFFFF);
  put16(e, 30, size >> 16);
  return e;
}

// Rotates the 8-bit sum right by one bit, then adds the next raw byte, dropping any carry. With a
// sum of 0x01 and the letter A (0x41), the result is 0x80 + 0x00 + 0x41 = 0xC1. It runs over the
// 11 stored characters, padding spaces included and without a dot.
std::uint8_t checksum_of(std::string_view name11) {
  std::uint8_t sum = 0;
  for (char ch : name11)
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<std::uint8_t>(ch));
  return sum;
}

// The long-name entries for a name, in folder order (last part first).
Bytes long_entries(const std::u16string& name, std::uint8_t checksum, bool deleted = false) {
  // A name that does not fill its last part gets one zero unit and then 0xFFFF up to a multiple of
  // 13. "Old holiday" has 11 units, so it gets one of each; a name of exactly 13 units would get
  // neither.
  std::u16string units = name;
  if (units.size() % 13 != 0) units.push_back(0);
  while (units.size() % 13 != 0) units.push_back(0xFFFF);
  const std::size_t parts = units.size() / 13;
  // Byte positions of the 13 name units in a long-name entry, in runs of five, six and two. The
  // gaps hold the attribute at 11, the checksum at 13 and a field at 26 that stays zero.
  static constexpr std::array<std::size_t, 13> kPos{1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  Bytes out;
  // The test happens before the decrement, so k runs from parts - 1 down to 0 without the unsigned
  // counter wrapping inside the body.
  for (std::size_t k = parts; k-- > 0;) {
    Bytes e(32, std::byte{0});
    // Order numbers start at 1, and the part with the end of the name, written first, also carries
    // 0x40. A 31-unit name takes three parts, numbered 0x43, 0x02 and 0x01. Deletion overwrites
    // this byte with 0xE5, so a deleted part no longer tells its place.
    e[0] = static_cast<std::byte>(deleted ? 0xE5 : (k + 1) | (k + 1 == parts ? 0x40 : 0));
    e[11] = std::byte{0x0F};
    e[13] = static_cast<std::byte>(checksum);
    for (std::size_t i = 0; i < 13; ++i) put16(e, kPos[i], units[k * 13 + i]);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------- decoding

TEST(DecodeFat, Fat12PairsAndWidenedSpecialValues) {
  // Entries 2 and 3 share bytes 3 to 5; entry 4 is 0xFF8, entry 5 is 0xFF7.
  const Bytes fat = bytes_of({0xF8, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0xF8, 0x7F, 0xFF});
  // The table has two reserved entries ahead of the six clusters, hence a size of 8. Nine bytes
  // hold the 12-bit entries 0 to 5, so entries 6 and 7 have no bytes behind them and must read as
  // free.
  const auto table = decode_fat(fat, FilesystemKind::FAT12, 6);  // one entry beyond the bytes
  ASSERT_EQ(table.size(), 8u);
  // Entry 2 is byte 0x03 plus the low half of 0x40, giving 0x003. Entry 3 is the high half of 0x40
  // plus 0x00 above it, giving 0x004.
  EXPECT_EQ(table[2], 3u);
  EXPECT_EQ(table[3], 4u);
  // Bytes F8 7F FF split into 0xFF8 and 0xFF7. Both must come out as the constants shared by all
  // FAT widths, so that code following a chain need not know the width.
  EXPECT_EQ(table[4], kFatEndOfChain);
  EXPECT_EQ(table[5], kFatBadCluster);
  EXPECT_EQ(table[6], 0u);
  EXPECT_EQ(table[7], 0u);
}

TEST(DecodeFat, Fat16AndFat32Values) {
  const Bytes fat16 = bytes_of({0xF8, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xF7, 0xFF, 0xF8, 0xFF, 0xF6, 0xFF});
  const auto t16 = decode_fat(fat16, FilesystemKind::FAT16, 4);
  EXPECT_EQ(t16[2], 3u);
  EXPECT_EQ(t16[3], kFatBadCluster);
  EXPECT_EQ(t16[4], kFatEndOfChain);
  // 0xFFF6 lies just below the bad-cluster mark 0xFFF7, so it must stay an ordinary value and not
  // be widened.
  EXPECT_EQ(t16[5], 0xFFF6u);
  // FAT32 keeps the low 28 bits only.
  const Bytes fat32 = bytes_of({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0xF0});
  const auto t32 = decode_fat(fat32, FilesystemKind::FAT32, 2);
  // The stored 0xFFFFFFFF loses its top four bits, and 0xF0000005 in the next entry becomes 5.
  // Twelve bytes end after entry 2, so entry 3 reads as 0.
  EXPECT_EQ(t32[1], 0x0FFFFFFFu);
  EXPECT_EQ(t32[2], 5u);
  EXPECT_EQ(t32[3], 0u);
}

// ---------------------------------------------------------------- entries

TEST(ParseEntries, ShortNamesCaseFlagsAndSkippedEntries) {
  Bytes lower = short_entry("README  TXT", 0x20, 5, 10);
  // Byte 12 holds the case flags: 0x08 for a lower-case base name and 0x10 for a lower-case
  // extension. The stored name stays in capitals.
  lower[12] = std::byte{0x08 | 0x10};
  Bytes kanji = short_entry("\x05" "BC     DAT", 0x20, 6, 1);  // first byte 0x05 stands for 0xE5
  // The volume label and the two dot entries must not be returned. The all-zero entry marks the
  // end of the folder, so the entry after it must not show up either, which leaves four of the
  // nine.
  const Bytes folder = concat({short_entry("LABEL      ", 0x08, 0, 0), short_entry(".          ", 0x10, 3, 0),
                               short_entry("..         ", 0x10, 0, 0), lower, kanji,
                               short_entry("\xE5" "ONE    JPG", 0x20, 7, 1), short_entry("NOEXT      ", 0x10, 8, 0),
                               Bytes(32, std::byte{0}), short_entry("AFTER   END", 0x20, 9, 1)});
  const auto entries = parse_fat_entries(folder, false, false);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "readme.txt");
  EXPECT_EQ(entries[0].length, 10u);
  // 0x05 is turned back into 0xE5 without marking the entry deleted. The byte is then taken as
  // code point U+00E5, which is C3 A5 in UTF-8.
  EXPECT_EQ(entries[1].name, "\xC3\xA5" "BC.DAT");
  // Deletion destroyed the first character, so an underscore takes its place.
  EXPECT_EQ(entries[2].name, "_ONE.JPG");
  EXPECT_TRUE(entries[2].deleted);
  EXPECT_EQ(entries[3].name, "NOEXT");
  EXPECT_TRUE(entries[3].is_folder);
}

TEST(ParseEntries, LongNamesChecksumsAndDeletion) {
  const std::string_view a = "PHOTOG~1JPG";
  const std::string_view b = "EMOJI~1 TXT";
  const std::string_view c = "WRONG~1 TXT";
  const std::string_view d = "BLANK~1 TXT";
  // Long-name parts belong to the short entry that follows them only if their checksum fits its
  // name. For the deleted file the checksum comes from the name before deletion; with 0xE5 as the
  // first byte, the stored name can no longer give the same sum, so the reader cannot demand a
  // plain match there.
  const Bytes folder = concat({
      long_entries(u"Photograph from the holiday.jpg", checksum_of(a)), short_entry(a, 0x20, 5, 1),
      // Non-BMP characters arrive as surrogate pairs; a lone one is replaced.
      long_entries(u"\U0001F4F7 Grüße \xD800.txt", checksum_of(b)), short_entry(b, 0x20, 6, 1),
      long_entries(u"not mine.txt", checksum_of(a)), short_entry(c, 0x20, 7, 1),
      long_entries(u"   ", checksum_of(d)), short_entry(d, 0x20, 8, 1),
      // Deleted: the short name's first byte changed, the parts still count.
      long_entries(u"Deleted video.mp4", checksum_of("DELETE~1MP4"), true), short_entry("\xE5" "ELETE~1MP4", 0x20, 9, 1),
      // A deleted entry without parts keeps the underscore name.
      short_entry("\xE5" "LONE   MP4", 0x20, 10, 1)});
  const auto entries = parse_fat_entries(folder, false, false);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].name, "Photograph from the holiday.jpg");
  // The surrogate pair becomes one four-byte UTF-8 character, while the lone 0xD800 becomes
  // U+FFFD, EF BF BD in UTF-8.
  EXPECT_EQ(entries[1].name, "\xF0\x9F\x93\xB7 Gr\xC3\xBC\xC3\x9F" "e \xEF\xBF\xBD.txt");
  // The parts before this entry carry the checksum of another short name, so they are dropped and
  // the short name is used.
  EXPECT_EQ(entries[2].name, "WRONG~1.TXT");
  // The checksum fits here, but a long name of nothing but spaces is no use as a file name, so the
  // short name wins.
  EXPECT_EQ(entries[3].name, "BLANK~1.TXT");
  EXPECT_EQ(entries[4].name, "Deleted video.mp4");
  EXPECT_TRUE(entries[4].deleted);
  EXPECT_EQ(entries[5].name, "_LONE.MP4");
}

TEST(ParseEntries, InvalidEntriesAndLenientGivingUp) {
  // Twenty entries with a question mark, which a short name may not contain, follow one good
  // entry. Of the four at the end, two are also invalid: one name starts with a space and one
  // attribute byte has bit 0x40 set.
  Bytes folder = short_entry("GOOD    TXT", 0x20, 5, 1);
  for (int i = 0; i < 20; ++i) folder = concat({folder, short_entry("BAD?NAMETXT", 0x20, 5, 1)});
  folder = concat({folder, short_entry("LAST    TXT", 0x20, 5, 1), short_entry(" SPACE  TXT", 0x20, 5, 1),
                   short_entry("ATTR    TXT", 0x40, 5, 1), short_entry("HIGH\x80   TXT", 0x20, 5, 1)});
  // Strict parsing skips each bad entry and goes on.
  const auto strict = parse_fat_entries(folder, false, false);
  ASSERT_EQ(strict.size(), 3u);
  EXPECT_EQ(strict[1].name, "LAST.TXT");
  EXPECT_EQ(strict[2].name, "HIGH\xC2\x80.TXT");
  // Lenient parsing gives up once more than 16 were rejected and they
  // outnumber the accepted ones.
  const auto lenient = parse_fat_entries(folder, false, true);
  // The 17th bad entry passes the limit of 16 with one entry accepted so far, so parsing stops
  // before LAST is reached. What was accepted by then is kept.
  ASSERT_EQ(lenient.size(), 1u);
  EXPECT_EQ(lenient[0].name, "GOOD.TXT");
}

// The second argument of parse_fat_entries says whether the volume is FAT32. Without it the word
// at byte 20 must not count towards the cluster number, so 0x00030005 reads as 5 and cluster_high
// as 0.
TEST(ParseEntries, ClusterHighWordOnlyOnFat32) {
  const Bytes folder = short_entry("FILE    BIN", 0x20, 0x00030005, 1);
  EXPECT_EQ(parse_fat_entries(folder, true, false)[0].cluster, 0x00030005u);
  EXPECT_EQ(parse_fat_entries(folder, true, false)[0].cluster_high, 3u);
  EXPECT_EQ(parse_fat_entries(folder, false, false)[0].cluster, 5u);
  EXPECT_EQ(parse_fat_entries(folder, false, false)[0].cluster_high, 0u);
}

// Packs the years since 1980 from bit 9, the month from bit 5 and the day from bit 0. 1 July 2024
// is 44 * 512 + 7 * 32 + 1 = 22753. Nothing is checked, so that tests can build dates such as
// month 13, which still fits its four bits.
std::uint16_t fat_date(int y, int m, int d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
// The last argument counts steps of two seconds, so 5 means 10 seconds and 30 means the impossible
// 60.
std::uint16_t fat_time(int h, int min, int two_seconds) {
  return static_cast<std::uint16_t>((h << 11) | (min << 5) | two_seconds);
}
// Computes the expected value from the calendar directly, without the time zone rules under test.
// Seconds since 1970 are scaled to units of 100 nanoseconds and moved to the epoch of FileTime.
FileTime utc(int y, int m, int d, int h, int min, int s) {
  const std::chrono::sys_days day{std::chrono::year(y) / m / d};
  const auto seconds = day.time_since_epoch() / std::chrono::seconds(1) + h * 3600 + min * 60 + s;
  return kUnixEpochAsFileTime + static_cast<FileTime>(seconds) * 10'000'000ULL;
}

TEST(ParseEntries, TimesAreLocalTimeOfThisComputer) {
  // The zone is pinned so the results do not depend on the machine: one hour ahead of UTC in
  // winter and two in summer, from the last Sunday of March to the last Sunday of October. Noon on
  // 1 July is thus 10:00 UTC.
  RELVANE_IN_TIME_ZONE("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::uint16_t date, time;
    // Empty when the stored date or time is not a real one.
    std::optional<FileTime> expected;
  };
  const Case cases[] = {
      {fat_date(2024, 7, 1), fat_time(12, 0, 0), utc(2024, 7, 1, 10, 0, 0)},       // summer time
      {fat_date(2024, 1, 15), fat_time(12, 30, 5), utc(2024, 1, 15, 11, 30, 10)},  // winter time
      {fat_date(2024, 12, 31), fat_time(23, 59, 30), utc(2024, 12, 31, 22, 59, 59)},  // "60 s" reads 59
      {fat_date(2023, 2, 30), fat_time(12, 0, 0), std::nullopt},  // no 30 February
      {fat_date(2023, 13, 1), fat_time(12, 0, 0), std::nullopt},
      {fat_date(2023, 0, 1), fat_time(12, 0, 0), std::nullopt},
      {fat_date(2023, 1, 0), fat_time(12, 0, 0), std::nullopt},
      {fat_date(2023, 1, 1), fat_time(24, 0, 0), std::nullopt},
      {fat_date(2023, 1, 1), fat_time(12, 60, 0), std::nullopt},
      {0, fat_time(12, 0, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entries = parse_fat_entries(short_entry("TIME    TXT", 0x20, 5, 1, c.date, c.time), false, false);
    // An invalid time must cost the file its timestamp only; the entry itself is still returned.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].modified, c.expected) << c.date << " " << c.time;
  }
}

// ---------------------------------------------------------------- volumes

// An image made by mkfs.fat (and mtools) whose folders and table a test
// then rewrites by hand, in place.
class HandMade {
 public:
  // Leaves ok() false when mkfs.fat is absent or a command fails, and the tests then skip. The
  // size is in KiB, and fill is a shell command run in the image's folder after formatting, so it
  // can name card.img directly.
  HandMade(int fat_bits, int sectors_per_cluster, int kib, const std::string& fill = "") {
    if (!test::have_program("mkfs.fat")) return;
    ok_ = test::shell_ok(kMtools + "cd " + shell_quote(dir_.path().string()) + " && mkfs.fat -C -F " +
                         std::to_string(fat_bits) + " -s " + std::to_string(sectors_per_cluster) + " card.img " +
                         std::to_string(kib) + " >/dev/null" + (fill.empty() ? "" : " && " + fill));
    if (!ok_) return;
    std::ifstream in(path(), std::ios::binary);
    in.read(reinterpret_cast<char*>(boot_.data()), 512);
    // Reached only after a successful format, which is why the result is dereferenced unchecked.
    // params() holds nothing useful until ok() has been found true.
    params_ = *parse_fat_boot(boot_);
  }
  bool ok() const { return ok_; }
  std::filesystem::path path() const { return dir_ / "card.img"; }
  const FatBootParams& params() const { return params_; }
  // FAT12 and FAT16 keep the root folder in a fixed area, while FAT32 stores it in ordinary
  // clusters. Numbering starts at 2, so a FAT32 root in cluster 2 begins exactly at the first data
  // sector.
  std::uint64_t root_offset() const {
    const auto& p = params_;
    if (p.kind != FilesystemKind::FAT32) return p.root_dir_sector * p.bytes_per_sector;
    return (p.first_data_sector + (p.root_cluster - 2) * p.sectors_per_cluster) * p.bytes_per_sector;
  }
  void write(std::uint64_t pos, const Bytes& bytes) {
    // Opening for input as well as output keeps the existing contents; output alone would cut the
    // image to zero length.
    std::fstream out(path(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(pos));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void write_root(const Bytes& entries) { write(root_offset(), entries); }
  // Loads the image as it is now, so write entries first and open afterwards. Changes made to a
  // volume's table stay in memory and are gone with the next open.
  std::optional<FatVolume> open(ByteRanges unreadable = {}) {
    reader_ = test::open_image(path(), std::move(unreadable));
    return test::open_volume(reader_);
  }

 private:
  test::TempDir dir_;
  bool ok_ = false;
  std::array<std::byte, 512> boot_{};
  FatBootParams params_;
  std::shared_ptr<const ImageReader> reader_;
};

// Turns byte extents back into cluster numbers, which are easier to compare. Extents must start on
// a cluster boundary; a last piece shorter than a cluster still counts, so 4095 bytes from cluster
// 102 give 102 and 103 with 2048-byte clusters.
std::vector<std::uint32_t> clusters_of(const FatVolume& v, const FoundFile& f) {
  std::vector<std::uint32_t> out;
  for (const Extent& e : f.extents)
    for (std::uint64_t at = e.offset; at < e.offset + e.length; at += v.cluster_bytes)
      out.push_back(static_cast<std::uint32_t>((at - v.cluster_offset(2)) / v.cluster_bytes + 2));
  return out;
}

TEST(WalkFat, PlacementOfDeletedDamagedAndWipedFiles) {
  HandMade card(16, 4, 16384);
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  const std::uint32_t c = 2048;  // bytes per cluster
  card.write_root(concat({
      short_entry("\xE5" "KIPPED JPG", 0x20, 100, 3 * c - 1),   // start free, next in use
      short_entry("\xE5" "EUSED  JPG", 0x20, 200, 3 * c),      // start in use
      short_entry("BROKEN  JPG", 0x20, 300, 5 * c),            // chain ends after 2
      short_entry("WIPED   JPG", 0x20, 400, 2 * c + 1),         // live entry, start free
      short_entry("LOOP    JPG", 0x20, 500, 4 * c),             // chain comes back
      short_entry("EMPTY   TXT", 0x20, 0, 0),
  }));
  auto volume = card.open();
  ASSERT_TRUE(volume);
  // These edits change the loaded table and not the image. index_allocation has to follow them and
  // precede the walk, so that what the volume derives from the table agrees with it.
  auto& t = volume->table;
  t[101] = kFatEndOfChain;
  t[200] = kFatEndOfChain;
  t[300] = 301;  // 301 is free: the chain ends there
  t[500] = 501;
  t[501] = 500;
  volume->index_allocation();
  const auto found = test::walk_root(*volume);
  ASSERT_EQ(found.size(), 6u);

  // Cluster 101 is in use, so the run steps over it. The 6143 bytes need three clusters, which are
  // 100, 102 and 103.
  EXPECT_EQ(clusters_of(*volume, found[0]), (std::vector<std::uint32_t>{100, 102, 103}));
  EXPECT_EQ(found[0].size, 3u * c - 1);
  EXPECT_EQ(found[0].source, FileSource::Deleted);
  EXPECT_EQ(condition(found[0]), Condition::Check);
  EXPECT_EQ(notes_text(found[0]), "deleted, assumed stored in one run");

  // With its first cluster taken, the file is simply laid out as one unbroken run from there, and
  // its contents are reported as another file's.
  EXPECT_EQ(clusters_of(*volume, found[1]), (std::vector<std::uint32_t>{200, 201, 202}));
  EXPECT_EQ(found[1].extents.size(), 1u);
  EXPECT_EQ(condition(found[1]), Condition::Poor);
  EXPECT_EQ(notes_text(found[1]), "space was reused by another file");

  // The chain supplies 300 and 301 for a file of five clusters, and the other three are guessed as
  // those that follow.
  EXPECT_EQ(clusters_of(*volume, found[2]), (std::vector<std::uint32_t>{300, 301, 302, 303, 304}));
  EXPECT_EQ(found[2].source, FileSource::Existing);
  EXPECT_EQ(notes_text(found[2]), "file layout was damaged, rest is a best guess");

  // 4097 bytes need three clusters. A live entry whose start is free in the table is read as one
  // run and still rated Good.
  EXPECT_EQ(clusters_of(*volume, found[3]), (std::vector<std::uint32_t>{400, 401, 402}));
  EXPECT_EQ(found[3].size, 2u * c + 1);
  EXPECT_EQ(condition(found[3]), Condition::Good);

  // 501 points back to 500, so the chain stops after two clusters and the missing two are taken
  // from behind it.
  EXPECT_EQ(clusters_of(*volume, found[4]), (std::vector<std::uint32_t>{500, 501, 502, 503}));
  EXPECT_TRUE(found[4].layout_damaged);

  EXPECT_TRUE(found[5].extents.empty());
  EXPECT_EQ(found[5].source, FileSource::Existing);
}

TEST(WalkFat, DeletedFileRunningPastTheLastCluster) {
  HandMade card(16, 4, 16384);
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  const auto p = card.params();
  // Clusters are numbered from 2, so the last one is the count plus 1.
  const auto last = static_cast<std::uint32_t>(p.cluster_count + 1);
  card.write_root(concat({short_entry("\xE5" "AIL    JPG", 0x20, last - 1, 4 * 2048),
                          short_entry("TOOBIG  JPG", 0x20, 5, 0xFFFFFFFF)}));
  auto volume = card.open();
  ASSERT_TRUE(volume);
  const auto found = test::walk_root(*volume);
  ASSERT_EQ(found.size(), 1u);  // a length beyond the volume is ignored
  // Four clusters were asked for but two exist from this start, so the size is cut from 8192 to
  // 4096 bytes and the layout is marked damaged.
  EXPECT_EQ(clusters_of(*volume, found[0]), (std::vector<std::uint32_t>{last - 1, last}));
  EXPECT_EQ(found[0].size, 2u * 2048);
  EXPECT_TRUE(found[0].layout_damaged);
}

TEST(WalkFat, DeletedFolderIsReadAsConsecutiveClusters) {
  HandMade card(16, 1, 16384);
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  // This first open only supplies the cluster size and offsets for placing the folder; the volume
  // is opened again once the entries are written.
  auto volume = card.open();
  ASSERT_TRUE(volume);
  const std::uint64_t c = volume->cluster_bytes;  // 512: 16 entries a cluster
  Bytes sub;
  // Counting from 10 keeps the number at two digits and the raw name at 11 characters. Twenty
  // entries take 640 bytes, which is more than one 512-byte cluster.
  for (int i = 0; i < 20; ++i) {
    std::string name = "FILE" + std::to_string(10 + i) + "  TXT";
    sub = concat({sub, short_entry(name, 0x20, 0, 0)});
  }
  card.write(volume->cluster_offset(50), sub);  // clusters 50 and 51, free in the table
  card.write_root(concat({long_entries(u"Old holiday", checksum_of("OLDHOL~1   "), true),
                          short_entry("\xE5" "LDHOL~1   ", 0x10, 50, 0)}));
  volume = card.open();
  ASSERT_TRUE(volume);
  // The last argument asks for consecutive clusters instead of the chain. Cluster 52 is still all
  // zero, so it ends the folder and is not counted.
  const auto folder = read_fat_folder(*volume, 50, true);
  EXPECT_EQ(folder.clusters, (std::vector<std::uint32_t>{50, 51}));
  EXPECT_EQ(folder.bytes.size(), 2 * c);
  const auto found = test::walk_root(*volume);
  ASSERT_EQ(found.size(), 20u);
  EXPECT_EQ(test::path_of(found[19]), "Old holiday/FILE29.TXT");
  // The file's own entry carries no deletion mark; it counts as deleted because its folder is.
  EXPECT_EQ(found[19].source, FileSource::Deleted);
}

TEST(ReadFatFolder, ChainLoopsEndTheFolder) {
  HandMade card(16, 4, 16384);
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  auto volume = card.open();
  ASSERT_TRUE(volume);
  // A cluster pointing to itself is the shortest loop. It must be read once, as must the three
  // clusters of the longer loop below.
  volume->table[10] = 10;
  EXPECT_EQ(read_fat_folder(*volume, 10, false).clusters, (std::vector<std::uint32_t>{10}));
  volume->table[20] = 21;
  volume->table[21] = 22;
  volume->table[22] = 20;
  const auto folder = read_fat_folder(*volume, 20, false);
  EXPECT_EQ(folder.clusters, (std::vector<std::uint32_t>{20, 21, 22}));
  EXPECT_EQ(folder.bytes.size(), 3u * 2048);
  // Out of range starts read nothing.
  EXPECT_TRUE(read_fat_folder(*volume, 1, false).clusters.empty());
  // The table covers cluster 0 up to its size minus 1, so its size is the first number out of
  // range.
  EXPECT_TRUE(read_fat_folder(*volume, static_cast<std::uint32_t>(volume->table.size()), false).bytes.empty());
}

TEST(ReadFatFolder, FolderDataStopsAtFourMebibytes) {
  HandMade card(12, 64, 12288);  // 32 KiB clusters
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  auto volume = card.open();
  ASSERT_TRUE(volume);
  ASSERT_GT(volume->params.cluster_count, 300u);
  // Links clusters 2 to 200 into one chain of 199 clusters, a little over 6 MiB, so the limit cuts
  // in after 128 clusters of 32 KiB.
  for (std::uint32_t c = 2; c < 200; ++c) volume->table[c] = c + 1;
  EXPECT_EQ(read_fat_folder(*volume, 2, false).bytes.size(), kMaxFatFolderBytes);
  // Read as consecutive clusters, an all-zero cluster ends the folder.
  EXPECT_EQ(read_fat_folder(*volume, 250, true).clusters.size(), 1u);
}

TEST(ReadFatFolder, Fat16RootIsReadWhole) {
  HandMade card(16, 4, 16384);
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  ASSERT_EQ(card.params().root_entries, 512u);
  Bytes root;
  // Fills all 512 slots, so no zero entry marks the end and the reader has to stop at the size of
  // the root area, 512 * 32 = 16384 bytes.
  for (int i = 0; i < 512; ++i) root = concat({root, short_entry("\xE5" "ILE    TXT", 0x20, 0, 0)});
  card.write_root(root);
  auto volume = card.open();
  ASSERT_TRUE(volume);
  // No start cluster means the fixed root area, which lies outside the clusters; that is why the
  // cluster list stays empty.
  const auto folder = read_fat_folder(*volume, std::nullopt, false);
  EXPECT_EQ(folder.bytes.size(), 16384u);
  EXPECT_TRUE(folder.clusters.empty());
  EXPECT_EQ(parse_fat_entries(folder.bytes, false, false).size(), 512u);
}

TEST(OpenFat, RefusesOversizedAndMissingTables) {
  HandMade card(16, 4, 16384);
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  auto reader = test::open_image(card.path());
  auto params = card.params();
  // One sector more than 1 GiB of 512-byte sectors, the smallest excess over that size.
  params.fat_sectors = 0x40000000 / 512 + 1;
  auto big = open_fat(reader, 0, params);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "FAT is too large to load");
  params = card.params();
  params.fat_count = 0;
  auto none = open_fat(reader, 0, params);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no FAT copy present");
}

TEST(OpenFat, FirstCopyInUnrescuedAreaFallsBackToSecond) {
  RELVANE_REQUIRE_PROGRAM("mcopy");
  HandMade card(16, 4, 16384);
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  const auto p = card.params();
  // Fill with real files, then wipe the first copy's chains (keeping its
  // plausible media marker), as a half-read FAT sector would look.
  ASSERT_TRUE(test::shell_ok(kMtools + "cd " + shell_quote(card.path().parent_path().string()) +
                             " && head -c 9000 /dev/urandom > a && mcopy -i card.img a ::/A.BIN"));
  // Byte range of the first copy; the second follows directly, so two sizes from here cover both.
  const std::uint64_t first = p.reserved_sectors * p.bytes_per_sector;
  const std::uint64_t size = static_cast<std::uint64_t>(p.fat_sectors) * p.bytes_per_sector;
  // Sparing four bytes keeps FAT16 entries 0 and 1, the first of which holds the media marker. The
  // option notrunc keeps the rest of the image, and a block size of 1 lets seek and count be given
  // in bytes.
  ASSERT_TRUE(test::shell_ok("dd if=/dev/zero of=" + shell_quote(card.path().string()) + " bs=1 seek=" +
                             std::to_string(first + 4) + " count=" + std::to_string(size - 4) +
                             " conv=notrunc status=none"));
  const Bytes original = test::read_bytes(card.path().parent_path() / "a");
  auto reader = [&](ByteRanges unreadable) { return test::open_image(card.path(), std::move(unreadable)); };

  // Without the map the damaged first copy looks plausible and is used.
  auto plain = test::open_volume(reader({}));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->table_empty);

  // Marked as never rescued, it gives way to the intact second copy.
  auto r = reader({{first + 100, first + 101}});
  auto volume = test::open_volume(r);
  ASSERT_TRUE(volume);
  EXPECT_FALSE(volume->table_empty);
  auto found = test::walk_root(*volume);
  ASSERT_EQ(found.size(), 1u);
  // Comparing contents shows that the chain really came from the second copy, since the first has
  // none left.
  EXPECT_EQ(test::file_bytes(*r, found[0]), original);

  // With both copies damaged the first one is used.
  auto both = test::open_volume(reader({{first, first + 2 * size}}));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->table_empty);
}

TEST(WalkFat, Fat32StartClusterInference) {
  HandMade card(32, 1, 81920);  // about 160,000 clusters
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  // The clusters used below go up to 0x20400, so the volume must be large enough for them to
  // exist.
  ASSERT_GT(card.params().cluster_count, 0x20500u);
  // The deleted entries have a high word of 0, as if it had been wiped, while the live neighbour
  // starts at 0x10100. Its high word 1 is the first candidate and 2 the next, so low word 0x0300
  // is tried as 0x10300, which is in use, and then as 0x20300.
  card.write_root(concat({
      short_entry("LIVE    JPG", 0x20, 0x00010100, 512),
      short_entry("\xE5" "REE    JPG", 0x20, 0x0200, 512),    // 0x10200 free
      short_entry("\xE5" "EXT    JPG", 0x20, 0x0300, 512),    // 0x10300 used, 0x20300 free
      short_entry("\xE5" "ONE    JPG", 0x20, 0x0400, 512),    // both used
      short_entry("STAYS   JPG", 0x20, 0x0500, 512),          // live: never inferred
  }));
  auto volume = card.open();
  ASSERT_TRUE(volume);
  auto& t = volume->table;
  t[0x10100] = kFatEndOfChain;
  t[0x10300] = kFatEndOfChain;
  t[0x10400] = kFatEndOfChain;
  t[0x20400] = kFatEndOfChain;
  t[0x0500] = kFatEndOfChain;
  volume->index_allocation();
  const auto found = test::walk_root(*volume);
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(clusters_of(*volume, found[1]), std::vector<std::uint32_t>{0x10200});
  EXPECT_TRUE(found[1].start_inferred);
  EXPECT_EQ(notes_text(found[1]), "start position inferred from neighbouring files; deleted, assumed stored in one run");
  EXPECT_EQ(clusters_of(*volume, found[2]), std::vector<std::uint32_t>{0x20300});
  EXPECT_TRUE(found[2].start_inferred);
  // Both 0x10400 and 0x20400 are taken, so the stored number is kept and no inference is claimed.
  EXPECT_EQ(clusters_of(*volume, found[3]), std::vector<std::uint32_t>{0x0400});
  EXPECT_FALSE(found[3].start_inferred);
  EXPECT_EQ(clusters_of(*volume, found[4]), std::vector<std::uint32_t>{0x0500});
  EXPECT_FALSE(found[4].start_inferred);
}

TEST(WalkFat, FoldersSixtyDeepAreRead) {
  RELVANE_REQUIRE_PROGRAM("mmd");
  // d1/d2/.../d60, with a file in the 48th and one in the 60th folder.
  HandMade card(16, 1, 16384,
                "p=''; for i in $(seq 1 60); do p=\"$p/d$i\"; mmd -i card.img \"::$p\"; "
                "if [ $i -eq 48 ] || [ $i -eq 60 ]; then : > f$i; mcopy -i card.img f$i \"::$p/f$i.txt\"; fi; done");
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  auto volume = card.open();
  ASSERT_TRUE(volume);
  auto found = test::walk_root(*volume);
  // Sorting gives the results a fixed order, so the checks below can use indexes.
  sort_found_files(found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].folder.size(), 48u);
  EXPECT_EQ(found[1].folder.size(), 60u);
  EXPECT_EQ(found[1].name, "f60.txt");
}

TEST(WalkFat, StopFlagEndsTheWalk) {
  HandMade card(16, 4, 16384);
  if (!card.ok()) GTEST_SKIP() << "mkfs.fat is needed";
  card.write_root(short_entry("FILE    TXT", 0x20, 0, 0));
  auto volume = card.open();
  ASSERT_TRUE(volume);
  // Set before the walk begins, so even the one entry in the root must not be reported.
  // walk_volume is called directly here because the test has to pass its own flag.
  std::atomic<bool> stop{true};
  VolumeWalk state;
  std::vector<FoundFile> found;
  walk_volume(*volume, volume->root_task(), stop, state, found);
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace relvane

// The rules of the document, archive and database carvers on small hand-made
// files that show one rule each.
#include <string>
#include <vector>

#include "carve/crc32.h"
#include "carve_test_util.h"

namespace relvane {
namespace {

using test::ByteWriter;
using test::carve_at;
using test::to_bytes;

// The file at sector 1 of an image, followed by `after` bytes of `value`.
std::optional<CarveHit> carve_followed_by(const std::vector<std::byte>& file, std::size_t after, unsigned value = 0) {
  auto image = test::random_bytes(512, 5);
  image.insert(image.end(), file.begin(), file.end());
  image.insert(image.end(), after, std::byte(value));
  return carve_at(image, 512);
}

// A PDF of one object and a cross-reference table, with `padding` spaces
// between them, ending with its startxref line (the caller adds "%%EOF").
std::string pdf_text(std::size_t padding) {
  std::string text = "%PDF-1.4\n1 0 obj << >> endobj\n" + std::string(padding, ' ');
  const auto xref = text.size();
  return text + "xref\n0 1\n0000000000 65535 f \ntrailer << >>\nstartxref\n" + std::to_string(xref) + "\n";
}

// An incremental update of the PDF text whose section was at prev: an
// object, a section naming prev, and the update's own end.
std::string with_update(std::string text, std::size_t prev) {
  text += "2 0 obj << >> endobj\n";
  const auto xref = text.size();
  return text + "xref\n2 1\n0000000020 00000 n \ntrailer << /Prev " + std::to_string(prev) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\r\n";
}

TEST(CarvePdf, EndsAfterTheEndMarkerItsCrossReferenceProves) {
  const auto pdf = to_bytes(pdf_text(100) + "%%EOF\n");
  EXPECT_EQ(carve_followed_by(pdf, 2048), (CarveHit{"pdf", pdf.size(), CarveEnd::Proven}));
  // At most two line-end bytes belong to it.
  const auto crlf = to_bytes(pdf_text(100) + "%%EOF\r\n\n");
  EXPECT_EQ(carve_followed_by(crlf, 2048), (CarveHit{"pdf", crlf.size() - 1, CarveEnd::Proven}));
  // Non-zero bytes after it that hold no other marker: it still ends there.
  EXPECT_EQ(carve_followed_by(pdf, 2048, 0x20), (CarveHit{"pdf", pdf.size(), CarveEnd::Proven}));
  // A startxref that points at no cross-reference section: an estimate.
  auto wrong = pdf_text(100);
  wrong.replace(wrong.rfind("130"), 3, "131");
  EXPECT_EQ(carve_followed_by(to_bytes(wrong + "%%EOF\n"), 2048),
            (CarveHit{"pdf", wrong.size() + 6, CarveEnd::Estimated}));
  // No marker, or no version digit: nothing.
  EXPECT_FALSE(carve_followed_by(to_bytes(pdf_text(100)), 2048, 0x20).has_value());
  auto no_version = pdf;
  no_version[5] = std::byte{'x'};
  EXPECT_FALSE(carve_followed_by(no_version, 2048).has_value());
}

TEST(CarvePdf, FollowsIncrementalUpdatesThatPointBack) {
  const std::string first = pdf_text(100) + "%%EOF\n";
  const auto updated = to_bytes(with_update(first, 130));
  EXPECT_EQ(carve_followed_by(updated, 2048), (CarveHit{"pdf", updated.size(), CarveEnd::Proven}));
  // Old data after the end marker, then another PDF's end: its section does
  // not name this one's, so the file ends at its own marker.
  auto slack = first + std::string(300, 'o');
  const auto other = to_bytes(with_update(slack, 7777));
  EXPECT_EQ(carve_followed_by(other, 2048), (CarveHit{"pdf", first.size(), CarveEnd::Proven}));
  // A marker that ends exactly on a sector boundary ends the file there.
  const std::size_t padding = 1024 - pdf_text(900).size() - 6 + 900;
  const auto aligned = pdf_text(padding) + "%%EOF\n";
  ASSERT_EQ(aligned.size(), 1024u);
  const auto followed = to_bytes(with_update(aligned, 30 + padding));
  EXPECT_EQ(carve_followed_by(followed, 2048), (CarveHit{"pdf", 1024, CarveEnd::Proven}));
}

TEST(CarvePdf, ALinearizedFilesFirstMarkerDoesNotEndIt) {
  // The first page's section ends with "startxref 0"; the file's own end
  // comes after the rest of its objects.
  std::string text = "%PDF-1.5\n1 0 obj << /Linearized 1 >> endobj\n";
  const auto xref = text.size();
  text += "xref\n0 1\n0000000000 65535 f \ntrailer << >>\nstartxref\n0\n%%EOF\n";
  text += "2 0 obj << >> endobj\n" + std::string(400, ' ') + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  EXPECT_EQ(carve_followed_by(to_bytes(text), 2048), (CarveHit{"pdf", text.size(), CarveEnd::Proven}));
}

struct ZipEntry {
  std::string name;
  std::string data;
  bool descriptor = false;  // sizes after the data, zeros in the local header
};

// A stored ZIP archive of the entries with its central directory and end
// record; zip64_end writes an end record whose directory offset is FFFFFFFF.
std::vector<std::byte> make_zip(const std::vector<ZipEntry>& entries, const std::string& comment = "",
                                bool zip64_end = false) {
  ByteWriter w(true);
  std::vector<std::size_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(w.bytes().size());
    const auto size = static_cast<std::uint32_t>(e.data.size());
    w.at(w.bytes().size()).text("PK\x03\x04").u16(20).u16(e.descriptor ? 8 : 0).u16(0).u32(0).u32(0);
    w.u32(e.descriptor ? 0 : size).u32(e.descriptor ? 0 : size);
    w.u16(static_cast<unsigned>(e.name.size())).u16(0).text(e.name).text(e.data);
    if (e.descriptor) w.text("PK\x07\x08").u32(0).u32(size).u32(size);
  }
  const std::size_t directory = w.bytes().size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto size = static_cast<std::uint32_t>(entries[i].data.size());
    w.at(w.bytes().size()).text("PK\x01\x02").u16(20).u16(20).u16(0).u16(0).u32(0).u32(0).u32(size).u32(size);
    w.u16(static_cast<unsigned>(entries[i].name.size())).u16(0).u16(0).u16(0).u16(0).u32(0);
    w.u32(static_cast<std::uint32_t>(offsets[i])).text(entries[i].name);
  }
  const auto directory_size = static_cast<std::uint32_t>(w.bytes().size() - directory);
  w.at(w.bytes().size()).text("PK\x05\x06").u16(0).u16(0).u16(static_cast<unsigned>(entries.size()));
  w.u16(static_cast<unsigned>(entries.size())).u32(directory_size);
  w.u32(zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory)).u16(static_cast<unsigned>(comment.size()));
  w.text(comment);
  return w.bytes();
}

TEST(CarveZip, WalksToTheEndRecordAndItsComment) {
  const auto zip = make_zip({{"a.txt", std::string(300, 'a')}, {"b/c.txt", "hello"}}, "a comment");
  EXPECT_EQ(carve_followed_by(zip, 1024, 0x50), (CarveHit{"zip", zip.size(), CarveEnd::Proven}));
  // A record type that is not one of a ZIP's: nothing.
  auto broken = zip;
  broken[30 + 5 + 300 + 3] = std::byte{0x09};
  EXPECT_FALSE(carve_followed_by(broken, 1024).has_value());
}

TEST(CarveZip, SearchesForTheEndWhenSizesFollowTheData) {
  // The data holds a stray end record whose directory does not end there.
  std::string stray = "xxPK\x05\x06";
  stray += std::string(16, '\x01');
  const auto zip = make_zip({{"a.txt", stray + std::string(200, 'a'), true}, {"b.txt", "b", true}});
  EXPECT_EQ(carve_followed_by(zip, 1024), (CarveHit{"zip", zip.size(), CarveEnd::Proven}));
  // A ZIP64 end record (offset FFFFFFFF) is taken without that test; with
  // no ZIP64 record to check its directory against, its end is as it says.
  const auto zip64 = make_zip({{"a.txt", std::string(200, 'a'), true}}, "", true);
  EXPECT_EQ(carve_followed_by(zip64, 1024), (CarveHit{"zip", zip64.size(), CarveEnd::FromHeader}));
  // A directory entry that points at no local header: from the header.
  auto moved = zip;
  moved[zip.size() - 22 - 51 + 42] = std::byte{0x07};  // b.txt's local header offset
  EXPECT_EQ(carve_followed_by(moved, 1024), (CarveHit{"zip", zip.size(), CarveEnd::FromHeader}));
  // No end record within reach: nothing.
  const auto cut = std::vector(zip.begin(), zip.end() - 22);
  EXPECT_FALSE(carve_followed_by(cut, 1024).has_value());
}

TEST(CarveZip, NamesTheKindByItsEntries) {
  const std::string odt_type = "application/vnd.oasis.opendocument.text";
  const struct {
    std::vector<ZipEntry> entries;
    const char* extension;
  } cases[] = {
      {{{"[Content_Types].xml", "x"}, {"word/document.xml", "x"}}, "docx"},
      {{{"mimetype", "whatever"}, {"word/document.xml", "x"}}, "docx"},
      {{{"[Content_Types].xml", "x"}, {"xl/workbook.xml", "x"}}, "xlsx"},
      {{{"[Content_Types].xml", "x"}, {"ppt/presentation.xml", "x"}}, "pptx"},
      {{{"mimetype", odt_type}, {"content.xml", "x"}}, "odt"},
      {{{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}}, "ods"},
      {{{"mimetype", "application/vnd.oasis.opendocument.presentation"}}, "odp"},
      {{{"mimetype", "application/epub+zip"}, {"OEBPS/content.opf", "x"}}, "epub"},
      // The package rule comes before the Java archive rule.
      {{{"META-INF/MANIFEST.MF", "x"}, {"AndroidManifest.xml", "x"}, {"classes.dex", "x"}}, "apk"},
      {{{"META-INF/", ""}, {"META-INF/MANIFEST.MF", "x"}, {"A.class", "x"}}, "jar"},
      // An archive that starts with a mimetype entry is never a package.
      {{{"mimetype", "text/plain"}, {"AndroidManifest.xml", "x"}}, "zip"},
      {{{"a.txt", "x"}, {"mimetype", odt_type}}, "zip"},
      // Entries written with sizes after their data: the names come from the
      // central directory.
      {{{"[Content_Types].xml", "x", true}, {"_rels/.rels", "x", true}, {"word/document.xml", "x", true}}, "docx"},
      {{{"META-INF/", "", true}, {"META-INF/MANIFEST.MF", "x", true}}, "jar"},
  };
  for (const auto& c : cases) {
    const auto zip = make_zip(c.entries);
    const auto hit = carve_followed_by(zip, 1024);
    ASSERT_TRUE(hit.has_value()) << c.extension;
    EXPECT_EQ(*hit, (CarveHit{c.extension, zip.size(), CarveEnd::Proven}));
  }
}

TEST(CarveZip, StepsOverTheSigningBlockOfAnAndroidPackage) {
  const auto zip = make_zip({{"AndroidManifest.xml", std::string(100, 'm')}, {"classes.dex", std::string(80, 'd')}});
  // The block goes between the last entry's data and the central directory.
  const std::size_t directory = 30 + 19 + 100 + 30 + 11 + 80;
  ByteWriter block(true);
  block.u32(200).u32(0).fill(176, 0x42).u32(200).u32(0).text("APK Sig Block 42");
  std::vector<std::byte> apk(zip.begin(), zip.begin() + directory);
  apk.insert(apk.end(), block.bytes().begin(), block.bytes().end());
  apk.insert(apk.end(), zip.begin() + directory, zip.end());
  // The end record's directory offset moves with the block.
  const std::size_t end_record = apk.size() - 22;
  const auto new_offset = static_cast<std::uint32_t>(directory + block.bytes().size());
  for (int i = 0; i < 4; ++i) apk[end_record + 16 + i] = std::byte(static_cast<unsigned char>(new_offset >> (8 * i)));
  EXPECT_EQ(carve_followed_by(apk, 1024), (CarveHit{"apk", apk.size(), CarveEnd::Proven}));
  // Without its magic text the block is not a ZIP record: nothing.
  auto broken = apk;
  broken[directory + 208] = std::byte{'X'};
  EXPECT_FALSE(carve_followed_by(broken, 1024).has_value());
}

// A compound file header with the sector shift, FAT sector count and the
// header's list of FAT sectors, and sectors after it as given.
std::vector<std::byte> compound_file(unsigned shift, std::uint32_t fat_sectors, std::uint32_t first_directory) {
  ByteWriter w(true);
  w.text("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1").fill(16, 0).u16(0x3E).u16(3).u16(0xFFFE).u16(shift).u16(6);
  w.fill(10, 0).u32(fat_sectors).u32(first_directory);
  w.at(76);
  for (std::uint32_t i = 0; i < 109; ++i) w.u32(i < fat_sectors ? i : 0xFFFFFFFF);
  w.at(std::size_t{1} << shift);
  return w.bytes();
}

// Writes the sector at index s (counted after the header) of a file with the
// given sector size, filled with 32-bit entries.
void put_sector(std::vector<std::byte>& file, std::size_t sector, std::uint32_t s, std::uint32_t used,
                std::uint32_t used_value) {
  const std::size_t at = (std::size_t{s} + 1) * sector;
  if (file.size() < at + sector) file.resize(at + sector);
  for (std::size_t i = 0; i < sector / 4; ++i) {
    const std::uint32_t v = i < used ? used_value : 0xFFFFFFFF;
    for (int b = 0; b < 4; ++b) file[at + 4 * i + b] = std::byte(static_cast<unsigned char>(v >> (8 * b)));
  }
}

void put_name(std::vector<std::byte>& file, std::size_t at, const std::string& name) {
  if (file.size() < at + 2 * name.size()) file.resize(at + 2 * name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    file[at + 2 * i] = std::byte(static_cast<unsigned char>(name[i]));
    file[at + 2 * i + 1] = std::byte{0};
  }
}

TEST(CarveOle, EstimatesTheLengthFromTheLastUsedFatEntry) {
  // 4096-byte sectors, one FAT sector of which 9 entries are used: the file
  // is the header and 9 sectors.
  auto big = compound_file(12, 1, 1);
  put_sector(big, 4096, 0, 9, 0xFFFFFFFE);
  put_name(big, 2 * 4096 + 0, "WordDocument");
  big.resize(10 * 4096);
  EXPECT_EQ(carve_followed_by(big, 8192, 0x77), (CarveHit{"doc", 10 * 4096, CarveEnd::Estimated}));
  // 512-byte sectors, two FAT sectors, the last one 30 entries in use.
  auto small = compound_file(9, 2, 2);
  put_sector(small, 512, 0, 128, 0xFFFFFFFE);
  put_sector(small, 512, 1, 30, 0xFFFFFFFE);
  put_name(small, 3 * 512 + 128, "Workbook");
  small.resize((128 + 30 + 1) * 512);
  EXPECT_EQ(carve_followed_by(small, 4096, 0x77), (CarveHit{"xls", (128 + 30 + 1) * 512, CarveEnd::Estimated}));
  // A last FAT sector that is all free counts in full; cut to the image's end.
  auto free_fat = compound_file(9, 1, 1);
  put_sector(free_fat, 512, 0, 0, 0);
  put_name(free_fat, 2 * 512 + 64, "PowerPoint Document");
  EXPECT_EQ(carve_followed_by(free_fat, 70000, 0x77), (CarveHit{"ppt", 129 * 512, CarveEnd::Estimated}));
  EXPECT_EQ(carve_followed_by(free_fat, 3000, 0x77), (CarveHit{"ppt", free_fat.size() + 3000, CarveEnd::Estimated}));
}

TEST(CarveOle, NothingForAnImplausibleHeaderAndOleForUnknownStreams) {
  auto plain = compound_file(9, 1, 1);
  put_sector(plain, 512, 0, 3, 0xFFFFFFFE);
  put_name(plain, 2 * 512, "Contents");
  plain.resize(4 * 512);
  EXPECT_EQ(carve_followed_by(plain, 1024), (CarveHit{"ole", 4 * 512, CarveEnd::Estimated}));
  EXPECT_FALSE(carve_followed_by(compound_file(10, 1, 1), 4096).has_value());
  EXPECT_FALSE(carve_followed_by(compound_file(9, 0, 1), 4096).has_value());
  EXPECT_FALSE(carve_followed_by(compound_file(9, 100001, 1), 4096).has_value());
}

// A 7z archive whose next header (`size` bytes of 0x17, an encoded header)
// stands `offset` bytes after the start header, with both checksums right.
std::vector<std::byte> seven_zip(std::uint32_t offset, std::uint32_t size) {
  ByteWriter w(true);
  w.text("7z\xBC\xAF\x27\x1C").u8(0).u8(4).u32(0).u32(offset).u32(0).u32(size).u32(0).u32(0);
  w.fill(offset, 0x11).fill(size, 0x17);
  auto bytes = w.bytes();
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) bytes[at + b] = std::byte(static_cast<unsigned char>(v >> (8 * b)));
  };
  put(28, carve::crc32_update(0, std::span(bytes).subspan(32 + offset, size)));
  put(8, carve::crc32_update(0, std::span(bytes).subspan(12, 20)));
  return bytes;
}

TEST(Carve7z, EndsAfterTheNextHeaderWhoseChecksumHolds) {
  const auto archive = seven_zip(1000, 90);
  EXPECT_EQ(carve_followed_by(archive, 512, 0x33), (CarveHit{"7z", 1122, CarveEnd::Proven}));
  // The next header's checksum fails (cut before it): from the header.
  auto cut = archive;
  cut[1100] = std::byte{0x55};
  EXPECT_EQ(carve_followed_by(cut, 512, 0x33), (CarveHit{"7z", 1122, CarveEnd::FromHeader}));
  // The start header's own checksum fails: no 7z header at all.
  auto broken = archive;
  broken[15] = std::byte{0x01};
  EXPECT_FALSE(carve_followed_by(broken, 512, 0x33).has_value());
  ByteWriter overflow(true);
  overflow.text("7z\xBC\xAF\x27\x1C").u8(0).u8(4).u32(0).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(64).u32(0).fill(200, 0);
  auto overflowing = overflow.bytes();
  const auto crc = carve::crc32_update(0, std::span(overflowing).subspan(12, 20));
  for (int b = 0; b < 4; ++b) overflowing[8 + b] = std::byte(static_cast<unsigned char>(crc >> (8 * b)));
  EXPECT_FALSE(carve_followed_by(overflowing, 512).has_value());
}

// A database header of `pages` pages; a sound one has its change counter
// equal to the version it was written with, the schema's b-tree on page 1
// and an empty b-tree leaf as its last page.
std::vector<std::byte> database(unsigned page_size, std::uint32_t pages, bool sound = true) {
  ByteWriter w(false);
  w.text(std::string("SQLite format 3\0", 16)).u16(page_size).fill(6, 1).u32(7).u32(pages).fill(60, 0);
  w.u32(sound ? 7 : 8).u32(3).u8(13).u16(0).u16(0).u16(0).u8(0);
  const std::uint64_t size = (page_size == 1 ? 65536 : page_size) * std::uint64_t{pages};
  if (pages > 1 && size < 1u << 20) {
    w.at(static_cast<std::size_t>(size - (page_size == 1 ? 65536 : page_size))).u8(13).u16(0).u16(0);
    w.u16(page_size == 1 ? 0 : page_size).u8(0);  // no cells: the content area starts at the page's end
  }
  return w.bytes();
}

TEST(CarveSqlite, TakesPageSizeTimesPageCount) {
  EXPECT_EQ(carve_followed_by(database(1024, 3), 4096), (CarveHit{"db", 3072, CarveEnd::Proven}));
  EXPECT_EQ(carve_followed_by(database(1, 2), 140000), (CarveHit{"db", 131072, CarveEnd::Proven}));
  // A counter that does not match: the page count is only the header's word.
  EXPECT_EQ(carve_followed_by(database(1024, 3, false), 4096), (CarveHit{"db", 3072, CarveEnd::FromHeader}));
  // A last page that is no page of a database (cut off, old data after it).
  auto cut = database(1024, 3);
  cut.resize(2048);
  EXPECT_EQ(carve_followed_by(cut, 4096, 0xEE), (CarveHit{"db", 3072, CarveEnd::FromHeader}));
  EXPECT_FALSE(carve_followed_by(database(1000, 3), 4096).has_value());
  EXPECT_FALSE(carve_followed_by(database(256, 3), 4096).has_value());
  EXPECT_FALSE(carve_followed_by(database(4096, 0), 4096).has_value());
}

}  // namespace
}  // namespace relvane

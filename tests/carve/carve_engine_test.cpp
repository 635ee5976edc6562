// The read window, the signature table with the acceptance rule, and the
// rules of each photo carver on small hand-made files that show one rule each.
#include <cstring>
#include <string>

#include "carve/carvers.h"
#include "carve/crc32.h"
#include "carve_test_util.h"

namespace relvane {
namespace {

using test::ByteWriter;
using test::carve_at;
using test::to_bytes;

// Counts the reads that reach the image.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::span<const std::byte> bytes) : inner_(bytes) {}
  std::uint64_t length() const override { return inner_.length(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    ++reads;
    return inner_.read_at(offset, buffer);
  }
  mutable int reads = 0;

 private:
  MemorySource inner_;
};

TEST(CarveWindow, ServesOnlyBytesInsideTheImage) {
  const auto image = test::random_bytes(1000, 3);
  const MemorySource source(image);
  CarveWindow window(source, 100);
  EXPECT_EQ(window.available(), 900u);
  ASSERT_TRUE(window.bytes_at(890, 10).has_value());
  EXPECT_EQ((*window.bytes_at(890, 10))[9], image[999]);
  EXPECT_FALSE(window.bytes_at(891, 10).has_value());
  EXPECT_FALSE(window.bytes_at(UINT64_MAX - 1, 4).has_value());
  EXPECT_FALSE(window.u32_le(897).has_value());
  EXPECT_EQ(CarveWindow(source, 1000).available(), 0u);
  EXPECT_EQ(CarveWindow(source, 5000).available(), 0u);
  EXPECT_FALSE(CarveWindow(source, 1000).bytes_at(0, 1).has_value());
}

TEST(CarveWindow, ReadsNumbersInBothByteOrders) {
  const auto image = to_bytes("\x01\x02\x03\x04\x05");
  const MemorySource source(image);
  CarveWindow window(source, 1);
  EXPECT_EQ(window.u16_le(0), 0x0302u);
  EXPECT_EQ(window.u32_le(0), 0x05040302u);
  EXPECT_EQ(window.u32_be(0), 0x02030405u);
}

TEST(CarveWindow, WalksByteByByteAtOneImageReadPer256KiB) {
  const std::vector<std::byte> image(1u << 20);
  const CountingSource source(image);
  CarveWindow window(source, 0);
  for (std::uint64_t p = 0; p < CarveWindow::kMinRead; ++p) ASSERT_TRUE(window.u8(p).has_value());
  EXPECT_EQ(source.reads, 1);
  ASSERT_TRUE(window.u8(CarveWindow::kMinRead).has_value());
  EXPECT_EQ(source.reads, 2);
}

TEST(CarveWindow, FindsPatternsAcrossBufferRefillsAndUpToTheEnd) {
  auto image = std::vector<std::byte>(700 * 1024, std::byte{0x55});
  const auto pattern = to_bytes("\xFF\xD9\x42");
  std::memcpy(image.data() + CarveWindow::kMinRead - 1, pattern.data(), 3);  // straddles the first refill
  std::memcpy(image.data() + image.size() - 3, pattern.data(), 3);           // ends at the last byte
  const MemorySource source(image);
  CarveWindow window(source, 0);
  EXPECT_EQ(window.find(pattern, 0, UINT64_MAX), CarveWindow::kMinRead - 1);
  EXPECT_EQ(window.find(pattern, CarveWindow::kMinRead, UINT64_MAX), image.size() - 3);
  // The limit bounds where the pattern may start, not where it ends.
  EXPECT_EQ(window.find(pattern, CarveWindow::kMinRead, image.size() - 2), image.size() - 3);
  EXPECT_FALSE(window.find(pattern, CarveWindow::kMinRead, image.size() - 3).has_value());
  EXPECT_FALSE(window.find(pattern, image.size() - 2, UINT64_MAX).has_value());  // would run past the end
  EXPECT_EQ(window.find_byte(0x42, 0, UINT64_MAX), CarveWindow::kMinRead + 1);
}

// A GIF of one 1x1 image; comment bytes pad it to the wanted length.
std::vector<std::byte> tiny_gif(std::size_t comment) {
  ByteWriter w(true);
  w.text("GIF89a").u16(1).u16(1).u8(0x80).u8(0).u8(0).fill(6, 0);  // global table of 2 colours
  w.u8(0x21).u8(0xFE).u8(static_cast<unsigned>(comment)).fill(comment, 'c').u8(0);
  w.u8(0x2C).u16(0).u16(0).u16(1).u16(1).u8(0).u8(2).u8(2).u8(0x4C).u8(0x01).u8(0);
  w.u8(0x3B);
  return w.bytes();
}

TEST(IdentifySignature, AcceptsHitsOfAtLeast64BytesInsideTheImage) {
  const auto small = tiny_gif(10);
  ASSERT_LT(small.size(), 64u);
  EXPECT_FALSE(carve_at(test::lay_into_image(small, 512, 600), 512).has_value());
  const auto gif = tiny_gif(40);
  const auto hit = carve_at(test::lay_into_image(gif, 512, 600), 512);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, (CarveHit{"gif", gif.size(), CarveEnd::Proven}));
  // In the last 63 bytes of an image nothing can be found.
  auto image = test::random_bytes(1024, 9);
  image.insert(image.end(), gif.begin(), gif.begin() + 40);
  image.resize(image.size() + 23);
  EXPECT_FALSE(carve_at(image, 1024).has_value());
  // A head shorter than 32 bytes is not looked at.
  const MemorySource source(gif);
  EXPECT_FALSE(identify_signature(source, 0, std::span(gif).first(31)).has_value());
}

TEST(IdentifySignature, RejectsALengthPastTheEndOfTheImage) {
  ByteWriter w(true);
  w.text("BM").u32(2000).u32(0).u32(54).u32(40).u32(10).u32(10).u16(1).u16(24).fill(1000, 0);
  const auto bmp = w.bytes();
  EXPECT_FALSE(carve_at(test::lay_into_image(bmp, 512, 0), 512).has_value());
  ASSERT_TRUE(carve_at(test::lay_into_image(bmp, 512, 1000), 512).has_value());
}

TEST(IdentifySignature, NothingForBytesThatStartNoKnownFormat) {
  for (const char* head : {"GIF89a but then garbage follows here and on", "GIF88a: not a GIF version at all, no",
                           "PK\x01\x02 a central directory is not a ZIP start!"}) {
    auto image = to_bytes(head);
    image.resize(4096);
    EXPECT_FALSE(carve_at(image, 0).has_value()) << head;
  }
}

// A JPEG of the given segments followed by entropy-coded data and its end.
std::vector<std::byte> jpeg(std::string_view before_scan, std::string_view entropy) {
  ByteWriter w(false);
  w.u8(0xFF).u8(0xD8).text(before_scan);
  w.u8(0xFF).u8(0xDA).u16(8).fill(6, 1);
  w.text(entropy).fill(64, 0x12).u8(0xFF).u8(0xD9);
  return w.bytes();
}

const std::string_view kApp0("\xFF\xE0\x00\x06JFIF", 8);

TEST(CarveJpeg, StuffedBytesAndRestartMarkersDoNotEndTheScan) {
  const auto file = jpeg(kApp0, std::string_view("\x11\xFF\x00\x22\xFF\xD3\x33\xFF\xFF\xFF\x00\x44", 12));
  auto hit = carve_at(test::lay_into_image(file, 512, 900), 512);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, (CarveHit{"jpg", file.size(), CarveEnd::Proven}));
  // Fill bytes before the end marker: FF FF D9 ends at the D9.
  auto filled = jpeg(kApp0, "");
  filled.insert(filled.end() - 2, std::byte{0xFF});
  hit = carve_at(test::lay_into_image(filled, 512, 900), 512);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->length, filled.size());
}

TEST(CarveJpeg, NothingWithoutAScanOrWithABadStart) {
  std::vector<std::byte> cases[] = {
      // The end marker before any start of scan.
      to_bytes(std::string("\xFF\xD8") + std::string(kApp0) + "\xFF\xD9" + std::string(100, '\0')),
      // A first segment that cannot start a JPEG (DRI).
      jpeg(std::string_view("\xFF\xDD\x00\x04\x00\x01", 6), ""),
      // A second start of image.
      jpeg(std::string(kApp0) + "\xFF\xD8", ""),
      // A segment length below 2.
      jpeg(std::string_view("\xFF\xE1\x00\x01", 4), ""),
  };
  for (const auto& file : cases) EXPECT_FALSE(carve_at(test::lay_into_image(file, 512, 900), 512).has_value());
  // Entropy-coded data that never ends.
  auto open = jpeg(kApp0, "");
  open.resize(open.size() - 2);
  EXPECT_FALSE(carve_at(test::lay_into_image(open, 512, 0), 512).has_value());
}

// A PNG of IHDR, one chunk of the given type and IEND, each with its CRC.
std::vector<std::byte> png(std::string_view second_chunk_type) {
  ByteWriter w(false);
  const auto chunk = [&](std::string_view type, std::size_t length, unsigned fill) {
    const std::size_t at = w.bytes().size();
    w.at(at).u32(static_cast<std::uint32_t>(length)).text(type).fill(length, fill);
    w.u32(carve::crc32_update(0, std::span(w.bytes()).subspan(at + 4, length + 4)));
  };
  w.text("\x89PNG\r\n\x1a\n");
  chunk("IHDR", 13, 1);
  chunk(second_chunk_type, 20, 7);
  chunk("IEND", 0, 0);
  return w.bytes();
}

TEST(CarvePng, EndsAfterIendUnlessAChunkTypeIsNotLetters) {
  const auto good = png("IDAT");
  EXPECT_EQ(carve_at(test::lay_into_image(good, 512, 900), 512), (CarveHit{"png", good.size(), CarveEnd::Proven}));
  // A chunk whose CRC fails (damaged, or zeros read from an unreadable
  // sector): the walk still ends after IEND, but that end is no longer proven.
  auto damaged = good;
  damaged[33 + 8 + 5] = std::byte{0};
  EXPECT_EQ(carve_at(test::lay_into_image(damaged, 512, 900), 512),
            (CarveHit{"png", good.size(), CarveEnd::Estimated}));
  EXPECT_FALSE(carve_at(test::lay_into_image(png("ID4T"), 512, 900), 512).has_value());
  EXPECT_FALSE(carve_at(test::lay_into_image(png("ID T"), 512, 900), 512).has_value());
}

TEST(CarveGif, NeedsAnImageBeforeItsTrailer) {
  ByteWriter w(true);
  w.text("GIF89a").u16(1).u16(1).u8(0).u8(0).u8(0);
  for (int i = 0; i < 4; ++i) w.u8(0x21).u8(0xFE).u8(20).fill(20, 'c').u8(0);
  w.u8(0x3B);
  EXPECT_FALSE(carve_at(test::lay_into_image(w.bytes(), 512, 900), 512).has_value());
}

TEST(CarveGif, SkipsLocalColourTables) {
  ByteWriter w(true);
  w.text("GIF87a").u16(4).u16(4).u8(0).u8(0).u8(0);
  w.u8(0x2C).u16(0).u16(0).u16(4).u16(4).u8(0x82).fill(24, 0x3B);  // local table of 8 colours
  w.u8(2).u8(30).fill(30, 0x3B).u8(0).u8(0x3B);
  const auto hit = carve_at(test::lay_into_image(w.bytes(), 512, 900), 512);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->length, w.bytes().size());
}

// A 24-bit BMP whose file size is the header and 20 rows of 32 bytes (10
// pixels and padding), or `size` when given.
std::vector<std::byte> bmp(std::uint32_t header_size, std::int32_t width, std::int32_t height,
                           std::uint32_t size = 0) {
  if (size == 0) size = 14 + header_size + 20 * 32;
  ByteWriter w(true);
  w.text("BM").u32(size).u32(0).u32(14 + header_size).u32(header_size);
  w.u32(static_cast<std::uint32_t>(width)).u32(static_cast<std::uint32_t>(height)).u16(1).u16(24).u32(0);
  w.at(size - 1).u8(0);
  return w.bytes();
}

TEST(CarveBmp, TakesTheFileSizeOfAPlausibleHeader) {
  // Proven when the rows reach exactly to the file size.
  EXPECT_EQ(carve_at(test::lay_into_image(bmp(40, 10, -20), 512, 900), 512), (CarveHit{"bmp", 694, CarveEnd::Proven}));
  EXPECT_EQ(carve_at(test::lay_into_image(bmp(124, 10, 20), 512, 900), 512), (CarveHit{"bmp", 778, CarveEnd::Proven}));
  // A size field that the rows do not match: the header's word alone.
  EXPECT_EQ(carve_at(test::lay_into_image(bmp(40, 10, 20, 1000), 512, 900), 512),
            (CarveHit{"bmp", 1000, CarveEnd::FromHeader}));
  EXPECT_FALSE(carve_at(test::lay_into_image(bmp(12, 10, 10), 512, 900), 512).has_value());  // OS/2 core header
  EXPECT_FALSE(carve_at(test::lay_into_image(bmp(40, 0, 10), 512, 900), 512).has_value());
  EXPECT_FALSE(carve_at(test::lay_into_image(bmp(40, 10, 0), 512, 900), 512).has_value());
  EXPECT_FALSE(carve_at(test::lay_into_image(bmp(40, 70000, 10), 512, 900), 512).has_value());
}

// A TIFF whose first directory at 8 holds the given entries (tag, type,
// count, value) and points to next; data areas are written by the caller.
ByteWriter tiff(bool little, const std::vector<std::array<std::uint32_t, 4>>& entries, std::uint32_t next = 0) {
  ByteWriter w(little);
  w.text(little ? std::string_view("II*\0", 4) : std::string_view("MM\0*", 4)).u32(8);
  w.u16(static_cast<unsigned>(entries.size()));
  for (const auto& e : entries) {
    w.u16(e[0]).u16(e[1]).u32(e[2]);
    if (e[1] == 3 && e[2] == 1)
      w.u16(e[3]).u16(0);  // a short stored inline sits in the first two bytes
    else
      w.u32(e[3]);
  }
  w.u32(next);
  return w;
}

TEST(CarveTiff, EndsAtTheFurthestStripAndIsAnEstimate) {
  for (bool little : {true, false}) {
    // Two strips; the second one ends furthest.
    auto w = tiff(little, {{256, 3, 1, 4}, {273, 4, 2, 400}, {279, 4, 2, 408}});
    w.at(400).u32(1000).u32(3000).u32(500).u32(900);
    w.at(3899).u8(0);
    const auto hit = carve_at(test::lay_into_image(w.bytes(), 512, 5000), 512);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, (CarveHit{"tif", 3900, CarveEnd::Estimated}));
    // Cut by the end of the image: the estimate ends there.
    const auto cut = carve_at(test::lay_into_image(std::span(w.bytes()).first(2000), 512, 0), 512);
    EXPECT_EQ(cut, (CarveHit{"tif", 2000, CarveEnd::Estimated}));
  }
}

TEST(CarveTiff, FollowsDirectoryChainsAndVisitsALoopOnce) {
  // Directory 8 points to 300, which points back to 8; 300's strip ends at 5000.
  auto w = tiff(true, {{256, 3, 1, 4}}, 300);
  w.at(300).u16(2).u16(273).u16(4).u32(1).u32(4000).u16(279).u16(4).u32(1).u32(1000).u32(8);
  w.at(4999).u8(0);
  EXPECT_EQ(carve_at(test::lay_into_image(w.bytes(), 512, 900), 512), (CarveHit{"tif", 5000, CarveEnd::Estimated}));
}

TEST(CarveTiff, TheFirstDirectoryMustBeSound) {
  const std::vector<std::vector<std::array<std::uint32_t, 4>>> bad = {
      {{256, 3, 1, 4}, {257, 14, 1, 4}},  // an unknown type
      {{257, 3, 1, 4}, {256, 3, 1, 4}},   // tags out of order
      {},                                 // no entries
  };
  for (const auto& entries : bad) {
    auto w = tiff(true, entries);
    w.at(999).u8(0);
    EXPECT_FALSE(carve_at(test::lay_into_image(w.bytes(), 512, 900), 512).has_value());
  }
}

struct RawCase {
  const char* header;  // 4 bytes
  const char* make;    // nullptr: no Make tag
  bool dng;
  const char* extension;
};

TEST(CarveTiff, NamesRawsByHeaderMakeAndDngVersion) {
  const RawCase cases[] = {
      {"IIRO", "NIKON", false, "orf"},   {"IIU\0", "Canon", false, "rw2"}, {"II*\0", "Canon", true, "cr2"},
      {"II*\0", "Leica", true, "dng"},   {"II*\0", "NIKON CORPORATION", true, "dng"},
      {"II*\0", "NIKON CORPORATION", false, "nef"}, {"II*\0", "SONY", false, "arw"},
      {"II*\0", "PENTAX Corporation", false, "pef"}, {"II*\0", "Samsung Techwin", false, "srw"},
      {"II*\0", "Leica", false, "tif"}, {"II*\0", nullptr, false, "tif"},
  };
  for (const auto& c : cases) {
    std::vector<std::array<std::uint32_t, 4>> entries{{256, 3, 1, 4}};
    if (c.make) entries.push_back({271, 2, static_cast<std::uint32_t>(std::strlen(c.make) + 1), 600});
    entries.push_back({273, 4, 1, 700});
    entries.push_back({279, 4, 1, 300});
    if (c.dng) entries.push_back({50706, 1, 4, 0x00000401});
    auto w = tiff(true, entries);
    w.at(0).text(std::string_view(c.header, 4));
    if (c.make) w.at(600).text(c.make).u8(0);
    w.at(999).u8(0);
    const auto hit = carve_at(test::lay_into_image(w.bytes(), 512, 900), 512);
    ASSERT_TRUE(hit.has_value()) << c.extension;
    EXPECT_EQ(*hit, (CarveHit{c.extension, 1000, CarveEnd::Estimated})) << (c.make ? c.make : "no make");
  }
  // "CR" at 8 marks a Canon raw whatever its make.
  auto w = tiff(true, {{256, 3, 1, 4}}).at(4).u32(16).at(8).text("CR").u16(2).u16(0);
  w.at(16).u16(2).u16(273).u16(4).u32(1).u32(700).u16(279).u16(4).u32(1).u32(300).u32(0).at(999).u8(0);
  EXPECT_EQ(carve_at(test::lay_into_image(w.bytes(), 512, 900), 512)->extension, "cr2");
}

TEST(CarveTiff, FollowsExifAndSubDirectoriesButNotPastOneGiB) {
  // The Exif directory at 200 holds a thumbnail that ends at 6000; an entry
  // whose data would end beyond 1 GiB is ignored.
  auto w = tiff(true, {{256, 3, 1, 4}, {273, 4, 1, 0x3FFFFFF0}, {279, 4, 1, 0x100}, {34665, 4, 1, 200}});
  w.at(200).u16(2).u16(513).u16(4).u32(1).u32(5000).u16(514).u16(4).u32(1).u32(1000).u32(0);
  w.at(5999).u8(0);
  EXPECT_EQ(carve_at(test::lay_into_image(w.bytes(), 512, 900), 512), (CarveHit{"tif", 6000, CarveEnd::Estimated}));
}

TEST(CarveRaf, EndsAfterItsFurthestPartOrAtTheImageEnd) {
  ByteWriter w(false);
  w.text("FUJIFILMCCD-RAW 0201FF383501").at(84).u32(2000).u32(500).u32(3000).u32(100).u32(2500).u32(1000);
  w.at(3499).u8(0);
  EXPECT_EQ(carve_at(test::lay_into_image(w.bytes(), 512, 900), 512), (CarveHit{"raf", 3500, CarveEnd::Estimated}));
  EXPECT_EQ(carve_at(test::lay_into_image(std::span(w.bytes()).first(1500), 512, 0), 512),
            (CarveHit{"raf", 1500, CarveEnd::Estimated}));
  ByteWriter small(false);
  small.text("FUJIFILMCCD-RAW 0201FF383501").at(84).u32(200).u32(500).at(1999).u8(0);
  EXPECT_FALSE(carve_at(test::lay_into_image(small.bytes(), 512, 900), 512).has_value());
}

}  // namespace
}  // namespace relvane

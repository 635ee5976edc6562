// The rules of the video, audio and ISO-media carvers on small hand-made
// files that show one rule each.
#include <array>
#include <string>
#include <string_view>

#include "carve_test_util.h"

namespace relvane {
namespace {

using test::ByteWriter;
using test::carve_at;

// An ISO base media file: an ftyp box of the brand, then boxes of (type,
// size); an index box (moov, meta) holds one free box that fills it, any
// other box filler bytes; a size of 0 writes a box that runs to the end of
// its file, with no contents.
std::vector<std::byte> boxes(const char* brand, std::initializer_list<std::pair<const char*, std::uint32_t>> list) {
  ByteWriter w(false);
  w.u32(20).text("ftyp").text(brand).u32(0).text("isom");
  for (const auto& [type, size] : list) {
    w.u32(size).text(type);
    const bool index = std::string_view(type) == "moov" || std::string_view(type) == "meta";
    if (index && size >= 16) w.u32(size - 8).text("free").fill(size - 16, 0x11);
    else if (size > 8) w.fill(size - 8, 0x11);
  }
  return w.bytes();
}

// The carve of the file placed at sector 1, followed by bytes of the given
// value (zeros look like no box at all).
std::optional<CarveHit> carve_followed_by(const std::vector<std::byte>& file, std::size_t after, unsigned value = 0) {
  auto image = test::random_bytes(512, 5);
  image.insert(image.end(), file.begin(), file.end());
  image.insert(image.end(), after, std::byte(value));
  return carve_at(image, 512);
}

TEST(CarveIsoMedia, EndsAfterTheLastBoxOfTheFile) {
  // Index after the media data, then zeros: the movie box's place proves the
  // media data's size, and its children fill it.
  const auto mp4 = boxes("isom", {{"mdat", 3000}, {"moov", 400}});
  EXPECT_EQ(carve_followed_by(mp4, 4096), (CarveHit{"mp4", mp4.size(), CarveEnd::Proven}));
  // An index whose children do not fill it proves nothing.
  auto unfilled = mp4;
  unfilled[20 + 3000 + 8 + 3] = std::byte{0x90};
  EXPECT_EQ(carve_followed_by(unfilled, 4096), (CarveHit{"mp4", mp4.size(), CarveEnd::FromHeader}));
  // Index first, media data last: the end is where the media data's size
  // says. Another file's bytes after it stop the walk the same way as zeros.
  const auto before_gif = carve_followed_by(boxes("mp42", {{"moov", 400}, {"free", 8}, {"mdat", 3000}}), 4096, 'G');
  EXPECT_EQ(before_gif, (CarveHit{"mp4", 20 + 400 + 8 + 3000, CarveEnd::FromHeader}));
  // A photo: meta and mdat, no movie box.
  const auto heic = boxes("heic", {{"meta", 300}, {"mdat", 2000}});
  EXPECT_EQ(carve_followed_by(heic, 1024), (CarveHit{"heic", heic.size(), CarveEnd::FromHeader}));
  // Only media data, no index: the end is a guess.
  const auto bare = boxes("isom", {{"mdat", 3000}});
  EXPECT_EQ(carve_followed_by(bare, 1024), (CarveHit{"mp4", bare.size(), CarveEnd::Estimated}));
}

TEST(CarveIsoMedia, BoxesWithoutAUsableSize) {
  // An mdat that runs to the end of its file, with nothing before it: nothing.
  EXPECT_FALSE(carve_followed_by(boxes("isom", {{"mdat", 0}}), 4096, 0x22).has_value());
  // After a movie box: an estimate that ends where that mdat begins.
  EXPECT_EQ(carve_followed_by(boxes("isom", {{"moov", 400}, {"mdat", 0}}), 4096, 0x22),
            (CarveHit{"mp4", 420, CarveEnd::Estimated}));
  // A box that runs past the end of the image: cut to the image's end.
  const auto cut = boxes("qt  ", {{"moov", 400}, {"mdat", 100000}});
  auto image = test::random_bytes(512, 5);
  image.insert(image.end(), cut.begin(), cut.begin() + 5000);
  EXPECT_EQ(carve_at(image, 512), (CarveHit{"mov", 5000, CarveEnd::Estimated}));
  // A size smaller than the box header ends the file before that box.
  EXPECT_EQ(carve_followed_by(boxes("isom", {{"moov", 400}, {"free", 4}}), 1024, 0x22),
            (CarveHit{"mp4", 420, CarveEnd::Proven}));
}

TEST(CarveIsoMedia, ReadsSixtyFourBitBoxSizes) {
  ByteWriter w(false);
  w.u32(16).text("ftyp").text("M4A ").u32(0);
  w.u32(1).text("mdat").u32(0).u32(2016).fill(2000, 0x33);
  w.u32(300).text("moov").u32(292).text("free").fill(284, 0x44);
  EXPECT_EQ(carve_followed_by(w.bytes(), 1024), (CarveHit{"m4a", 16 + 2016 + 300, CarveEnd::Proven}));
  // A large size cut off by the end of the image: the file ends before that box.
  auto image = test::random_bytes(512, 5);
  const auto head = boxes("isom", {{"moov", 400}});
  image.insert(image.end(), head.begin(), head.end());
  for (int b : {0, 0, 0, 1, int{'m'}, int{'d'}, int{'a'}, int{'t'}, 0, 0, 0, 0}) image.push_back(std::byte(b));
  EXPECT_EQ(carve_at(image, 512), (CarveHit{"mp4", 420, CarveEnd::Proven}));
}

TEST(CarveIsoMedia, NamesTheFileByItsMajorBrand) {
  const std::pair<const char*, const char*> brands[] = {
      {"M4V ", "m4v"},  {"M4A ", "m4a"},  {"avif", "avif"}, {"crx ", "cr3"}, {"heic", "heic"}, {"heix", "heic"},
      {"hevc", "heic"}, {"mif1", "heic"}, {"msf1", "heic"}, {"qt  ", "mov"}, {"3gp5", "3gp"},  {"3g2a", "3gp"},
      {"isom", "mp4"},  {"mp42", "mp4"},  {"MSNV", "mp4"},
  };
  for (const auto& [brand, extension] : brands) {
    const auto hit = carve_followed_by(boxes(brand, {{"moov", 100}}), 512);
    ASSERT_TRUE(hit.has_value()) << brand;
    EXPECT_EQ(hit->extension, extension) << brand;
  }
}

TEST(CarveIsoMedia, NothingForAnImplausibleFileTypeBox) {
  for (std::uint32_t size : {12u, 18u, 1028u}) {
    ByteWriter w(false);
    w.u32(size).text("ftyp").text("isom").fill(size > 12 ? size - 12 : 0, 0).u32(400).text("moov").fill(392, 0);
    EXPECT_FALSE(carve_followed_by(w.bytes(), 512).has_value()) << size;
  }
  auto unprintable = boxes("is\x01m", {{"moov", 400}});
  EXPECT_FALSE(carve_followed_by(unprintable, 512).has_value());
}

// A RIFF file `bytes` long whose header says `size`, holding one chunk
// that fills it.
std::vector<std::byte> riff(const char* form, std::uint32_t size, std::size_t bytes) {
  ByteWriter w(true);
  w.text("RIFF").u32(size).text(form).text("data").u32(static_cast<std::uint32_t>(bytes - 20)).fill(bytes - 20, 0x5A);
  return w.bytes();
}

TEST(CarveRiff, TakesTheSizeOfTheRiffChunk) {
  // Proven when the chunks inside add up to it, also with an odd chunk and
  // its pad byte, or with the pad byte left out.
  EXPECT_EQ(carve_followed_by(riff("WAVE", 992, 1000), 512, 7), (CarveHit{"wav", 1000, CarveEnd::Proven}));
  EXPECT_EQ(carve_followed_by(riff("WEBP", 392, 400), 512, 7), (CarveHit{"webp", 400, CarveEnd::Proven}));
  ByteWriter odd(true);
  odd.text("RIFF").u32(4 + 8 + 45 + 1 + 8 + 4).text("WAVE").text("fmt ").u32(45).fill(45, 1).u8(0).text("data").u32(4);
  odd.fill(4, 2);
  EXPECT_EQ(carve_followed_by(odd.bytes(), 512, 7), (CarveHit{"wav", odd.bytes().size(), CarveEnd::Proven}));
  ByteWriter unpadded(true);
  unpadded.text("RIFF").u32(4 + 8 + 45 + 8 + 4).text("WAVE").text("fmt ").u32(45).fill(45, 1).text("data").u32(4);
  unpadded.fill(4, 2);
  EXPECT_EQ(carve_followed_by(unpadded.bytes(), 512, 7),
            (CarveHit{"wav", unpadded.bytes().size(), CarveEnd::Proven}));
  // A header alone, whose chunks do not reach its size: from the header.
  EXPECT_EQ(carve_followed_by(riff("WAVE", 1992, 1000), 1512, 7), (CarveHit{"wav", 2000, CarveEnd::FromHeader}));
  EXPECT_FALSE(carve_followed_by(riff("AIFF", 992, 1000), 512).has_value());
  EXPECT_FALSE(carve_followed_by(riff("WAVE", 11, 1000), 512).has_value());
  // A size that reaches past the end of the image: cut to it, an estimate.
  auto image = test::random_bytes(512, 5);
  const auto wav = riff("WAVE", 100000, 3000);
  image.insert(image.end(), wav.begin(), wav.end());
  EXPECT_EQ(carve_at(image, 512), (CarveHit{"wav", 3000, CarveEnd::Estimated}));
}

TEST(CarveRiff, AnAviEndsAfterItsExtensionChunks) {
  auto avi = riff("AVI ", 992, 1000);
  for (int i = 0; i < 2; ++i) {
    const auto extension = riff("AVIX", 492, 500);
    avi.insert(avi.end(), extension.begin(), extension.end());
  }
  const auto wave_after = riff("WAVE", 492, 500);
  avi.insert(avi.end(), wave_after.begin(), wave_after.end());  // another file, not part of it
  EXPECT_EQ(carve_followed_by(avi, 512), (CarveHit{"avi", 2000, CarveEnd::Proven}));
}

// An MPEG-1 Layer III frame header: 128 kbit/s at 44,100 Hz, 417 bytes
// (418 with padding).
using FrameHeader = std::array<unsigned, 4>;
constexpr FrameHeader kMpeg1Header{0xFF, 0xFB, 0x90, 0x00};

std::vector<std::byte> mp3(int frames, FrameHeader header = kMpeg1Header,
                           std::size_t frame_length = 417, unsigned tag_flags = 0) {
  ByteWriter w(true);
  w.text("ID3").u8(3).u8(0).u8(tag_flags).u8(0).u8(0).u8(1).u8(0x10);  // 144 bytes of tag
  w.fill(144 + (tag_flags & 0x10 ? 10 : 0), 0);
  for (int i = 0; i < frames; ++i) {
    for (unsigned b : header) w.u8(b);
    w.fill(frame_length - 4, 0x55);
  }
  return w.bytes();
}

// Frames have no end mark: without a tag after them, the end is an estimate.
TEST(CarveMp3, WalksSixteenOrMoreLayerThreeFrames) {
  EXPECT_EQ(carve_followed_by(mp3(16), 512), (CarveHit{"mp3", 154 + 16 * 417, CarveEnd::Estimated}));
  EXPECT_FALSE(carve_followed_by(mp3(15), 512).has_value());
  // The same with a footer after the tag.
  EXPECT_EQ(carve_followed_by(mp3(20, kMpeg1Header, 417, 0x10), 512), (CarveHit{"mp3", 164 + 20 * 417, CarveEnd::Estimated}));
  // Padded frames, MPEG-2 (64 kbit/s at 22,050 Hz: 208 bytes) and MPEG-2.5
  // (32 kbit/s at 8,000 Hz: 288 bytes).
  EXPECT_EQ(carve_followed_by(mp3(16, FrameHeader{0xFF, 0xFB, 0x92, 0x00}, 418), 512)->length, 154 + 16 * 418u);
  EXPECT_EQ(carve_followed_by(mp3(16, FrameHeader{0xFF, 0xF3, 0x80, 0x00}, 208), 512)->length, 154 + 16 * 208u);
  EXPECT_EQ(carve_followed_by(mp3(16, FrameHeader{0xFF, 0xE3, 0x48, 0x00}, 288), 512)->length, 154 + 16 * 288u);
  // Layer II frames after the tag: not an MP3.
  EXPECT_FALSE(carve_followed_by(mp3(30, FrameHeader{0xFF, 0xFD, 0x90, 0x00}, 417), 512).has_value());
  // A tag size byte with its top bit set, a revision of FF: not a tag.
  auto bad_size = mp3(20);
  bad_size[9] = std::byte{0x90};
  EXPECT_FALSE(carve_followed_by(bad_size, 512).has_value());
  auto bad_revision = mp3(20);
  bad_revision[4] = std::byte{0xFF};
  EXPECT_FALSE(carve_followed_by(bad_revision, 512).has_value());
}

TEST(CarveMp3, KeepsAnId3v1TagAfterTheFrames) {
  auto file = mp3(16);
  const auto v1 = test::to_bytes("TAG" + std::string(125, 'x'));
  file.insert(file.end(), v1.begin(), v1.end());
  EXPECT_EQ(carve_followed_by(file, 512), (CarveHit{"mp3", file.size(), CarveEnd::Proven}));
}

std::vector<std::byte> transport_stream(std::size_t packets) {
  std::vector<std::byte> stream(packets * 192, std::byte{0x21});
  for (std::size_t k = 0; k < packets; ++k) stream[k * 192 + 4] = std::byte{0x47};
  return stream;
}

// A stream ends where its packets stop: an estimate.
TEST(CarveM2ts, NeedsAtLeast1024Packets) {
  EXPECT_FALSE(carve_followed_by(transport_stream(1023), 512).has_value());
  EXPECT_EQ(carve_followed_by(transport_stream(1024), 512), (CarveHit{"mts", 196608, CarveEnd::Estimated}));
  // Up to the end of the image.
  auto image = test::random_bytes(512, 5);
  const auto stream = transport_stream(1500);
  image.insert(image.end(), stream.begin(), stream.end());
  EXPECT_EQ(carve_at(image, 512), (CarveHit{"mts", 1500 * 192, CarveEnd::Estimated}));
}

}  // namespace
}  // namespace relvane

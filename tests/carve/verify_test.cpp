// Every format's verifier against real files (see encoded_files.h): each
// intact file is verified, and each kind of damage a card does to files is
// found, with a reason, wherever the format's structure can show it. A
// verifier that cannot tell a kind of damage (zeros inside a BMP's pixels)
// says nothing of it here; no intact file may ever be called damaged.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "carve/formats.h"
#include "carve/join_probe.h"
#include "carve/verify.h"
#include "encoded_files.h"

namespace relvane {
namespace {

enum Damage : unsigned {
  Cut10 = 1 << 0,        // only the first 10 % left
  Cut50 = 1 << 1,
  Cut90 = 1 << 2,
  Zeros = 1 << 3,        // a run of zeros in the middle (64 KiB, less in a small file)
  Foreign = 1 << 4,      // a cluster of another file's bytes in the middle
  Swapped = 1 << 5,      // two fragments trade places
  Flipped = 1 << 6,      // bytes inverted inside the data
};
constexpr unsigned kCuts = Cut10 | Cut50 | Cut90;
constexpr unsigned kAll = kCuts | Zeros | Foreign | Swapped | Flipped;

const char* damage_name(unsigned damage) {
  switch (damage) {
    case Cut10: return "cut at 10 %";
    case Cut50: return "cut at 50 %";
    case Cut90: return "cut at 90 %";
    case Zeros: return "zeros in the middle";
    case Foreign: return "another file's bytes in the middle";
    case Swapped: return "two fragments swapped";
    case Flipped: return "bytes flipped";
  }
  return "?";
}

std::vector<std::byte> damaged(std::vector<std::byte> bytes, unsigned damage, const std::vector<std::byte>& other) {
  const std::size_t n = bytes.size();
  const std::size_t piece = std::min<std::size_t>(64 * 1024, n / 4);
  const std::size_t middle = n / 2 - piece / 2;
  switch (damage) {
    case Cut10: bytes.resize(n / 10); break;
    case Cut50: bytes.resize(n / 2); break;
    case Cut90: bytes.resize(n * 9 / 10); break;
    case Zeros: std::fill_n(bytes.begin() + middle, piece, std::byte{0}); break;
    case Foreign: {
      const std::size_t k = std::min(piece / 2, other.size());
      std::copy_n(other.begin() + (other.size() - k) / 2, k, bytes.begin() + middle);
      break;
    }
    case Swapped: {
      const std::size_t k = std::min<std::size_t>(32 * 1024, n / 8);
      std::swap_ranges(bytes.begin() + n / 4, bytes.begin() + n / 4 + k, bytes.begin() + n / 2);
      break;
    }
    case Flipped:
      for (std::size_t i = 0; i < 16; ++i) bytes[n * 6 / 10 + i * 7] ^= std::byte{0xff};
      break;
  }
  return bytes;
}

// Which damage each file's verifier must find. A file whose verifier cannot
// be sure of anything yet is listed with 0: it must still never call the
// intact file damaged. JPEG's Huffman data falls back into step a few codes
// after a fault, so a fragment moved or copied within the same photo, or a
// few bits changed in a progressive refinement pass, can decode without a
// complaint and end exactly at the end marker (the refinement pass's
// change moves a few thousand pixels by a level or two). Restart markers,
// which cameras write, are numbered in order: with them a baseline photo
// shows every kind.
struct Expectation {
  const char* file;
  unsigned must_find;
};

constexpr unsigned kInside = Zeros | Foreign | Swapped;

const Expectation kExpected[] = {
    {"photo1.jpg", kAll & ~Swapped},
    {"photo2.jpg", kAll & ~Foreign},
    {"photo3.jpg", kAll & ~Flipped},
    {"restart.jpg", kAll},
    {"image.png", kAll},
    {"anim.gif", kAll},
    {"picture.bmp", kCuts},
    {"picture.tif", kAll},
    // MPEG-4 Part 2 samples start with a start code: zeros over whole
    // samples show, another file's bytes inside one do not.
    {"clip.mp4", kCuts | Zeros | Swapped},
    {"fast.mp4", kCuts | kInside},
    // H.264 and HEVC samples are chains of NAL units, escaped so that zeros
    // and start codes never occur inside one.
    {"h264.mp4", kCuts | kInside},
    {"hevc.mp4", kCuts | kInside},
    // Fragments: each run of samples from its own fragment's index.
    {"frag.mp4", kCuts | kInside},
    // One NAL unit holds the whole picture: another file's bytes inside it
    // keep its chain whole.
    {"photo.heic", kCuts | Zeros},
    {"clip.avi", kCuts | kInside},
    {"sound.wav", kCuts},  // PCM samples: any bytes are sound
    {"song.mp3", kCuts | kInside},
    // A stream cut between packets is a whole shorter stream.
    {"stream.mts", kInside},
    // Objects inside compressed streams are not read; swapped fragments move
    // objects away from where the cross-reference table says.
    {"text.pdf", kCuts | Swapped},
    {"picture.pdf", kCuts},
    {"last.pdf", kCuts | Swapped},
    {"archive.zip", kAll},
    {"archive.7z", kCuts},  // the data is compressed; only the header has a checksum
    {"list.db", kAll},
    {"doc.doc", kCuts},  // the text stream's own bytes are not read
    {"doc.docx", kAll},
};

class Verifiers : public test::EncodedFiles {};

TEST_F(Verifiers, IntactFilesAreVerifiedAndDamageIsFound) {
  const std::atomic<bool> stop{false};
  const std::vector<std::byte>& other = file("photo2.jpg");
  for (const Expectation& e : kExpected) {
    if (!files_->contains(e.file)) continue;  // made by optional programs that are missing
    const FileFormat* format = format_of_name(e.file);
    ASSERT_NE(format, nullptr) << e.file;
    const std::vector<std::byte>& intact = file(e.file);
    const Verdict whole = verify_file(format, MemoryBytes(intact), stop);
    EXPECT_NE(whole.outcome, VerifyOutcome::Damaged) << e.file << ": " << whole.reason;
    if (e.must_find != 0) {
      EXPECT_EQ(whole.outcome, VerifyOutcome::Verified) << e.file << ": " << whole.reason;
    }
    for (unsigned damage = Cut10; damage <= Flipped; damage <<= 1) {
      if ((e.must_find & damage) == 0) continue;
      const std::vector<std::byte> bytes = damaged(intact, damage, other);
      const Verdict v = verify_file(format, MemoryBytes(bytes), stop);
      EXPECT_EQ(v.outcome, VerifyOutcome::Damaged) << e.file << ", " << damage_name(damage);
      if (v.outcome == VerifyOutcome::Damaged) {
        EXPECT_FALSE(v.reason.empty()) << e.file << ", " << damage_name(damage);
      }
    }
  }
}

// Once the stop flag is set, a verifier says nothing of the file.
TEST_F(Verifiers, AStopFlagLeavesFilesNotChecked) {
  const std::atomic<bool> stop{true};
  for (const char* name : {"photo1.jpg", "photo3.jpg", "image.png", "archive.zip", "h264.mp4", "clip.avi", "song.mp3",
                           "stream.mts", "text.pdf", "archive.7z", "list.db"}) {
    const Verdict v = verify_file(format_of_name(name), MemoryBytes(file(name)), stop);
    EXPECT_EQ(v.outcome, VerifyOutcome::NotChecked) << name;
  }
}

std::vector<std::byte> bytes_of(std::string_view text) {
  const auto b = std::as_bytes(std::span(text));
  return {b.begin(), b.end()};
}

std::size_t find_text(const std::vector<std::byte>& bytes, std::string_view text) {
  const auto t = bytes_of(text);
  return static_cast<std::size_t>(std::search(bytes.begin(), bytes.end(), t.begin(), t.end()) - bytes.begin());
}

void put_be32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = std::byte(v >> (24 - 8 * i));
}

Verdict verify_named(const char* name, const std::vector<std::byte>& bytes) {
  return verify_file(format_of_name(name), MemoryBytes(bytes), std::atomic<bool>{false});
}

// An incremental update appended to a PDF: a new object and a section whose
// /Prev names the original one. Both sections are followed.
TEST_F(Verifiers, APdfUpdateIsFollowedThroughItsPrev) {
  const std::vector<std::byte>& original = file("text.pdf");
  const std::string tail(reinterpret_cast<const char*>(original.data()) + original.size() - 40, 40);
  const auto at = tail.rfind("startxref");
  ASSERT_NE(at, std::string::npos);
  const std::string prev = std::to_string(std::stoull(tail.substr(at + 9)));
  const auto update = [&](std::uint64_t object_at, const std::string& prev_at) {
    std::vector<std::byte> bytes = original;
    const std::string object = "20 0 obj\n(added) \nendobj\n";
    const std::size_t xref = bytes.size() + object.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(object_at));
    const std::string text = object + "xref\n20 1\n" + entry + "trailer\n<< /Size 21 /Root 1 0 R /Prev " + prev_at +
                             " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    const auto b = bytes_of(text);
    bytes.insert(bytes.end(), b.begin(), b.end());
    return bytes;
  };
  EXPECT_EQ(verify_named("u.pdf", update(original.size(), prev)).outcome, VerifyOutcome::Verified);
  EXPECT_EQ(verify_named("u.pdf", update(original.size() + 1, prev)).outcome, VerifyOutcome::Damaged);
  EXPECT_EQ(verify_named("u.pdf", update(original.size(), "9")).outcome, VerifyOutcome::Damaged);
}

// Structures edited by hand, each showing one rule: a chunk of a video that
// points outside its media data, and a database page that nothing uses.
TEST_F(Verifiers, StructuresThatDisagreeAreDamaged) {
  std::vector<std::byte> video = file("h264.mp4");
  const std::size_t stco = find_text(video, "stco");
  ASSERT_LT(stco, video.size());
  put_be32(video, stco + 12, 8);  // the first chunk's offset: inside the file-type box
  const Verdict v = verify_named("h264.mp4", video);
  EXPECT_EQ(v.outcome, VerifyOutcome::Damaged);
  EXPECT_NE(v.reason.find("outside the media data"), std::string::npos) << v.reason;

  std::vector<std::byte> db = file("list.db");
  const std::uint32_t pages = static_cast<std::uint32_t>(db.size() / 4096);
  ASSERT_EQ(db.size() % 4096, 0u);
  db.resize(db.size() + 4096);
  put_be32(db, 28, pages + 1);
  const Verdict d = verify_named("list.db", db);
  EXPECT_EQ(d.outcome, VerifyOutcome::Damaged);
  EXPECT_NE(d.reason.find("page " + std::to_string(pages + 1) + " of the database is not part of it"),
            std::string::npos)
      << d.reason;
}

// The reasons say what broke and, where the format shows it, where.
TEST_F(Verifiers, ReasonsSayWhatAndWhere) {
  const std::atomic<bool> stop{false};
  struct Case {
    const char* file;
    unsigned damage;
    std::string starts;  // the reason's start
    std::string ends;    // and its end
  };
  const Case cases[] = {
      {"photo2.jpg", Cut50, "the photo's data breaks off at 4", " %"},
      {"photo2.jpg", Cut90, "the photo's data breaks off at 8", " %"},
      {"photo2.jpg", Zeros, "the photo's data is corrupt at row ", " of 480"},
      // Decodes to the last row without a complaint, then finds data left
      // over before the end marker: no row to name.
      {"photo2.jpg", Swapped, "the photo's data is corrupt: it does not end where the picture does", ""},
      {"photo3.jpg", Cut50, "the photo's data breaks off before its last pass", ""},
      {"image.png", Cut50, "the picture's data breaks off at 4", " %"},
      {"image.png", Zeros, "the picture's data ", " of 300"},
      {"archive.zip", Flipped, "entry 2 of the ZIP ", ""},
      {"archive.zip", Cut90, "the ZIP's table of contents is missing", "end was overwritten"},
  };
  for (const Case& c : cases) {
    const Verdict v =
        verify_file(format_of_name(c.file), MemoryBytes(damaged(file(c.file), c.damage, file("photo1.jpg"))), stop);
    EXPECT_EQ(v.outcome, VerifyOutcome::Damaged) << c.file << ", " << damage_name(c.damage);
    EXPECT_TRUE(v.reason.starts_with(c.starts) && v.reason.ends_with(c.ends))
        << c.file << ", " << damage_name(c.damage) << ": " << v.reason;
  }
}

// A photo with a preview stored after its end, as cameras write them, listed
// in a Multi-Picture Format index (an APP2 "MPF" segment after the start).
std::vector<std::byte> with_mpf_preview(const std::vector<std::byte>& main, const std::vector<std::byte>& preview) {
  auto le16_to = [](std::vector<std::byte>& out, unsigned v) {
    for (int i = 0; i < 2; ++i) out.push_back(std::byte(v >> (8 * i)));
  };
  auto le32_to = [](std::vector<std::byte>& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::byte(v >> (8 * i)));
  };
  std::vector<std::byte> tiff;  // header, one directory of three entries, then two MP entries
  for (char c : std::string_view("II*\0", 4)) tiff.push_back(std::byte(c));
  le32_to(tiff, 8);
  le16_to(tiff, 3);
  le16_to(tiff, 0xb000), le16_to(tiff, 7), le32_to(tiff, 4);
  for (char c : std::string_view("0100")) tiff.push_back(std::byte(c));
  le16_to(tiff, 0xb001), le16_to(tiff, 4), le32_to(tiff, 1), le32_to(tiff, 2);
  le16_to(tiff, 0xb002), le16_to(tiff, 7), le32_to(tiff, 32), le32_to(tiff, 50);
  le32_to(tiff, 0);
  const std::size_t segment = 2 + 4 + 50 + 32;
  const std::size_t main_end = 2 + 2 + segment + main.size() - 2;
  const std::size_t tiff_start = 2 + 4 + 4;
  le32_to(tiff, 0x20030000), le32_to(tiff, main_end), le32_to(tiff, 0), le32_to(tiff, 0);
  le32_to(tiff, 0x00020002), le32_to(tiff, preview.size()), le32_to(tiff, main_end - tiff_start), le32_to(tiff, 0);
  std::vector<std::byte> out(main.begin(), main.begin() + 2);
  out.push_back(std::byte{0xff});
  out.push_back(std::byte{0xe2});
  out.push_back(std::byte(segment >> 8));
  out.push_back(std::byte(segment & 0xff));
  for (char c : std::string_view("MPF\0", 4)) out.push_back(std::byte(c));
  out.insert(out.end(), tiff.begin(), tiff.end());
  out.insert(out.end(), main.begin() + 2, main.end());
  out.insert(out.end(), preview.begin(), preview.end());
  return out;
}

TEST_F(Verifiers, PreviewsAfterThePhotoAreVerifiedToo) {
  const std::atomic<bool> stop{false};
  const FileFormat* jpg = format_of_name("a.jpg");
  const std::vector<std::byte>& main = file("photo2.jpg");
  const std::vector<std::byte>& preview = file("photo1.jpg");
  const std::vector<std::byte> whole = with_mpf_preview(main, preview);
  EXPECT_EQ(verify_file(jpg, MemoryBytes(whole), stop), (Verdict{VerifyOutcome::Verified, ""}));

  std::vector<std::byte> cut(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(preview.size() / 2));
  EXPECT_EQ(verify_file(jpg, MemoryBytes(cut), stop).reason,
            "the file breaks off inside the previews stored after the photo");

  std::vector<std::byte> zeros = whole;
  std::fill_n(zeros.end() - static_cast<std::ptrdiff_t>(preview.size() / 2), 4096, std::byte{0});
  EXPECT_TRUE(verify_file(jpg, MemoryBytes(zeros), stop).reason.starts_with("a preview stored after the photo is damaged: "));

  // The same bytes after the photo without an index are not accounted for.
  std::vector<std::byte> appended = main;
  appended.insert(appended.end(), preview.begin(), preview.end());
  EXPECT_TRUE(verify_file(jpg, MemoryBytes(appended), stop).reason.starts_with("the photo ends before its file does: "));
}

// Other projects' samples of the formats whose verifiers decode them, read in
// place: none of the intact ones is called damaged. One sample is broken in
// its own right, and said so with the reason.
TEST(Verifier, CorpusSamplesAreJudgedRight) {
  const auto corpus = test::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is absent";
  const std::atomic<bool> stop{false};
  // fixture-corrupt.png: the CRC of its pHYs chunk is wrong (and garbage
  // follows), so libpng and every careful reader refuse it.
  const std::map<std::string, std::string> broken = {
      {"fixture-corrupt.png", "the picture's pHYs part fails its checksum"},
  };
  int seen = 0;
  for (const char* folder : {"filetype-fixtures", "exiftool-samples"}) {
    if (!std::filesystem::exists(corpus / folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / folder)) {
      const std::string name = entry.path().filename().string();
      const FileFormat* format = format_of_name(name);
      if (format == nullptr ||
          (format->family != Family::Jpeg && format->family != Family::Png && format->family != Family::Zip))
        continue;
      const std::vector<std::byte> bytes = test::read_bytes(entry.path());
      const Verdict v = verify_file(format, MemoryBytes(bytes), stop);
      seen += 1;
      if (const auto known = broken.find(name); known != broken.end()) {
        EXPECT_EQ(v, (Verdict{VerifyOutcome::Damaged, known->second})) << name;
      } else {
        EXPECT_EQ(v.outcome, VerifyOutcome::Verified) << name << ": " << v.reason;
        // A whole sample cut in half is damaged.
        const std::vector<std::byte> half(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
        EXPECT_EQ(verify_file(format, MemoryBytes(half), stop).outcome, VerifyOutcome::Damaged) << name << " cut in half";
      }
    }
  }
  if (seen == 0) GTEST_SKIP() << "no JPEG, PNG or ZIP samples in the corpus";
}

// Bytes that merely start like each format: never verified, never a crash.
TEST(Verifier, AHeaderAloneIsNeverVerified) {
  const std::atomic<bool> stop{false};
  for (const FileFormat& format : file_formats()) {
    if (format.signature == nullptr) continue;
    std::vector<std::byte> bytes(4096);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 131 + 7);
    for (const std::string_view text : format.signature->any_of) {
      if (text.empty()) continue;
      std::copy_n(reinterpret_cast<const std::byte*>(text.data()), text.size(), bytes.begin() + format.signature->at);
      EXPECT_NE(verify_file(&format, MemoryBytes(bytes), stop).outcome, VerifyOutcome::Verified) << format.extension;
    }
  }
}

// Pictures and raws from other projects' test data, read in place: none may
// be called damaged unless it truly is, and each whole one cut in half is.
// The samples listed here are cut short by the projects that keep them
// (exiftool strips the picture data out of its samples to keep them
// small), so their verifier must say so.
TEST(ImageVerifiers, CorpusPicturesAreJudgedRightly) {
  const auto corpus = test::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is absent";
  const std::atomic<bool> stop{false};
  // Samples whose bytes do not hold the whole file, each with why.
  const std::map<std::string, std::string> broken{
      {"filetype-fixtures/fixture.nef", "the first 128 bytes of a raw"},
      {"filetype-fixtures/fixture2.nef", "the first 128 bytes of a raw"},
      {"filetype-fixtures/fixture.orf", "the first 128 bytes of a raw"},
      {"filetype-fixtures/fixture.rw2", "the first 128 bytes of a raw"},
      {"filetype-fixtures/fixture.raf", "the first 128 bytes of a raw"},
      {"filetype-fixtures/fixture-Leica-M10.dng", "the first 100,000 bytes of a raw"},
      {"filetype-fixtures/fixture-sony-zv-e10.arw", "the first 100,000 bytes of a raw"},
      {"exiftool-samples/CanonRaw.cr2", "the thumbnail is the text <Dummy thumbnail image data>"},
      {"exiftool-samples/DNG.dng", "the raw's tile is the text <Dummy raw image data>"},
      {"exiftool-samples/Nikon.nef", "the preview is the text <Dummy JpgFromRaw image data>"},
      {"exiftool-samples/Panasonic.rw2", "the raw's strip offset is FFFFFFFF"},
  };
  unsigned checked = 0;
  for (const char* folder : {"filetype-fixtures", "exiftool-samples"}) {
    if (!std::filesystem::is_directory(corpus / folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / folder)) {
      const FileFormat* format = format_of_name(entry.path().filename().string());
      if (format == nullptr) continue;
      if (format->family != Family::Gif && format->family != Family::Bmp && format->family != Family::Tiff &&
          format->family != Family::Raf)
        continue;
      const std::string name = std::string(folder) + "/" + entry.path().filename().string();
      const auto bytes = test::read_bytes(entry.path());
      const Verdict v = verify_file(format, MemoryBytes(bytes), stop);
      ++checked;
      if (broken.contains(name)) {
        EXPECT_EQ(v.outcome, VerifyOutcome::Damaged) << name << ": " << broken.at(name);
      } else {
        EXPECT_NE(v.outcome, VerifyOutcome::Damaged) << name << ": " << v.reason;
      }
      // A whole sample cut in half is damaged.
      if (v.outcome == VerifyOutcome::Verified) {
        const std::vector<std::byte> half(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
        EXPECT_EQ(verify_file(format, MemoryBytes(half), stop).outcome, VerifyOutcome::Damaged) << name << " cut in half";
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(Verifier, TextsAreTheReportsWords) {
  EXPECT_EQ(verdict_text({VerifyOutcome::Verified, ""}), "verified");
  EXPECT_EQ(verdict_text({VerifyOutcome::Damaged, "entry 4 of the ZIP fails its checksum"}),
            "damaged: entry 4 of the ZIP fails its checksum");
  EXPECT_EQ(verdict_text({VerifyOutcome::NotChecked, "over the budget"}), "not checked");
  EXPECT_EQ(verify_file(nullptr, MemoryBytes({}), std::atomic<bool>{false}).outcome, VerifyOutcome::NotChecked);
}

// The look at a JPEG's markers that spares whole carved photos a decode:
// no intact photo shows a break, and foreign bytes that are not another
// photo's entropy-coded data always do (with restart markers, those too).
TEST_F(Verifiers, AJpegsMarkersShowForeignBytesWithoutADecode) {
  const std::atomic<bool> stop{false};
  const std::vector<std::byte>& other = file("photo2.jpg");
  const auto put_in_middle = [](std::vector<std::byte> bytes, const std::vector<std::byte>& piece) {
    std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    return bytes;
  };
  std::vector<std::byte> text(8192);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::byte>("a line of text\n"[i % 15]);
  const std::vector<std::byte> header(other.begin(), other.begin() + 8192);
  for (const char* name : {"photo1.jpg", "photo2.jpg", "photo3.jpg", "restart.jpg"}) {
    if (!files_->contains(name)) continue;
    const std::vector<std::byte>& intact = file(name);
    EXPECT_FALSE(jpeg_shows_break(MemoryBytes(intact), stop)) << name;
    unsigned shown = kCuts | Zeros;
    if (std::string_view(name) == "restart.jpg") shown |= Foreign | Swapped;
    for (unsigned damage = Cut10; damage <= Flipped; damage <<= 1) {
      if ((shown & damage) == 0) continue;
      EXPECT_TRUE(jpeg_shows_break(MemoryBytes(damaged(intact, damage, other)), stop))
          << name << ", " << damage_name(damage);
    }
    EXPECT_TRUE(jpeg_shows_break(MemoryBytes(put_in_middle(intact, text)), stop)) << name << ", text inside";
    EXPECT_TRUE(jpeg_shows_break(MemoryBytes(put_in_middle(intact, header)), stop)) << name << ", a photo's start";
    std::vector<std::byte> after = intact;
    after.insert(after.end(), text.begin(), text.end());
    EXPECT_TRUE(jpeg_shows_break(MemoryBytes(after), stop)) << name << ", data after its end";
  }
  // A preview stored after the photo (Multi-Picture Format) is no break; zeros
  // inside it are.
  std::vector<std::byte> previewed = with_mpf_preview(other, file("photo1.jpg"));
  EXPECT_FALSE(jpeg_shows_break(MemoryBytes(previewed), stop));
  std::fill_n(previewed.end() - 20000, 4096, std::byte{0});
  EXPECT_TRUE(jpeg_shows_break(MemoryBytes(previewed), stop));
  // The other projects' photos, each read whole.
  const auto corpus = test::corpus_dir();
  for (const char* folder : {"filetype-fixtures", "exiftool-samples"}) {
    if (corpus.empty() || !std::filesystem::exists(corpus / folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / folder)) {
      const FileFormat* format = format_of_name(entry.path().filename().string());
      if (format == nullptr || format->family != Family::Jpeg) continue;
      const std::vector<std::byte> bytes = test::read_bytes(entry.path());
      if (verify_file(format, MemoryBytes(bytes), stop).outcome != VerifyOutcome::Verified) continue;
      EXPECT_FALSE(jpeg_shows_break(MemoryBytes(bytes), stop)) << entry.path().filename();
    }
  }
}

}  // namespace
}  // namespace relvane

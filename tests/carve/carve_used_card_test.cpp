// The deep scan of card areas that hold real files (made by ImageMagick,
// exiftool, ffmpeg, Ghostscript, zip, 7z, sqlite3 and, when installed,
// LibreOffice) between old data, the way a used card does:
// - no hit hides a file that starts inside it: photos inside a video's first
//   fragment, photos after header-only leftovers, complete files after cut
//   ones, files after a PDF are all found byte for byte;
// - a leftover header or a cut file is never listed as a whole file: its
//   end is an estimate, read from a header, or cut, and it is never Good.
// The bound on floods of starts and the stop flag are at the end.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "carve/carve_sweep.h"
#include "carve_test_util.h"
#include "encoded_files.h"
#include "scan/scan_job.h"

namespace relvane {
namespace {

// The files above, made once for all tests of this file, and LibreOffice's
// documents when it is installed.
class UsedCard : public test::EncodedFiles {};

// An image built up from old data (random bytes) and files laid at sector
// starts.
class Card {
 public:
  explicit Card(unsigned seed) : seed_(seed) {}

  void old_data(std::size_t n) {
    const auto noise = test::random_bytes(n, seed_++);
    bytes_.insert(bytes_.end(), noise.begin(), noise.end());
  }
  // Old data up to the next sector start, then the bytes; their offset.
  std::uint64_t lay(std::span<const std::byte> file) {
    old_data((512 - bytes_.size() % 512) % 512);
    const std::uint64_t offset = bytes_.size();
    bytes_.insert(bytes_.end(), file.begin(), file.end());
    return offset;
  }
  std::vector<std::byte> bytes() const { return bytes_; }

 private:
  unsigned seed_;
  std::vector<std::byte> bytes_;
};

ScanResult deep_scan(const Card& card) {
  return run_scan(ImageReader::from_bytes(card.bytes()), true, std::make_shared<StopFlag>(false),
                  std::make_shared<ScanProgress>());
}

const FoundFile* found_at(const ScanResult& result, std::uint64_t offset) {
  const auto f = std::find_if(result.files.begin(), result.files.end(), [&](const FoundFile& file) {
    return !file.extents.empty() && file.extents.front().offset == offset;
  });
  return f == result.files.end() ? nullptr : &*f;
}

// Found as exactly these bytes: one extent over them.
void expect_whole(const ScanResult& result, std::uint64_t offset, std::size_t size, const std::string& what) {
  const FoundFile* f = found_at(result, offset);
  ASSERT_NE(f, nullptr) << what << " at " << offset << " was not found";
  EXPECT_EQ(f->extents, (std::vector<Extent>{{offset, size}})) << what << " at " << offset;
}

// A leftover or a cut file, when listed at all: not as a whole file.
void expect_not_whole(const ScanResult& result, std::uint64_t offset, const std::string& what) {
  const FoundFile* f = found_at(result, offset);
  if (!f) return;
  EXPECT_TRUE(f->length_estimated || f->length_from_header || f->ends_early)
      << what << " at " << offset << " is listed as whole: " << f->name << ", " << f->size << " bytes";
  EXPECT_NE(condition(*f), Condition::Good) << what;
}

std::span<const std::byte> first(const std::vector<std::byte>& bytes, std::size_t n) {
  return std::span(bytes).first(std::min(n, bytes.size()));
}

// A video's first 30 %, four photos, then the rest of the video, as a
// camera writes into the holes deleted photos left.
TEST_F(UsedCard, PhotosInsideAVideosFirstFragmentAreFound) {
  const std::vector<std::string> photos{"photo1.jpg", "photo2.jpg", "image.png", "photo3.jpg"};
  for (const char* video : {"clip.mp4", "fast.mp4", "clip.avi", "sound.wav"}) {
    SCOPED_TRACE(video);
    const auto& v = file(video);
    const std::size_t cut = v.size() * 3 / 10 / 512 * 512;
    Card card(11);
    card.old_data(1 << 20);
    const std::uint64_t at = card.lay(first(v, cut));
    std::vector<std::uint64_t> offsets;
    for (const auto& photo : photos) offsets.push_back(card.lay(file(photo)));
    card.lay(std::span(v).subspan(cut));
    card.old_data(1 << 20);
    const ScanResult result = deep_scan(card);
    for (std::size_t i = 0; i < photos.size(); ++i) expect_whole(result, offsets[i], file(photos[i]).size(), photos[i]);
    expect_not_whole(result, at, video);
    const FoundFile* front = found_at(result, at);
    ASSERT_NE(front, nullptr);
    EXPECT_TRUE(front->ends_early);
    EXPECT_EQ(condition(*front), Condition::Poor);
  }
}

// The first sector of every kind of file, left behind when the rest was
// overwritten, each followed 20 sectors later by a photo.
TEST_F(UsedCard, HeaderOnlyLeftoversHideNoPhoto) {
  Card card(21);
  card.old_data(1 << 20);
  std::vector<std::pair<std::string, std::uint64_t>> leftovers;
  std::vector<std::uint64_t> photos;
  for (const auto& name : names()) {
    leftovers.emplace_back(name, card.lay(first(file(name), 512)));
    card.old_data(19 * 512);
    photos.push_back(card.lay(file("photo2.jpg")));
    card.old_data(64 * 1024);
  }
  const ScanResult result = deep_scan(card);
  for (const auto offset : photos) expect_whole(result, offset, file("photo2.jpg").size(), "photo");
  for (const auto& [name, offset] : leftovers) expect_not_whole(result, offset, "the first sector of " + name);
}

// Every kind of file cut at 60 %, then a few sectors of old data, then a
// complete copy of another file, which lies inside the length the cut file
// claims.
TEST_F(UsedCard, CutFilesHideNoCompleteFileAfterThem) {
  const auto all = names();
  Card card(31);
  card.old_data(1 << 20);
  std::vector<std::pair<std::string, std::uint64_t>> cut, whole;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& name = all[i];
    cut.emplace_back(name, card.lay(first(file(name), file(name).size() * 6 / 10)));
    card.old_data(512 * (1 + i % 3));
    const auto& next = all[(i + 1) % all.size()];
    whole.emplace_back(next, card.lay(file(next)));
    card.old_data(256 * 1024);
  }
  const ScanResult result = deep_scan(card);
  for (const auto& [name, offset] : whole) expect_whole(result, offset, file(name).size(), name);
  for (const auto& [name, offset] : cut) expect_not_whole(result, offset, name + " cut at 60 %");
}

// A PDF followed by other files, with old data (not zeros) in the slack
// after each: every file comes back byte for byte, the PDFs too.
TEST_F(UsedCard, APdfEndsAtItsOwnEndWhenOtherFilesFollow) {
  Card card(41);
  card.old_data(1 << 20);
  std::vector<std::pair<std::string, std::uint64_t>> laid;
  unsigned sectors = 7;
  for (const char* name : {"text.pdf", "picture.pdf", "photo2.jpg", "image.png", "archive.zip", "last.pdf"}) {
    laid.emplace_back(name, card.lay(file(name)));
    card.old_data(512 * (sectors = sectors * 5 % 64 + 1));
  }
  card.old_data(1 << 20);
  const ScanResult result = deep_scan(card);
  for (const auto& [name, offset] : laid) {
    expect_whole(result, offset, file(name).size(), name);
    if (const FoundFile* f = found_at(result, offset)) {
      EXPECT_FALSE(f->length_estimated || f->length_from_header || f->ends_early) << name;
    }
  }
}

// Counts the bytes read, and sets the stop flag once it has served
// `stop_after` reads.
class CountingSource final : public ByteSource {
 public:
  CountingSource(std::span<const std::byte> bytes, std::atomic<bool>& stop, std::uint64_t stop_after)
      : inner_(bytes), stop_(stop), stop_after_(stop_after) {}
  std::uint64_t length() const override { return inner_.length(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    if (++reads == stop_after_) stop_.store(true);
    const std::size_t n = inner_.read_at(offset, buffer);
    bytes_read += n;
    return n;
  }
  mutable std::uint64_t reads = 0;
  mutable std::uint64_t bytes_read = 0;

 private:
  MemorySource inner_;
  std::atomic<bool>& stop_;
  std::uint64_t stop_after_;
};

// Every sector of `mib` MiB starting the same file that never ends.
std::vector<std::byte> flood(const std::string& kind, std::size_t mib) {
  std::string head;
  if (kind == "pdf") head = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  if (kind == "zip")  // an entry whose sizes follow its data: the end record is searched for
    head = std::string("PK\x03\x04\x14\0\x08\0\x08\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x08\0\0\0DCIM.jpg", 38);
  if (kind == "gif")  // one image whose sub-blocks (every byte a size byte) never end
    head = std::string("GIF89a\x0a\0\x0a\0\0\0\0\x2c\0\0\0\0\x0a\0\x0a\0\0\x08", 24);
  if (kind == "jpeg")  // a scan whose data runs on
    head = std::string("\xff\xd8\xff\xdb\x00\x43\x00", 7) + std::string(64, '\0') +
           std::string("\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 14);
  std::vector<std::byte> sector(512, std::byte{kind == "gif" ? std::uint8_t{0x7f} : std::uint8_t{0x20}});
  std::copy_n(test::to_bytes(head).begin(), head.size(), sector.begin());
  std::vector<std::byte> image;
  image.reserve(mib << 20);
  for (std::size_t i = 0; i < (mib << 20) / 512; ++i) image.insert(image.end(), sector.begin(), sector.end());
  return image;
}

// Where every sector starts a file that never ends, the searches for its
// end are shared: the whole sweep reads the image a few times at most,
// however large it is.
TEST(CarveFlood, EverySectorStartingAFileCostsAFewReadsOfTheImage) {
  for (const char* kind : {"pdf", "zip", "gif", "jpeg"}) {
    SCOPED_TRACE(kind);
    const auto image = flood(kind, 8);
    std::atomic<bool> stop{false};
    const CountingSource source(image, stop, 0);
    CarveSweep sweep(source, &stop);
    for (std::uint64_t u = 0; u < image.size(); u += 512) sweep.offer(u, std::span(image).subspan(u, 512));
    EXPECT_LE(source.bytes_read, 4 * image.size());
    EXPECT_TRUE(sweep.files().empty());
  }
}

// Once the stop flag is set, a carve ends at its next read and every later
// one reads nothing.
TEST(CarveFlood, TheStopFlagEndsALongCarveAtItsNextRead) {
  for (const char* kind : {"pdf", "zip", "gif", "jpeg"}) {
    SCOPED_TRACE(kind);
    const auto image = flood(kind, 8);
    std::atomic<bool> stop{false};
    const CountingSource source(image, stop, 3);
    CarveSweep sweep(source, &stop);
    for (std::uint64_t u = 0; u < image.size(); u += 512) sweep.offer(u, std::span(image).subspan(u, 512));
    EXPECT_EQ(source.reads, 3u);
    EXPECT_TRUE(sweep.files().empty());
  }
}

}  // namespace
}  // namespace relvane

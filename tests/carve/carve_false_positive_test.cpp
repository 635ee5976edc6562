// Random bytes, and bytes that begin like a JPEG, PNG or TIFF but break off,
// must not give an exact hit of a wrong length. A 1 GiB sweep of random bytes
// is bench/carve/false_positives.sh; this is its small version.
#include <cstring>

#include "carve_test_util.h"

namespace relvane {
namespace {

TEST(FalsePositives, RandomBytesGiveNoExactHit) {
  const auto image = test::random_bytes(16u << 20, 2026);
  const auto hits = test::sweep(image);
  for (const auto& hit : hits) {
    std::printf("random bytes: %s at %llu, %llu bytes, %s\n", hit.extension.c_str(),
                static_cast<unsigned long long>(hit.offset), static_cast<unsigned long long>(hit.length),
                test::end_text(hit.end));
    EXPECT_NE(hit.end, CarveEnd::Proven);
  }
  std::printf("%zu hits in 16 MiB of random bytes\n", hits.size());
}

// Starts of real formats, each followed by random bytes from a point where
// the file breaks off.
TEST(FalsePositives, BrokenOffStartsGiveNoExactHitOfAWrongLength) {
  const std::vector<std::string> starts = {
      std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20),
      std::string("\xFF\xD8\xFF\xE1\x10\x00Exif\x00\x00II*\x00\x08\x00\x00\x00", 20),
      std::string("\xFF\xD8\xFF\xDB\x00\x43\x00", 7),
      std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x01\x00\x00\x00\x01\x00\x08\x02\x00\x00\x00", 29),
      std::string("II*\x00\x08\x00\x00\x00\x0c\x00\x00\x01\x03\x00\x01\x00\x00\x00", 18),
      std::string("MM\x00*\x00\x00\x00\x08\x00\x0c\x01\x00\x00\x03\x00\x00\x00\x01", 18),
  };
  int found = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    for (unsigned seed = 0; seed < 100; ++seed) {
      auto image = test::random_bytes(16 * 1024, seed * 31 + static_cast<unsigned>(i));
      std::memcpy(image.data() + 512, starts[i].data(), starts[i].size());
      const auto hit = test::carve_at(image, 512);
      if (!hit) continue;
      ++found;
      EXPECT_NE(hit->end, CarveEnd::Proven) << hit->extension << " proven at " << hit->length;
    }
  }
  std::printf("%d hits from %zu broken-off starts\n", found, starts.size() * 100);
}

}  // namespace
}  // namespace relvane

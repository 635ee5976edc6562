// The exFAT reader on volumes made by other projects: go-exfat's small card
// listed exactly, and exfatprogs' deliberately corrupted volumes read without
// a crash or a hang. Skips when the shared corpus is absent.
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "exfat_test_util.h"

namespace relvane {
namespace {

std::filesystem::path corpus(const std::string& rel) {
  const auto root = test::corpus_dir();
  return root.empty() ? root : root / rel;
}

TEST(ExfatCorpus, GoExfatListedExactly) {
  const auto image = corpus("go-exfat/test.exfat");
  if (image.empty() || !std::filesystem::exists(image)) GTEST_SKIP() << "shared corpus is absent";
  RELVANE_IN_TIME_ZONE("UTC0");
  auto reader = test::open_image(image);
  auto volume = test::open_exfat_at(reader);
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(volume->label, "testvolumelabel");
  const auto found = test::walk_exfat_root(*volume);

  struct Expected {
    std::string path;
    std::uint64_t size;
    FileSource source;
    bool reused = false;
  };
  const std::vector<Expected> expected{
      {"79c6d31a-cca1-11e9-8325-9746d045e868", 29, FileSource::Existing},
      {"2-delahaye-type-165-cabriolet-dsc_8025.jpg", 313299, FileSource::Existing},
      {"8fd71ab132c59bf33cd7890c0acebf12.jpg", 41123, FileSource::Deleted},
      {"064cbfd4-cec3-11e9-926d-c362c80fab7b", 37, FileSource::Existing},
      {"testdirectory3/10422c86-cec3-11e9-953f-4f501efd2640", 37, FileSource::Existing},
      // Its cluster now holds testdirectory/300daec8-...: Poor, as Sleuth Kit's
      // istat agrees (both at sector 896).
      {"testdirectory2/file1", 37, FileSource::Deleted, true},
      {"testdirectory2/file2", 37, FileSource::Deleted},
      {"testdirectory2/ff7b94be-cec2-11e9-b7b1-6b2e61bd775c", 37, FileSource::Existing},
      {"testdirectory2/00c57ab0-cec3-11e9-b750-bbed8d2244c8", 37, FileSource::Existing},
      {"testdirectory/300daec8-cec3-11e9-bfa2-0f240e41d1d8", 37, FileSource::Existing},
  };
  ASSERT_EQ(found.size(), expected.size());
  const std::string inodes =
      test::have_program("fls") ? test::run_shell("fls -r -p " + test::shell_quote(image.string())).output : "";
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.path);
    const FoundFile* f = test::find_file(found, e.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, e.size);
    EXPECT_EQ(f->source, e.source);
    EXPECT_FALSE(f->layout_damaged);
    EXPECT_EQ(f->space_reused, e.reused);
    // Sleuth Kit's icat gives the same bytes, deleted files included.
    if (!inodes.empty()) {
      const auto at = inodes.find("\t" + e.path + "\n");
      ASSERT_NE(at, std::string::npos);
      const auto colon = inodes.rfind(':', at);
      const std::string inode = inodes.substr(inodes.rfind(' ', colon) + 1, colon - inodes.rfind(' ', colon) - 1);
      test::TempDir dir;
      ASSERT_TRUE(test::shell_ok("icat " + test::shell_quote(image.string()) + " " + inode + " > " +
                                 test::shell_quote((dir / "out").string())));
      EXPECT_TRUE(test::file_bytes(*reader, *f) == test::read_bytes(dir / "out"));
    }
  }
  // The deleted JPEG is whole: it starts and ends like one.
  const auto jpeg = test::file_bytes(*reader, *test::find_file(found, "8fd71ab132c59bf33cd7890c0acebf12.jpg"));
  EXPECT_EQ(jpeg[0], std::byte{0xFF});
  EXPECT_EQ(jpeg[1], std::byte{0xD8});
  EXPECT_EQ(jpeg[jpeg.size() - 2], std::byte{0xFF});
  EXPECT_EQ(jpeg[jpeg.size() - 1], std::byte{0xD9});
  // 2019-09-03 23:13:44 as written (local time, here UTC).
  EXPECT_EQ(test::find_file(found, "8fd71ab132c59bf33cd7890c0acebf12.jpg")->modified,
            kUnixEpochAsFileTime + 1567552424ull * 10'000'000ull);
}

// Every corrupted volume of exfatprogs' fsck tests opens (or is refused) and
// walks in well under the time a user would wait, the sparse 2 TB one too.
TEST(ExfatCorpus, FsckImagesReadQuickly) {
  const auto root = corpus("exfatprogs-fsck");
  if (root.empty() || !std::filesystem::exists(root)) GTEST_SKIP() << "shared corpus is absent";
  RELVANE_REQUIRE_PROGRAM("tar");
  test::TempDir dir;
  int volumes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const auto out = dir / name;
    std::filesystem::create_directory(out);
    std::filesystem::path image = entry.path() / "exfat.img";
    if (std::filesystem::exists(entry.path() / "exfat.img.tar.xz")) {
      ASSERT_TRUE(test::shell_ok("tar -xJf " + test::shell_quote((entry.path() / "exfat.img.tar.xz").string()) +
                                 " -C " + test::shell_quote(out.string())));
      image = out / "exfat.img";
    } else if (std::filesystem::exists(entry.path() / "exfat.img.xz")) {
      ASSERT_TRUE(test::shell_ok("xz -dc " + test::shell_quote((entry.path() / "exfat.img.xz").string()) + " > " +
                                 test::shell_quote((out / "exfat.img").string())));
      image = out / "exfat.img";
    }
    {  // the image is closed before it is removed (Windows removes no open file)
      const auto started = std::chrono::steady_clock::now();
      auto reader = test::open_image(image);
      const auto located = locate_filesystems(*reader);
      for (const LocatedFilesystem& fs : located) {
        if (!fs.is_exfat()) continue;
        auto volume = open_exfat(reader, fs.offset, std::get<ExfatBootParams>(fs.params));
        if (!volume) continue;
        ++volumes;
        const auto found = test::walk_exfat_root(*volume);
        for (const FoundFile& f : found) {
          std::uint64_t sum = 0;
          for (const Extent& e : f.extents) sum += e.length;
          EXPECT_EQ(sum, f.size);
        }
      }
      const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      EXPECT_LT(seconds, 4.0);
    }
    std::filesystem::remove_all(out);
  }
  EXPECT_GE(volumes, 15);
}

}  // namespace
}  // namespace relvane

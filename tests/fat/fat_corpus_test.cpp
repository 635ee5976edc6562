// The FAT reader on third-party images from the shared corpus: rust-fatfs
// images with a known tree, and dosfstools' deliberately damaged images
// (hex dumps turned back into images in a temporary folder: *.fsck is the
// damaged input of a fsck test, *.xxd the repaired result). Skips when the
// corpus is absent.
#include <algorithm>
#include <set>

#include "fat_test_util.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;

fs::path corpus_folder(const std::string& name) {
  const fs::path root = test::corpus_dir();
  return root.empty() ? fs::path() : root / name;
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::vector<std::byte> as_bytes(const std::string& text) {
  std::vector<std::byte> out(text.size());
  std::transform(text.begin(), text.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
  return out;
}

TEST(FatCorpus, RustFatfsImagesHoldTheirKnownTree) {
  const fs::path dir = corpus_folder("rust-fatfs");
  if (dir.empty() || !fs::exists(dir / "fat12.img")) GTEST_SKIP() << "corpus is absent";
  const std::string line = "Rust is cool!\n";
  const std::map<std::string, std::string> expected{
      {"long.txt", repeat(line, 1000)},
      {"short.txt", line},
      {"very/long/path/test.txt", line},
      {"very-long-dir-name/very-long-file-name.txt", line},
  };
  for (const char* name : {"fat12.img", "fat16.img"}) {
    SCOPED_TRACE(name);
    auto reader = test::open_image(dir / name);
    auto volume = test::open_volume(reader);
    ASSERT_TRUE(volume);
    const auto found = test::walk_root(*volume);
    std::map<std::string, std::string> listed;
    for (const auto& f : found) {
      EXPECT_EQ(condition(f), Condition::Good) << test::path_of(f);
      const auto bytes = test::file_bytes(*reader, f);
      listed[test::path_of(f)] = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    EXPECT_EQ(listed, expected);
  }
}

// Every extent of every file lies inside the volume's data area.
void expect_inside(const FatVolume& volume, const std::vector<FoundFile>& found) {
  const std::uint64_t data_end =
      volume.cluster_offset(static_cast<std::uint32_t>(volume.table.size() - 1)) + volume.cluster_bytes;
  for (const auto& f : found) {
    std::uint64_t total = 0;
    for (const Extent& e : f.extents) {
      EXPECT_GE(e.offset, volume.cluster_offset(2)) << test::path_of(f);
      EXPECT_LE(e.offset + e.length, data_end) << test::path_of(f);
      total += e.length;
    }
    EXPECT_EQ(total, f.size);
  }
}

TEST(FatCorpus, DosfstoolsDamagedImagesAreWalkedSafely) {
  const fs::path dir = corpus_folder("dosfstools-fsck");
  if (dir.empty() || !fs::exists(dir / "hexdumps")) GTEST_SKIP() << "corpus is absent";
  RELVANE_REQUIRE_PROGRAM("xxd");
  test::TempDir tmp;
  std::vector<fs::path> images;
  for (const auto& entry : fs::directory_iterator(dir / "hexdumps")) {
    const auto ext = entry.path().extension();
    if (ext != ".xxd" && ext != ".fsck") continue;
    const fs::path image = tmp / (entry.path().filename().string() + ".img");
    ASSERT_TRUE(test::shell_ok("xxd -r " + test::shell_quote(entry.path().string()) + " " +
                               test::shell_quote(image.string())));
    images.push_back(image);
  }
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".img") images.push_back(entry.path());
  ASSERT_FALSE(images.empty());

  const bool have_fls = test::have_program("fls");
  int opened = 0;
  for (const auto& image : images) {
    SCOPED_TRACE(image.filename().string());
    auto reader = test::open_image(image);
    auto volume = test::open_volume(reader);
    if (!volume) continue;
    ++opened;
    const auto found = test::walk_root(*volume);
    expect_inside(*volume, found);
    // fls needs about a second per image here, so it checks the damaged
    // inputs only; check-huge is a partial image that fls refuses to read.
    const std::string name = image.filename().string();
    if (have_fls && name.ends_with(".fsck.img") && !name.starts_with("check-huge")) {
      EXPECT_EQ(test::our_files(found), test::fls_files(image));
    }
  }
  EXPECT_GT(opened, 60);

  // A file whose chain runs 3, 4, 5 and back to 4 is read as 3, 4, 5 and
  // then the cluster after, which here holds the file's last part.
  auto reader = test::open_image(tmp / "check-circular_chain.fsck.img");
  auto volume = test::open_volume(reader);
  ASSERT_TRUE(volume);
  const auto found = test::walk_root(*volume);
  const FoundFile* file = test::find_file(found, "TEST4CLS.TXT");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->layout_damaged);
  std::string text;
  for (int i = 1; i <= 4; ++i) {
    std::string part = "test cluster " + std::to_string(i) + "\n";
    part.resize(4096, '\0');
    text += part;
  }
  EXPECT_EQ(test::file_bytes(*reader, *file), as_bytes(text));
}

}  // namespace
}  // namespace relvane

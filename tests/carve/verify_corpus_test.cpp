// The structure verifiers of media, documents, archives and databases over
// other projects' sample files, read in place: no intact sample is called
// damaged, and the samples whose own structure is broken are never called
// verified.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "carve/formats.h"
#include "carve/verify.h"
#include "support/test_support.h"

namespace relvane {
namespace {

// Samples that are truly broken, and why.
struct Broken {
  const char* path;
  const char* why;
};
const Broken kBroken[] = {
    {"filetype-fixtures/fixture.cr3", "cut at 128 KiB: its last box runs past the end"},
    // ExifTool's samples keep their headers and lose their data.
    {"exiftool-samples/CanonRaw.cr3", "the picture's samples lie past the stripped media data"},
    {"exiftool-samples/M2TS.mts", "its streams' last units break off"},
    {"exiftool-samples/MP3.mp3", "an ID3 tag and the first bytes of one frame"},
    {"exiftool-samples/Pentax.avi", "1,672 bytes of a 117 MB video"},
    {"exiftool-samples/RIFF.avi", "1,262 bytes of a 2.7 MB video"},
    {"exiftool-samples/RIFF.wav", "224 bytes of a longer sound"},
    {"exiftool-samples/QuickTime.heic", "the picture's coded data is stripped"},
    {"exiftool-samples/QuickTime.m4a", "its chunk table is zeroed and its media data empty"},
    {"exiftool-samples/QuickTime.mov", "its chunk table is zeroed and its media data empty"},
};

bool is_checked_here(const FileFormat& f) {
  switch (f.family) {
    case Family::IsoMedia:
    case Family::Riff:
    case Family::Mp3:
    case Family::TransportStream:
    case Family::Pdf:
    case Family::SevenZip:
    case Family::Sqlite:
    case Family::Ole:
      return true;
    default:
      return false;
  }
}

TEST(VerifyCorpus, IntactSamplesAreNeverCalledDamaged) {
  const auto corpus = test::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is absent";
  const std::atomic<bool> stop{false};
  int checked = 0;
  for (const char* folder : {"filetype-fixtures", "exiftool-samples"}) {
    if (!std::filesystem::is_directory(corpus / folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / folder)) {
      const std::string name = entry.path().filename().string();
      // SQLite databases go by many names.
      const FileFormat* format =
          entry.path().extension() == ".sqlite" ? format_of_extension("db") : format_of_name(name);
      if (format == nullptr || !is_checked_here(*format)) continue;
      const auto bytes = test::read_bytes(entry.path());
      const Verdict v = verify_file(format, MemoryBytes(bytes), stop);
      const std::string path = std::string(folder) + "/" + name;
      const auto broken =
          std::find_if(std::begin(kBroken), std::end(kBroken), [&](const Broken& b) { return path == b.path; });
      if (broken != std::end(kBroken)) {
        EXPECT_NE(v.outcome, VerifyOutcome::Verified) << path << " is broken: " << broken->why;
      } else {
        EXPECT_NE(v.outcome, VerifyOutcome::Damaged) << path << ": " << v.reason;
      }
      ++checked;
    }
  }
  if (checked == 0) GTEST_SKIP() << "no samples of these formats in the corpus";
}

// A linearised PDF whose two cross-reference sections are compressed
// streams with PNG predictors: its entries are read to their objects, so an
// object that is not where its entry says, or a changed byte inside a
// stream, is damage.
TEST(VerifyCorpus, CrossReferenceStreamsAreReadToTheirObjects) {
  const auto path = test::corpus_dir() / "filetype-fixtures" / "fixture.pdf";
  if (test::corpus_dir().empty() || !std::filesystem::exists(path)) GTEST_SKIP() << "the shared corpus is absent";
  const auto intact = test::read_bytes(path);
  const std::atomic<bool> stop{false};
  const auto verdict = [&](const std::vector<std::byte>& bytes) {
    return verify_file(format_of_name("fixture.pdf"), MemoryBytes(bytes), stop);
  };
  const auto find = [&](std::string_view text, std::size_t from = 0) {
    const auto t = std::as_bytes(std::span(text));
    return static_cast<std::size_t>(std::search(intact.begin() + static_cast<std::ptrdiff_t>(from), intact.end(),
                                                t.begin(), t.end()) - intact.begin());
  };
  EXPECT_EQ(verdict(intact).outcome, VerifyOutcome::Verified) << verdict(intact).reason;

  // Object 8's header renumbered: the entry that points at it finds another.
  const std::size_t object = find("\r8 0 obj");
  ASSERT_LT(object, intact.size());
  auto moved = intact;
  moved[object + 1] = std::byte{'9'};
  const Verdict v = verdict(moved);
  EXPECT_EQ(v.outcome, VerifyOutcome::Damaged);
  EXPECT_EQ(v.reason, "the PDF's cross-reference stream points at no object 8 (at byte " +
                          std::to_string(object + 1) + ")");

  // A byte changed inside the last section's compressed entries.
  const std::size_t last = find("/Type/XRef", find("/Type/XRef") + 1);
  const std::size_t data = find("stream\r\n", last) + 8;
  ASSERT_LT(data, intact.size());
  auto changed = intact;
  changed[data + 10] ^= std::byte{0x5a};
  const Verdict c = verdict(changed);
  EXPECT_EQ(c.outcome, VerifyOutcome::Damaged);
  EXPECT_TRUE(c.reason.starts_with("the PDF's cross-reference stream")) << c.reason;
}

}  // namespace
}  // namespace relvane

// The imaging engine when the image cannot be written: a file size limit
// (a Linux resource limit) stops the image from growing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "engine_rig.h"

namespace relvane {
namespace {

// The image cannot grow past a file size limit of 8 KiB: the third 4 KiB block
// cannot be written. Run in a child process so the limit stays there.
TEST(ImagingEngine, FailedImageWriteEndsRunAndKeepsEarlierMarks) {
  for (const bool map_unwritable : {false, true}) {
    SCOPED_TRACE(map_unwritable ? "map file cannot be saved either" : "map file saves");
    FakeCard card(32 * K);
    Rig rig(32 * K);
    if (map_unwritable) rig.map_file = rig.dir / "missing folder" / "card.map";
    const auto report = rig.dir / "outcome.txt";
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{8 * K, 8 * K};
      setrlimit(RLIMIT_FSIZE, &limit);
      const ImagingOutcome outcome = rig.run(card, small_blocks(4 * K, 64 * K));
      const std::string text = outcome.is_error() ? outcome.error_text() : "not an error";
      FILE* out = std::fopen(report.c_str(), "w");
      if (out) {
        std::fputs(text.c_str(), out);
        std::fclose(out);
      }
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const std::string text = test::read_text(report);
    EXPECT_TRUE(text.starts_with("Could not write to the image file: ")) << text;
    EXPECT_TRUE(text.ends_with("(os error 27)")) << text;
    if (!map_unwritable) {
      auto saved = read_map_file(rig.map_file);
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->entries(), (std::vector<MapEntry>{{0, 8 * K, BlockStatus::Rescued},
                                                         {8 * K, 24 * K, BlockStatus::NotRead}}));
    }
  }
}

}  // namespace
}  // namespace relvane

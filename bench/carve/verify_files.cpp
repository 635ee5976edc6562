// Runs each file's verifier (chosen by its extension, or by --as EXT) over
// whole files read from disk, as the recovery does over a saved file.
//
//   verify_files [--as EXT] FILE...
//
// Prints "file<TAB>verdict<TAB>seconds<TAB>MB/s" per file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "carve/formats.h"
#include "carve/verify.h"
#include "image/image_reader.h"

namespace {

class ImageBytes final : public relvane::FileBytes {
 public:
  explicit ImageBytes(const relvane::ImageReader& reader) : reader_(reader) {}
  std::uint64_t size() const override { return reader_.length(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const override {
    return reader_.read_at(offset, out);
  }

 private:
  const relvane::ImageReader& reader_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: verify_files [--as EXT] FILE...\n");
    return 2;
  }
  const std::atomic<bool> stop{false};
  std::string as;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--as" && i + 1 < argc) {
      as = argv[++i];
      continue;
    }
    auto reader = relvane::ImageReader::open(arg, {});
    if (!reader) {
      std::fprintf(stderr, "cannot open %s\n", arg.c_str());
      return 1;
    }
    const ImageBytes bytes(**reader);
    const relvane::FileFormat* format = as.empty() ? relvane::format_of_name(arg) : relvane::format_of_extension(as);
    const auto start = std::chrono::steady_clock::now();
    const relvane::Verdict verdict = relvane::verify_file(format, bytes, stop);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("{}\t{}\t{:.3f}\t{:.0f}\n", arg, relvane::verdict_text(verdict), seconds,
               static_cast<double>(bytes.size()) / 1e6 / std::max(seconds, 1e-9));
  }
  return 0;
}

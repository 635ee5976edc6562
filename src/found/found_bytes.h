// A found file's bytes as its extents lie in the image, for a verifier:
//
//   FoundFileBytes bytes(image, file);
//   file.verdict = verify_file(format_of_name(file.name), bytes, stop);
#pragma once

#include "carve/verify.h"
#include "found/found_file.h"
#include "image/image_reader.h"

namespace relvane {

class FoundFileBytes final : public FileBytes {
 public:
  // Both must outlive this object.
  FoundFileBytes(const ImageReader& image, const FoundFile& file) : image_(image), file_(file) {}
  std::uint64_t size() const override { return file_.size; }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const override;

 private:
  const ImageReader& image_;
  const FoundFile& file_;
};

}  // namespace relvane

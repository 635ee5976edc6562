// The format verifiers, one per family, named in the format table (see
// verify.h for what each promises).
#pragma once

#include "carve/verify.h"

namespace relvane::verify {

// Photos and raw images.
Verdict verify_jpeg(const FileBytes& bytes, const std::atomic<bool>& stop);
// One JPEG-compressed strip or tile of a TIFF, its tables included: decoded
// to its end marker, without the photo's checks of its bottom rows and of
// what follows the marker.
Verdict verify_jpeg_strip(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_png(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_gif(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_bmp(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_tiff(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_raf(const FileBytes& bytes, const std::atomic<bool>& stop);

// Video, audio and ISO media.
Verdict verify_isobmff(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_riff(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_mp3(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_m2ts(const FileBytes& bytes, const std::atomic<bool>& stop);

// Documents, archives and databases.
Verdict verify_pdf(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_7z(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_zip(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_sqlite(const FileBytes& bytes, const std::atomic<bool>& stop);
Verdict verify_ole(const FileBytes& bytes, const std::atomic<bool>& stop);

}  // namespace relvane::verify

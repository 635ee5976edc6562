// Verifiers for PDF documents (cross-reference tables and streams against
// the objects they point at), 7z archives (start and next header checksums), SQLite
// databases (every b-tree, overflow and free-list page reached from the
// schema and the header) and OLE2 compound files (allocation tables, the
// directory and every stream's sector chain).
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "carve/crc32.h"
#include "carve/structures.h"
#include "carve/verifiers.h"
#include "carve/verify_reader.h"

namespace relvane::verify {

namespace {

using carve::is_digit;
using carve::is_pdf_space;
using carve::is_text;
using carve::pdf_number;
using Bytes = std::span<const std::byte>;

// The view borrows its bytes, so text taken from the reader may last no longer than the reader's
// next read; text needed beyond that is copied into a string first.
std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// ---------------------------------------------------------------- PDF

constexpr std::size_t kMaxPdfSections = 1000;
// Counted over all sections of one document together, since verify_pdf hands the same counter to
// each table and stream.
constexpr std::uint64_t kMaxPdfEntries = 10'000'000;
// Decoded bytes past a cross-reference stream's last entry read on to its
// checksum, at most.
constexpr std::uint64_t kMaxXrefStreamBytes = 256ull * 1024 * 1024;

// The object number and generation that start the text, when it starts
// "N G obj".
std::optional<std::pair<std::uint64_t, std::uint64_t>> object_header(std::string_view text) {
  // For "\n12 0 obj" the loop below steps over the line end, the two pdf_number calls read 12 and
  // 0, each moving i along, and the pair (12, 0) comes back.
  std::size_t i = 0;
  // Some writers count the line end before the object.
  while (i < 2 && i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  // An offset that lands on spaces before the number is refused rather than moved forward.
  if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
  const auto number = pdf_number(text, i);
  const auto generation = number ? pdf_number(text, i) : std::nullopt;
  if (!generation) return std::nullopt;
  while (i < text.size() && is_pdf_space(text[i])) ++i;
  if (text.substr(i, 3) != "obj") return std::nullopt;
  return std::pair(*number, *generation);
}

// The number after `key` in a dictionary's text, when there is one.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
  // A match that runs on into a letter or digit is a longer name, and one with no number after it
  // is passed over too; the first that yields a number wins.
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::size_t i = at + key.size();
    if (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0)) continue;
    if (const auto n = pdf_number(text, i)) return n;
  }
  return std::nullopt;
}

// Reads a cross-reference table at x: every in-use entry must point at its
// object. Adds the trailer's /Prev and /XRefStm to `more`.
Verdict check_xref_table(StructReader& r, std::uint64_t x, std::vector<std::uint64_t>& more, std::uint64_t& entries,
                         const std::atomic<bool>& stop) {
  // x is the place of the keyword itself, as the caller has skipped any line ends, so 4 steps over
  // "xref".
  std::uint64_t p = x + 4;
  // A later read may replace what an earlier one returned, so each view is used up before the next
  // call: e is no longer needed once the object header is read.
  const auto text_at = [&](std::uint64_t at, std::size_t n) { return as_text(r.upto(at, n)); };
  while (true) {
    // A subsection: "first count", then count entries of an offset, a generation and n or f.
    std::string_view line = text_at(p, 64);
    std::size_t i = 0;
    while (i < line.size() && is_pdf_space(line[i])) ++i;
    // The trailer keyword ends the subsections; p moves past its 7 letters so that the dictionary
    // is read from there.
    if (line.substr(i).starts_with("trailer")) {
      p += i + 7;
      break;
    }
    const auto first = pdf_number(line, i);
    const auto count = first ? pdf_number(line, i) : std::nullopt;
    // An empty or unreadable line ends the outer loop here, so a table without a trailer cannot
    // keep it running.
    if (!count)
      return damaged("the PDF's cross-reference table " + std::string("at byte ") + count_text(x) + " is unreadable");
    p += i;
    // The count comes from the file and may be huge. The entry limit and the first entry that does
    // not parse bound the loop whatever it says.
    for (std::uint64_t k = 0; k < *count; ++k) {
      if (++entries % kStopEvery == 0 && stop_set(stop)) return stopped();
      if (entries > kMaxPdfEntries) return not_checked("too many objects");
      // Entries are read part by part instead of in fixed steps: p moves to just after the n or f,
      // and the next read passes over the line end that follows.
      const std::string_view e = text_at(p, 40);
      std::size_t j = 0;
      const auto offset = pdf_number(e, j);
      const auto generation = offset ? pdf_number(e, j) : std::nullopt;
      while (j < e.size() && is_pdf_space(e[j])) ++j;
      if (!generation || j >= e.size() || (e[j] != 'n' && e[j] != 'f'))
        return damaged("the PDF's cross-reference table at byte " + count_text(x) + " is cut or overwritten");
      p += j + 1;
      // A free entry points at no object, so its offset is not looked at.
      if (e[j] == 'f') continue;
      // In a subsection "5 3" the entries k = 0, 1 and 2 stand for objects 5, 6 and 7, and the
      // header found must carry that number and the entry's generation.
      const std::uint64_t number = *first + k;
      const auto header = *offset < r.size() ? object_header(text_at(*offset, 48)) : std::nullopt;
      if (!header || header->first != number || header->second != *generation)
        return damaged("the PDF's cross-reference table points at no object " + count_text(number) + " (at byte " +
                       count_text(*offset) + ")");
    }
  }
  const std::string_view trailer = text_at(p, 4096);
  // Cut at startxref so that keys further on in the file are not taken for the trailer's. When it
  // is not in the window, find gives npos and the whole window is kept.
  const std::string_view dictionary = trailer.substr(0, trailer.find("startxref"));
  if (const auto prev = number_after(dictionary, "/Prev")) more.push_back(*prev);
  // Pushed after /Prev, so verify_pdf, which takes from the back of the list, visits this section
  // first.
  if (const auto stream = number_after(dictionary, "/XRefStm")) more.push_back(*stream);
  return verified();
}

// The numbers of the array after `key` ("/W [1 2 1]"), at most `most` of them.
std::optional<std::vector<std::uint64_t>> numbers_after(std::string_view text, std::string_view key,
                                                        std::size_t most) {
  // The first match that is not part of a longer name decides: a value that is no array, an
  // unclosed array, a foreign element or too many numbers gives nullopt. An empty array gives an
  // empty list.
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::size_t i = at + key.size();
    if (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0)) continue;
    while (i < text.size() && is_pdf_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '[') return std::nullopt;
    ++i;
    std::vector<std::uint64_t> numbers;
    while (true) {
      while (i < text.size() && is_pdf_space(text[i])) ++i;
      if (i >= text.size()) return std::nullopt;
      if (text[i] == ']') return numbers;
      // Tested only after the closing bracket, so exactly `most` numbers still pass.
      if (numbers.size() == most) return std::nullopt;
      const auto n = pdf_number(text, i);
      if (!n) return std::nullopt;
      numbers.push_back(*n);
    }
  }
  return std::nullopt;
}

// True when the value of `key` is the name `name` or an array holding only it.
bool name_after(std::string_view text, std::string_view key, std::string_view name) {
  // Only the key's first occurrence is looked at.
  const auto at = text.find(key);
  if (at == std::string_view::npos) return false;
  std::size_t i = at + key.size();
  while (i < text.size() && (is_pdf_space(text[i]) || text[i] == '[')) ++i;
  if (text.substr(i, name.size()) != name) return false;
  i += name.size();
  // A longer name that merely begins alike must not match.
  return i >= text.size() || std::isalnum(static_cast<unsigned char>(text[i])) == 0;
}

// Undoes a PNG predictor on one row (a filter byte, then one byte per
// column) given the row above, which becomes this row's values; false on an
// unknown filter.
bool undo_png_row(std::span<const std::byte> row, std::vector<std::uint8_t>& above) {
  // The row must hold one byte more than above. above is changed in place: at column c it still
  // has the upper row's value, while the columns before c already have this row's, so left and
  // upper_left carry the neighbours along.
  const unsigned filter = std::to_integer<unsigned>(row[0]);
  // Refused before any column changes, so above stays as it was.
  if (filter > 4) return false;
  unsigned left = 0;
  unsigned upper_left = 0;
  for (std::size_t c = 0; c < above.size(); ++c) {
    const unsigned raw = std::to_integer<unsigned>(row[1 + c]);
    const unsigned up = above[c];
    unsigned guess = 0;
    switch (filter) {
      case 1: guess = left; break;
      case 2: guess = up; break;
      case 3: guess = (left + up) / 2; break;
      case 4: {
        // The Paeth guess takes the neighbour nearest to left + up - upper_left, ties going to
        // left, then up. With left 10, up 20 and upper_left 12, p is 18, the distances are 8, 2
        // and 6, and up is taken.
        const int p = static_cast<int>(left + up) - static_cast<int>(upper_left);
        const int pa = std::abs(p - static_cast<int>(left));
        const int pb = std::abs(p - static_cast<int>(up));
        const int pc = std::abs(p - static_cast<int>(upper_left));
        guess = pa <= pb && pa <= pc ? left : pb <= pc ? up : upper_left;
        break;
      }
      default: break;
    }
    // Sums wrap at 256: under filter 2, a raw 10 below an upper value of 250 gives 260 & 0xff = 4.
    const unsigned value = (raw + guess) & 0xff;
    upper_left = up;
    left = value;
    above[c] = static_cast<std::uint8_t>(value);
  }
  return true;
}

// A cross-reference stream's entries, checked one by one as its data is
// decoded: each in-use entry must point at its object. Holds one row.
class XrefStreamEntries {
 public:
  // The reader, the entry counter and the stop flag are kept as references and must outlive this
  // object. index has to hold whole pairs, which check_xref_stream makes sure of beforehand.
  XrefStreamEntries(StructReader& r, std::string where, std::array<std::uint64_t, 3> widths,
                    std::vector<std::uint64_t> index, bool png, std::uint64_t& entries, const std::atomic<bool>& stop)
      : r_(r), where_(std::move(where)), w_(widths), index_(std::move(index)), png_(png), entries_(entries),
        stop_(stop) {
    const auto width = static_cast<std::size_t>(w_[0] + w_[1] + w_[2]);
    // Under a PNG predictor a stored row has a filter byte before its fields. above_ has none, and
    // starts as the row of zeros that the first row is predicted from.
    row_.resize(width + (png ? 1 : 0));
    above_.resize(width, 0);
    // Leading ranges with a count of 0 are passed now, so that done() is right before any byte
    // arrives.
    skip_empty();
  }

  // Takes the next decoded bytes; false once a verdict other than verified
  // is known (then in fault()). Bytes past the last entry are ignored.
  bool take(std::span<const std::byte> piece) {
    // Rows are gathered byte by byte because a row may begin in one piece and end in the next.
    // With 5-byte rows and entries still to come, a 7-byte piece checks one row and leaves 2 bytes
    // waiting in row_.
    for (const std::byte b : piece) {
      if (done()) return true;
      row_[filled_++] = b;
      if (filled_ < row_.size()) continue;
      filled_ = 0;
      if (!check_row()) return false;
    }
    return true;
  }
  // sub_ moves by two, so the end is reached when no whole pair is left; an empty index is done at
  // once.
  bool done() const { return sub_ + 1 >= index_.size(); }
  const Verdict& fault() const { return fault_; }

 private:
  void skip_empty() {
    // Passes used-up ranges and empty ones alike. With the index {0, 2, 5, 0, 9, 1}, the end of
    // the first range leads past the empty second one, and the next object number is 9.
    while (!done() && entry_ >= index_[sub_ + 1]) {
      sub_ += 2;
      entry_ = 0;
    }
  }

  bool check_row() {
    // Taken before the position moves on, since skip_empty may already switch to the next range.
    const std::uint64_t number = index_[sub_] + entry_;
    ++entry_;
    skip_empty();
    if (++entries_ % kStopEvery == 0 && stop_set(stop_)) return fail(stopped());
    if (entries_ > kMaxPdfEntries) return fail(not_checked("too many objects"));
    std::span<const std::byte> entry(row_);
    if (png_) {
      // Undone even when the entry turns out to need no check, because the next row is predicted
      // from this one.
      if (!undo_png_row(row_, above_)) return fail(damaged(where_ + " is corrupt"));
      entry = std::as_bytes(std::span(above_));
    }
    // Fields are big-endian: the bytes 01 02 give 258. A width of 0 gives 0, so without a third
    // field the generation is 0.
    const auto field = [&](std::size_t at, std::uint64_t n) {
      std::uint64_t v = 0;
      for (std::uint64_t b = 0; b < n; ++b) v = (v << 8) | std::to_integer<unsigned>(entry[at + b]);
      return v;
    };
    // Without a type field, each entry counts as in use.
    const std::uint64_t type = w_[0] == 0 ? 1 : field(0, w_[0]);
    if (type != 1) return true;  // free, inside an object stream, or a kind readers skip
    const std::uint64_t offset = field(w_[0], w_[1]);
    const std::uint64_t generation = field(w_[0] + w_[1], w_[2]);
    // An offset at or past the file's end is not read and ends in the same fault as a wrong
    // header.
    const auto header = offset < r_.size() ? object_header(as_text(r_.upto(offset, 48))) : std::nullopt;
    if (!header || header->first != number || header->second != generation)
      return fail(damaged("the PDF's cross-reference stream points at no object " + count_text(number) +
                          " (at byte " + count_text(offset) + ")"));
    return true;
  }

  // Gives false so that a check can record its verdict and leave in one statement. A stop and the
  // entry limit travel this way too, so fault() need not mean damage.
  bool fail(Verdict v) {
    fault_ = std::move(v);
    return false;
  }

  StructReader& r_;
  std::string where_;
  std::array<std::uint64_t, 3> w_;
  std::vector<std::uint64_t> index_;  // pairs: first object number, count
  bool png_;
  std::uint64_t& entries_;
  const std::atomic<bool>& stop_;
  std::vector<std::byte> row_;
  std::vector<std::uint8_t> above_;  // the previous row's values, under a PNG predictor
  std::size_t filled_ = 0;
  // The place of the current pair in index_; entry_ below counts within that pair's range.
  std::size_t sub_ = 0;
  std::uint64_t entry_ = 0;
  Verdict fault_;
};

// Reads the cross-reference stream whose dictionary (from "N G obj" to the
// stream's data) starts at x: every in-use entry must point at its object.
// Objects stored inside object streams are not opened. Adds /Prev to `more`.
Verdict check_xref_stream(StructReader& r, std::uint64_t x, std::string_view dictionary,
                          std::vector<std::uint64_t>& more, std::uint64_t& entries, const std::atomic<bool>& stop) {
  const std::string where = "the PDF's cross-reference stream at byte " + count_text(x);
  const auto keyword = dictionary.find("stream");
  // The caller passes a window of at most 4096 bytes. If the keyword is not in it, the
  // dictionary's end is unknown, which says nothing about damage.
  if (keyword == std::string_view::npos) return not_checked("the PDF's cross-reference stream is too large to check");
  const std::string_view d = dictionary.substr(0, keyword);
  if (const auto prev = number_after(d, "/Prev")) more.push_back(*prev);

  const auto widths = numbers_after(d, "/W", 3);
  const auto size = number_after(d, "/Size");
  if (!widths || widths->size() != 3 || !size) return damaged(where + " is unreadable");
  const std::array<std::uint64_t, 3> w{(*widths)[0], (*widths)[1], (*widths)[2]};
  // field() gathers a value in 64 bits, so wider fields would lose their upper bytes.
  if (w[0] > 8 || w[1] > 8 || w[2] > 8) return damaged(where + " is unreadable");
  // Without a readable /Index the stream covers one range from object 0: a /Size of 50 gives {0,
  // 50}.
  std::vector<std::uint64_t> index =
      numbers_after(d, "/Index", 2 * kMaxPdfSections).value_or(std::vector<std::uint64_t>{0, *size});
  if (index.size() % 2 != 0) return damaged(where + " is unreadable");

  // The stream's data: after "stream" and its line end, /Length bytes long.
  std::size_t i = d.find("/Length");
  if (i == std::string_view::npos) return damaged(where + " is unreadable");
  i += 7;
  const auto length = pdf_number(d, i);
  if (!length) return damaged(where + " is unreadable");
  // In "/Length 12 0 R" the 12 is an object number, not a length; a second number followed by R
  // tells the two apart. The copy j keeps i in place.
  if (std::size_t j = i; pdf_number(d, j)) {
    while (j < d.size() && is_pdf_space(d[j])) ++j;
    if (j < d.size() && d[j] == 'R') return not_checked("the PDF's cross-reference stream gives its length elsewhere");
  }
  // keyword counts from the text's start, which lies at x, and 6 is the length of "stream". The
  // line end after it may be CR LF, LF or a lone CR.
  std::uint64_t data_at = x + keyword + 6;
  if (const auto end = r.upto(data_at, 2); !end.empty() && end[0] == std::byte{'\r'})
    data_at += end.size() > 1 && end[1] == std::byte{'\n'} ? 2 : 1;
  else if (!end.empty() && end[0] == std::byte{'\n'})
    data_at += 1;
  // Written as a subtraction because data_at + *length could wrap for a huge length; the first
  // test keeps the subtraction itself from wrapping.
  if (data_at > r.size() || r.size() - data_at < *length) return damaged(where + " runs past the file's end");

  const auto predictor = number_after(d, "/Predictor").value_or(1);
  const auto columns = number_after(d, "/Columns").value_or(1);
  const bool flate = name_after(d, "/Filter", "/FlateDecode");
  // Lets through only what is undone below: no predictor, or a PNG one whose columns equal the
  // entry's width, with one 8-bit value a column. For /W [1 2 1] that means /Columns 4. Other
  // settings may be valid, so they do not count as damage.
  if ((predictor != 1 && (predictor < 10 || predictor > 15 || columns != w[0] + w[1] + w[2])) ||
      number_after(d, "/Colors").value_or(1) != 1 || number_after(d, "/BitsPerComponent").value_or(8) != 8 ||
      (!flate && d.find("/Filter") != std::string_view::npos))
    return not_checked("the PDF's cross-reference stream is stored in a way Relvane does not read");

  XrefStreamEntries check(r, where, w, std::move(index), predictor >= 10, entries, stop);
  // The stream's bytes, a piece at a time; the object headers the entries
  // point at are read between the pieces, which the reader allows.
  std::vector<std::byte> piece;
  constexpr std::size_t kPiece = 64 * 1024;
  z_stream z{};
  if (flate && inflateInit(&z) != Z_OK) return not_checked("out of memory");
  // Releases zlib's state on each way out from here on, and only if inflateInit was called.
  struct End {
    z_stream* z;
    bool on;
    ~End() {
      if (on) inflateEnd(z);
    }
  } end{&z, flate};
  std::vector<Bytef> out(kPiece);
  std::uint64_t extra = 0;  // decoded bytes after the last entry, read on for the checksum
  int status = Z_OK;
  for (std::uint64_t p = 0; p < *length && status == Z_OK;) {
    if (stop_set(stop)) return stopped();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *length - p));
    const auto in = r.at(data_at + p, n);
    if (!in) return damaged(where + " runs past the file's end");
    // Copied because checking an entry reads an object header through the same reader, which may
    // replace the bytes seen through `in`.
    piece.assign(in->begin(), in->end());
    p += n;
    if (!flate) {
      if (!check.take(piece)) return check.fault();
      continue;
    }
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    while (status == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      const auto got = std::as_bytes(std::span(out)).first(out.size() - z.avail_out);
      // Asked before the piece is taken, so the piece that completes the last entry is not counted
      // as extra.
      if (check.done()) extra += got.size();
      if (!check.take(got)) return check.fault();
      if (extra > kMaxXrefStreamBytes) break;
    }
    // Giving up on the checksum is no fault: extra grows only once the entries are through, so the
    // checks after the loop still accept the stream unless inflate itself failed.
    if (extra > kMaxXrefStreamBytes) break;
  }
  // A stream whose data ends before its end code (Z_BUF_ERROR), but after
  // every entry, is read by PDF readers as it is.
  if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return damaged(where + " is corrupt");
  // Reached when the data ends, at its end code or at /Length, while ranges of the index are still
  // unfilled.
  if (!check.done()) return damaged(where + " holds fewer entries than it says");
  return verified();
}

}  // namespace

// Starts from the last startxref pointer and works through a list of section offsets. Each section
// checked adds the further ones it names, and the first verdict other than verified ends the walk.
Verdict verify_pdf(const FileBytes& bytes, const std::atomic<bool>& stop) {
  if (stop_set(stop)) return stopped();
  StructReader r(bytes);
  const std::uint64_t size = r.size();
  const auto head = r.upto(0, 8);
  if (!is_text(head, 0, "%PDF-")) return damaged("the file does not start with a PDF header");
  // The last end mark, in the file's last KiB.
  const std::uint64_t tail_at = size > 1024 ? size - 1024 : 0;
  const std::string tail(as_text(r.upto(tail_at, 1024)));
  const auto eof = tail.rfind("%%EOF");
  if (eof == std::string::npos) return damaged("the PDF's end mark is missing: the file is cut");
  // A PDF that was changed by appending holds several such pointers; searching backwards from the
  // last end mark takes the newest.
  const auto keyword = tail.rfind("startxref", eof);
  std::size_t i = keyword == std::string::npos ? 0 : keyword + 9;
  const auto start = keyword == std::string::npos ? std::nullopt : pdf_number(tail, i);
  if (!start) return damaged("the PDF's pointer to its cross-reference table is missing");

  std::vector<std::uint64_t> queue{*start};
  std::vector<std::uint64_t> seen;
  std::uint64_t entries = 0;
  while (!queue.empty()) {
    const std::uint64_t x = queue.back();
    queue.pop_back();
    // Sections may name each other in a ring. With 900 naming 400 and 400 naming 900, the second
    // 900 is dropped here, the queue empties and the walk ends normally.
    if (std::find(seen.begin(), seen.end(), x) != seen.end()) continue;
    if (seen.size() == kMaxPdfSections) return not_checked("too many cross-reference sections");
    seen.push_back(x);
    if (x >= size) return damaged("the PDF's cross-reference pointer points past its end");
    std::string_view at = as_text(r.upto(x, 64));
    std::size_t skip = 0;  // as for objects, a line end or two before the keyword
    while (skip < 2 && skip < at.size() && (at[skip] == '\r' || at[skip] == '\n')) ++skip;
    if (at.substr(skip).starts_with("xref")) {
      // The offset is moved to the keyword, where check_xref_table expects it; the queue goes
      // along to receive what the trailer names.
      Verdict v = check_xref_table(r, x + skip, queue, entries, stop);
      if (v.outcome != VerifyOutcome::Verified) return v;
      continue;
    }
    // A cross-reference stream: an object whose dictionary says /XRef.
    const std::string dictionary(as_text(r.upto(x, 4096)));
    // Only the text before the first "stream" is searched, so that the stream's own data cannot
    // pass for a dictionary entry.
    if (!object_header(dictionary) ||
        dictionary.substr(0, dictionary.find("stream")).find("/XRef") == std::string::npos)
      return damaged("the PDF's cross-reference pointer at byte " + count_text(x) +
                     " points at no cross-reference table");
    Verdict v = check_xref_stream(r, x, dictionary, queue, entries, stop);
    if (v.outcome != VerifyOutcome::Verified) return v;
  }
  return verified();
}

// ---------------------------------------------------------------- 7z

namespace {

// A 7z number: the first byte's leading one bits say how many bytes follow.
std::optional<std::uint64_t> seven_number(Bytes b, std::size_t& p) {
  if (p >= b.size()) return std::nullopt;
  // For the bytes 81 02 one leading bit gives extra = 1. The 02 fills the low byte, the first
  // byte's remaining bits (81 & 3F = 1) go above it, and the value is 1 << 8 | 2 = 258.
  const unsigned first = std::to_integer<unsigned>(b[p++]);
  unsigned extra = 0;
  while (extra < 8 && (first & (0x80u >> extra)) != 0) ++extra;
  if (b.size() - p < extra) return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned k = 0; k < extra; ++k) value |= std::uint64_t{std::to_integer<unsigned>(b[p++])} << (8 * k);
  // After a first byte of FF the 8 bytes behind it give the whole value, and a shift by 64 would
  // be undefined.
  if (extra < 8) value |= std::uint64_t{first & ((0x80u >> extra) - 1)} << (8 * extra);
  return value;
}

// Works through the n bytes from p one reader block at a time, so memory stays bounded for any
// length. ok turns false on a stop or a failed read, and the 0 returned then is no checksum:
// callers test ok first, then the stop flag to tell the two apart.
std::uint32_t crc_of(StructReader& r, std::uint64_t p, std::uint64_t n, const std::atomic<bool>& stop, bool& ok) {
  std::uint32_t crc = 0;
  ok = true;
  while (n > 0) {
    if (stop_set(stop)) {
      ok = false;
      return 0;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, StructReader::kBlock));
    const auto b = r.at(p, take);
    if (!b) {
      ok = false;
      return 0;
    }
    crc = carve::crc32_update(crc, *b);
    p += take;
    n -= take;
  }
  return crc;
}

}  // namespace

// Follows the checksums inwards: the start header gives the next header's place and checksum, and
// a compressed next header may give checksums for its own packed bytes. The archived files' data
// is not unpacked, so a verified result does not speak for it.
Verdict verify_7z(const FileBytes& bytes, const std::atomic<bool>& stop) {
  if (stop_set(stop)) return stopped();
  StructReader r(bytes);
  const auto h = r.at(0, 32);
  if (!h || be32(*h, 0) != 0x377ABCAF || be16(*h, 4) != 0x271C) return damaged("the archive's start header is missing");
  // The checksum at byte 8 covers bytes 12 to 31, which hold the offset, length and checksum read
  // below.
  if (carve::crc32_update(0, h->subspan(12, 20)) != le32(*h, 8))
    return damaged("the archive's start header fails its checksum");
  const std::uint64_t offset = le64(*h, 12);
  const std::uint64_t length = le64(*h, 20);
  const std::uint32_t crc = le32(*h, 28);
  // The offset counts from the end of the 32-byte start header. Sums that overflow give no value
  // and end in the fault below.
  const auto header_at = checked_add(32, offset);
  const auto end = header_at ? checked_add(*header_at, length) : std::nullopt;
  if (!end || *end > r.size()) return damaged("the file is cut: the archive's header lies past its end");
  // The next header is the archive's last part. With an offset of 1000 and a length of 50, the
  // file must be exactly 32 + 1000 + 50 = 1082 bytes long.
  if (*end < r.size()) return damaged(count_text(r.size() - *end) + " bytes follow the archive's end");
  // An archive with nothing in it is the start header alone, with both fields 0.
  if (length == 0) return offset == 0 ? verified() : damaged("the archive's header is missing");
  bool ok = false;
  const std::uint32_t computed = crc_of(r, *header_at, length, stop, ok);
  if (!ok) return stop_set(stop) ? stopped() : damaged("the archive's header is unreadable");
  if (computed != crc) return damaged("the archive's header fails its checksum");
  // A compressed header names where its packed bytes lie, and may hold their checksums.
  const Bytes first = r.upto(*header_at, 4096);
  const std::vector<std::byte> header(first.begin(), first.end());  // checksums below read on
  if (header.empty()) return damaged("the archive's header is unreadable");
  const unsigned kind = std::to_integer<unsigned>(header[0]);
  // A plain header has just been covered whole by its checksum.
  if (kind == 0x01) return verified();
  if (kind != 0x17) return damaged("the archive's header is of no known kind");
  std::size_t p = 1;
  if (p >= header.size() || header[p++] != std::byte{0x06}) return verified();
  const auto pack_at = seven_number(header, p);
  const auto streams = pack_at ? seven_number(header, p) : std::nullopt;
  // The limit also bounds the loop and the list of sizes below.
  if (!streams || *streams > 64) return damaged("the archive's header is unreadable");
  std::vector<std::uint64_t> sizes;
  if (p < header.size() && header[p] == std::byte{0x09}) {
    ++p;
    for (std::uint64_t k = 0; k < *streams; ++k) {
      const auto s = seven_number(header, p);
      if (!s) return damaged("the archive's header is unreadable");
      sizes.push_back(*s);
    }
  }
  std::uint64_t q = 32 + *pack_at;
  // The packed streams lie end to end: each starts where the one before stopped.
  for (const std::uint64_t s : sizes) {
    const auto next = checked_add(q, s);
    if (!next || *next > *header_at) return damaged("the archive's packed header lies outside its data");
    q = *next;
  }
  // Checksums can be compared only when the size of each stream is known.
  if (p < header.size() && header[p] == std::byte{0x0A} && sizes.size() == *streams) {
    ++p;
    if (p >= header.size() || header[p] != std::byte{1}) return verified();  // some not given
    ++p;
    std::uint64_t at = 32 + *pack_at;
    for (const std::uint64_t s : sizes) {
      // p never passes the header's size, so the subtraction cannot wrap.
      if (header.size() - p < 4) return damaged("the archive's header is unreadable");
      const std::uint32_t want = le32(header, p);
      p += 4;
      const std::uint32_t got = crc_of(r, at, s, stop, ok);
      if (!ok) return stop_set(stop) ? stopped() : damaged("the archive's packed header is unreadable");
      if (got != want) return damaged("the archive's packed header fails its checksum");
      at += s;
    }
  }
  return verified();
}

// ---------------------------------------------------------------- SQLite

namespace {

// Even with the smallest page of 512 bytes, this many pages make 1 TiB.
constexpr std::uint64_t kMaxSqlitePages = 1ull << 31;

// A SQLite variable-length integer at p of b, moving p past it.
std::optional<std::uint64_t> varint(Bytes b, std::size_t& p) {
  // The bytes 81 00 give 1, then 1 << 7 | 0 = 128, and the second byte's clear top bit ends the
  // number. A ninth byte counts with all its 8 bits, which makes 8 * 7 + 8 = 64.
  std::uint64_t v = 0;
  for (int k = 0; k < 9; ++k) {
    if (p >= b.size()) return std::nullopt;
    const unsigned c = std::to_integer<unsigned>(b[p++]);
    if (k == 8) return v << 8 | c;
    v = v << 7 | (c & 0x7F);
    if ((c & 0x80) == 0) return v;
  }
  return v;
}

// How many bytes a column of this serial type takes in a record's body. From 12 on the type itself
// holds the length, even for blobs and odd for text, so 18 and 19 both mean 3 bytes.
std::uint64_t serial_length(std::uint64_t type) {
  static constexpr std::array<std::uint64_t, 10> kFixed{0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (type < 10) return kFixed[static_cast<std::size_t>(type)];
  if (type < 12) return 0;
  return (type - (type % 2 == 0 ? 12 : 13)) / 2;
}

// Marks each page it reaches, so that a second use is a fault and a page nobody reached can be
// found at the end. When a walk returns false, either halted is set or fault holds the reason. The
// schema tree has to be walked first, as it fills roots, and unused() has meaning only after the
// trees and the free list.
class SqliteWalk {
 public:
  SqliteWalk(StructReader& r, std::uint64_t page_size, std::uint64_t usable, std::uint64_t pages,
             const std::atomic<bool>& stop)
      : r_(r), page_size_(page_size), usable_(usable), pages_(pages), used_(pages + 1), stop_(stop) {}

  std::optional<std::string> fault;
  std::vector<std::uint64_t> roots;  // from the schema table
  bool roots_unknown = false;        // a schema row whose root page was not read
  bool halted = false;

  std::string page_name(std::uint64_t n) const { return "page " + count_text(n) + " of the database"; }

  // Marks a page as used; false (with the fault) when it is beyond the file or used twice.
  bool claim(std::uint64_t n, std::string_view what) {
    // Page n starts at (n - 1) * page_size, which would wrap for page 0, so 0 is refused along
    // with numbers past the end.
    if (n == 0 || n > pages_) {
      fault = std::string(what) + " points at page " + count_text(n) + ", beyond the database's end";
      return false;
    }
    // This also ends walks through pages that point at each other in a ring.
    if (used_[n]) {
      fault = page_name(n) + " is used twice";
      return false;
    }
    used_[n] = true;
    // The flag is read once in kStopEvery claims. A stop writes no fault, so callers have to look
    // at halted.
    if (++claimed_ % kStopEvery == 0 && stop_set(stop_)) halted = true;
    return !halted;
  }

  // Walks the b-tree rooted at page root; index trees hold type 2 and 10 pages.
  bool tree(std::uint64_t root, bool schema) {
    // A stack of its own instead of recursion, so that a very deep tree in a damaged file cannot
    // exhaust the call stack. Each child carries the kind its parent demands, 1 for index and 0
    // for table.
    std::vector<std::pair<std::uint64_t, int>> stack{{root, -1}};  // page, expected kind (-1: any root)
    while (!stack.empty()) {
      const auto [n, kind] = stack.back();
      stack.pop_back();
      if (!claim(n, "the database's b-tree")) return false;
      // A copy, because following one cell's overflow chain reads other pages through the same
      // reader while the later cells are still needed.
      std::vector<std::byte> page(static_cast<std::size_t>(page_size_));
      const auto b = r_.at((n - 1) * page_size_, static_cast<std::size_t>(page_size_));
      if (!b) return fail(page_name(n) + " is cut");
      std::copy(b->begin(), b->end(), page.begin());
      // Page 1 begins with the 100-byte database header and its b-tree header comes after that;
      // cell offsets still count from the page's start.
      const std::size_t h = n == 1 ? 100 : 0;
      const unsigned type = std::to_integer<unsigned>(page[h]);
      const bool index = type == 2 || type == 10;
      const bool interior = type == 2 || type == 5;
      // 2 and 5 are interior pages, 10 and 13 leaves; 5 and 13 belong to tables. A root may be of
      // either kind, but a child has to match its parent.
      if ((type != 2 && type != 5 && type != 10 && type != 13) || (kind >= 0 && static_cast<int>(index) != kind))
        return fail(page_name(n) + " should be " +
                    (kind == 1   ? "an index"
                     : kind == 0 ? "a table"
                                 : "a b-tree") +
                    " page and holds other bytes");
      const std::size_t cells = be16(page, h + 3);
      // Interior pages have 4 more header bytes, for the right-most child read after the loop.
      const std::size_t header = h + (interior ? 12 : 8);
      // Each cell has a 2-byte pointer after the header: with 4096 usable bytes and an 8-byte
      // header, at most 2044 of them fit.
      if (header + 2 * cells > usable_) return fail(page_name(n) + " holds more cells than fit in it");
      for (std::size_t c = 0; c < cells; ++c) {
        const std::size_t at = be16(page, header + 2 * c);
        // Cells lie after the pointers and before the reserved bytes at the page's end.
        if (at < header + 2 * cells || at >= usable_) return fail(page_name(n) + " points at a cell outside it");
        if (!cell(page, at, type, n, schema, stack)) return false;
      }
      // No cell names the right-most child. Without this step its subtree would go unchecked and
      // its pages would look unused.
      if (interior) stack.emplace_back(be32(page, h + 8), index ? 1 : 0);
    }
    return true;
  }

  // A trunk page names the next trunk and lists leaf pages, which are claimed but not read.
  // verify_sqlite calls this after the trees, so a page both free and in use shows up as used
  // twice.
  bool freelist(std::uint64_t trunk, std::uint64_t count) {
    std::uint64_t seen = 0;
    while (trunk != 0) {
      if (!claim(trunk, "the database's free list")) return false;
      const auto b = r_.at((trunk - 1) * page_size_, 8);
      if (!b) return fail(page_name(trunk) + " is cut");
      const std::uint64_t next = be32(*b, 0);
      const std::uint64_t leaves = be32(*b, 4);
      // Two 4-byte fields come before the list, which leaves 1022 slots in 4096 usable bytes. The
      // test also bounds the next read.
      if (leaves > usable_ / 4 - 2) return fail("the database's free list is overwritten at " + page_name(trunk));
      const auto list = r_.at((trunk - 1) * page_size_ + 8, static_cast<std::size_t>(4 * leaves));
      if (!list) return fail(page_name(trunk) + " is cut");
      const std::vector<std::byte> copy(list->begin(), list->end());
      for (std::uint64_t k = 0; k < leaves; ++k)
        if (!claim(be32(copy, static_cast<std::size_t>(4 * k)), "the database's free list")) return false;
      // Trunks count as free pages too: two trunks with 10 and 3 leaves make 15.
      seen += 1 + leaves;
      trunk = next;
    }
    if (seen != count)
      return fail("the database's free list holds " + count_text(seen) + " pages, its header says " +
                  count_text(count));
    return true;
  }

  // The first page not reached by anything, or 0.
  std::uint64_t unused(std::uint64_t skip_from, std::uint64_t skip_to) const {
    // Pages from skip_from to skip_to are passed over; 0 and 0 skip none, as pages count from 1.
    for (std::uint64_t n = 1; n <= pages_; ++n)
      if (!used_[n] && (n < skip_from || n > skip_to)) return n;
    return 0;
  }

 private:
  bool fail(std::string why) {
    fault = std::move(why);
    return false;
  }

  // One cell: its child page, its record's header against its payload, and
  // its overflow chain.
  bool cell(std::span<const std::byte> page, std::size_t at, unsigned type, std::uint64_t n, bool schema,
            std::vector<std::pair<std::uint64_t, int>>& children) {
    // p moves through the cell's parts in order: child page, payload size, row id, record, first
    // overflow page. The page's type decides which of them are there.
    std::size_t p = at;
    if (type == 5 || type == 2) {
      if (page.size() - p < 4) return fail(page_name(n) + " holds a cut cell");
      const std::uint64_t child = be32(page, p);
      p += 4;
      children.emplace_back(child, type == 2 ? 1 : 0);
      // An interior table cell has only a child and a key, no record, so its check ends here.
      if (type == 5)
        return varint(page.first(static_cast<std::size_t>(usable_)), p) ? true
                                                                        : fail(page_name(n) + " holds a cut cell");
    }
    const Bytes usable = page.first(static_cast<std::size_t>(usable_));
    const auto payload = varint(usable, p);
    // The second number on a table leaf is the row id, read only to move p past it.
    if (!payload || (type == 13 && !varint(usable, p))) return fail(page_name(n) + " holds a cut cell");
    // How much of the payload lies in the page, the rest in overflow pages.
    const std::uint64_t u = usable_;
    // With u = 4096 a table leaf keeps up to x = 4061 bytes, an index page 1002, and m is 489. A
    // table record of 5000 bytes gives k = 489 + 4511 % 4092 = 908, so 908 bytes stay and the
    // other 4092 fill one overflow page exactly.
    const std::uint64_t x = type == 13 ? u - 35 : (u - 12) * 64 / 255 - 23;
    const std::uint64_t m = (u - 12) * 32 / 255 - 23;
    std::uint64_t local = *payload;
    if (*payload > x) {
      const std::uint64_t k = m + (*payload - m) % (u - 4);
      // When k does not fit, the minimum stays: on the same table leaf, 4580 bytes give k = 489 +
      // 4091 = 4580, which is over 4061, so 489 remain.
      local = k <= x ? k : m;
    }
    // A payload that spills needs 4 more bytes after its local part, for the first overflow page's
    // number.
    if (local > usable.size() - p || (local < *payload && usable.size() - p - local < 4))
      return fail(page_name(n) + " holds a cell that runs out of it");
    const Bytes record = usable.subspan(p, static_cast<std::size_t>(local));
    // The record's header: its size, then one serial type a column.
    std::size_t q = 0;
    const auto header_size = varint(record, q);
    // The size counts its own bytes too, so it cannot be less than q, the bytes just read.
    if (!header_size || *header_size > *payload || *header_size < q)
      return fail(page_name(n) + " holds a broken record");
    std::uint64_t body = 0;
    std::vector<std::uint64_t> types;
    const std::size_t header_end = static_cast<std::size_t>(std::min<std::uint64_t>(*header_size, record.size()));
    while (q < header_end) {
      const auto t = varint(record.first(header_end), q);
      // The format reserves types 10 and 11, so a stored record does not use them.
      if (!t || *t == 10 || *t == 11) return fail(page_name(n) + " holds a broken record");
      body += serial_length(*t);
      // The schema rows need only the first four types, so the list stays short however many
      // columns a record has.
      if (types.size() < 8) types.push_back(*t);
    }
    if (*header_size <= record.size() && q != *header_size) return fail(page_name(n) + " holds a broken record");
    // The sum is known only when the whole header lies in this page. A 3-byte header with types 1
    // and 19 has columns of 1 and 3 bytes, so the payload must be 7.
    if (*header_size <= record.size() && *header_size + body != *payload)
      return fail(page_name(n) + " holds a record whose columns do not add up to its size");
    // The schema table's rows: type, name, table name, root page, SQL.
    if (schema && type == 13) {
      // The root page number follows the first three columns: after a 7-byte header and columns of
      // 5, 2 and 2 bytes it starts at byte 16 of the record.
      std::uint64_t offset = *header_size;
      for (std::size_t c = 0; c < 3 && c < types.size(); ++c) offset += serial_length(types[c]);
      const std::uint64_t len = types.size() >= 4 ? serial_length(types[3]) : 0;
      if (types.size() >= 4 && len <= 8 && offset + len <= record.size()) {
        std::uint64_t root = 0;
        for (std::uint64_t k = 0; k < len; ++k)
          root = root << 8 | std::to_integer<unsigned>(record[static_cast<std::size_t>(offset + k)]);
        // Views and triggers have no tree of their own and give 0 here.
        if (root != 0) roots.push_back(root);
      } else {
        roots_unknown = true;  // the row's start lies in overflow pages
      }
    }
    if (local == *payload) return true;
    // The overflow chain: as many pages as the rest of the payload needs.
    std::uint64_t next = be32(usable, p + static_cast<std::size_t>(local));
    // An overflow page holds the next page's number in 4 bytes and up to u - 4 bytes of payload.
    // With u = 4096, a rest of 5000 takes two pages, with 4092 and 908 bytes.
    std::uint64_t rest = *payload - local;
    while (rest > 0) {
      if (next == 0) return fail("a record's overflow chain on " + page_name(n) + " ends too early");
      if (!claim(next, "a record's overflow chain")) return false;
      const auto b = r_.at((next - 1) * page_size_, 4);
      if (!b) return fail(page_name(next) + " is cut");
      // The last page may be only partly filled; without the minimum, rest would wrap and the loop
      // would run on.
      rest -= std::min(rest, u - 4);
      next = be32(*b, 0);
    }
    if (next != 0) return fail("a record's overflow chain on " + page_name(n) + " goes on too long");
    return true;
  }

  StructReader& r_;
  std::uint64_t page_size_;
  std::uint64_t usable_;
  std::uint64_t pages_;
  std::vector<bool> used_;
  std::uint64_t claimed_ = 0;
  const std::atomic<bool>& stop_;
};

}  // namespace

// Judges the header first, since the page size and count in it shape each later read. Then come
// the schema tree, the trees it names, the free list, and last the pages that none of them
// claimed.
Verdict verify_sqlite(const FileBytes& bytes, const std::atomic<bool>& stop) {
  if (stop_set(stop)) return stopped();
  StructReader r(bytes);
  const auto head = r.at(0, 100);
  if (!head || !is_text(*head, 0, "SQLite format 3")) return damaged("the database's header is missing");
  // A copy: the walk's reads replace what the reader holds.
  const std::vector<std::byte> header(head->begin(), head->end());
  const std::optional<Bytes> h = Bytes(header);
  const std::uint16_t raw = be16(*h, 16);
  // 65536 does not fit in the 16-bit field, so the format stores it as 1.
  const std::uint64_t page_size = raw == 1 ? 65536 : raw;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 4097 & 4096 is
  // 4096.
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return damaged("the database's page size is impossible");
  const std::uint64_t reserved = std::to_integer<unsigned>((*h)[20]);
  // The format's least usable size. It also keeps the limits in cell() from wrapping: at 480, m is
  // 58 - 23 = 35.
  if (page_size - reserved < 480) return damaged("the database's header is overwritten");
  const std::uint64_t usable = page_size - reserved;
  const std::uint64_t counted = be32(*h, 28);
  // The page count holds only while the change counter at byte 24 equals the copy at byte 92. Old
  // writers change the file without updating the count, and then only the file's size is used.
  const bool valid = be32(*h, 24) == be32(*h, 92) && counted != 0;
  if (r.size() % page_size != 0) return damaged("the file is cut inside a page");
  const std::uint64_t in_file = r.size() / page_size;
  if (valid && counted != in_file)
    return damaged("the database's header counts " + count_text(counted) + " pages, the file holds " +
                   count_text(in_file));
  if (in_file > kMaxSqlitePages) return not_checked("the database is too large");
  const std::uint64_t pages = in_file;
  SqliteWalk walk(r, page_size, usable, pages, stop);
  // Pages that belong to nothing in particular: the lock-byte page, and the
  // pointer-map pages of a database that vacuums itself.
  const std::uint64_t lock_page = (1ull << 30) / page_size + 1;
  const bool pointer_maps = be32(*h, 52) != 0;
  if (lock_page <= pages) walk.claim(lock_page, "the lock page");
  const auto result = [&]() -> Verdict {
    if (walk.halted) return stopped();
    return damaged(walk.fault.value_or("the database is damaged"));
  };
  // Only this walk passes true: rows of ordinary tables must not be read as schema rows.
  if (!walk.tree(1, true)) return result();
  const std::vector<std::uint64_t> roots = walk.roots;
  for (const std::uint64_t root : roots)
    if (!walk.tree(root, false)) return result();
  if (!walk.freelist(be32(*h, 32), be32(*h, 36))) return result();
  // Unclaimed pages are no fault in two cases: pointer-map pages are not claimed by the walk, and
  // a schema row with an unread root leaves a whole tree unvisited.
  if (!pointer_maps && !walk.roots_unknown) {
    if (const std::uint64_t n = walk.unused(0, 0)) return damaged(walk.page_name(n) + " is not part of it");
  }
  return verified();
}

// ---------------------------------------------------------------- OLE2

namespace {

constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEnd = 0xFFFFFFFE;
constexpr std::uint32_t kFatMark = 0xFFFFFFFD;
constexpr std::uint32_t kDifatMark = 0xFFFFFFFC;
// Values from here up are marks, not places in the file.
constexpr std::uint32_t kMaxRegular = 0xFFFFFFFA;
// With 512-byte sectors this comes to 32 GiB, with 4096-byte ones to 256 GiB.
constexpr std::uint64_t kMaxOleSectors = 1ull << 26;

}  // namespace

// Builds the tables in the order they depend on each other: the list of table sectors, the
// allocation table, the directory, the small-stream table and container, then each stream. Chains
// in the same table share one ownership map, which is how two parts claiming one sector are found.
Verdict verify_ole(const FileBytes& bytes, const std::atomic<bool>& stop) {
  if (stop_set(stop)) return stopped();
  StructReader r(bytes);
  const auto hb = r.at(0, 512);
  if (!hb || be32(*hb, 0) != 0xD0CF11E0 || be32(*hb, 4) != 0xA1B11AE1)
    return damaged("the document's header is missing");
  const std::vector<std::byte> h(hb->begin(), hb->end());
  const unsigned shift = le16(h, 30);
  if ((shift != 9 && shift != 12) || le16(h, 28) != 0xFFFE || le16(h, 32) != 6)
    return damaged("the document's header is overwritten");
  const std::uint64_t s = std::uint64_t{1} << shift;
  const std::uint64_t fat_count = le32(h, 44);
  const std::uint32_t first_dir = le32(h, 48);
  const std::uint64_t cutoff = le32(h, 56);
  const std::uint32_t first_mini = le32(h, 60);
  const std::uint32_t first_difat = le32(h, 68);
  const std::uint64_t difat_count = le32(h, 72);
  // Sectors that lie whole in the file (a short last sector cannot hold data).
  const std::uint64_t sectors = r.size() > s ? (r.size() - s) / s : 0;
  if (sectors > kMaxOleSectors) return not_checked("the document is too large");
  // Keeps the allocation table read below from growing larger than the file itself.
  if (fat_count > sectors) return damaged("the document's header counts more table sectors than the file holds");
  // The header takes the place of one sector, so with 512-byte sectors, sector 0 starts at byte
  // 512 and sector 2 at 1536.
  const auto sector_at = [&](std::uint64_t n) { return (n + 1) * s; };

  // The table's sectors: 109 in the header, the rest in a chain of DIFAT sectors.
  std::vector<std::uint32_t> fat_sectors;
  // 76 + 4 * 109 = 512, so these numbers fill the header to its end.
  for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(le32(h, 76 + 4 * i));
  std::vector<std::uint32_t> difat_sectors;
  // With 300 table sectors of 512 bytes, the header gives 109, a first DIFAT sector 127 more and a
  // second the last 64. The last 4 bytes of such a sector name the next one.
  for (std::uint32_t d = first_difat; fat_sectors.size() < fat_count;) {
    if (d >= sectors) return damaged("the document's table of tables points beyond its end");
    if (difat_sectors.size() > difat_count) return damaged("the document's table of tables loops");
    difat_sectors.push_back(d);
    const auto b = r.at(sector_at(d), static_cast<std::size_t>(s));
    if (!b) return damaged("the file is cut");
    for (std::uint64_t k = 0; k + 1 < s / 4 && fat_sectors.size() < fat_count; ++k)
      fat_sectors.push_back(le32(*b, static_cast<std::size_t>(4 * k)));
    d = le32(*b, static_cast<std::size_t>(s - 4));
  }
  std::vector<std::uint32_t> fat;
  fat.reserve(static_cast<std::size_t>(fat_count * (s / 4)));
  for (const std::uint32_t f : fat_sectors) {
    if (stop_set(stop)) return stopped();
    if (f >= sectors) return damaged("the document's allocation table lies beyond its end: the file is cut");
    const auto b = r.at(sector_at(f), static_cast<std::size_t>(s));
    if (!b) return damaged("the file is cut");
    for (std::uint64_t k = 0; k < s / 4; ++k) fat.push_back(le32(*b, static_cast<std::size_t>(4 * k)));
  }
  // The table marks its own sectors. This has to hold before chains are followed: one that strays
  // into a table sector then reads a mark instead of a next sector, and chain reports it.
  for (const std::uint32_t f : fat_sectors)
    if (f >= fat.size() || fat[f] != kFatMark) return damaged("the document's allocation table is overwritten");
  for (const std::uint32_t d : difat_sectors)
    if (d >= fat.size() || fat[d] != kDifatMark) return damaged("the document's allocation table is overwritten");

  // Each chain: inside the file, through sectors nobody else uses, ending
  // with an end mark.
  std::vector<bool> owned(static_cast<std::size_t>(sectors), false);
  std::uint64_t steps = 0;
  bool halted = false;
  // Gathers the sectors from first on in out and returns the fault, or nothing at the end mark. A
  // first that is the end mark leaves out empty. A sector already owned is a fault, so a ring
  // stops when it comes round.
  const auto chain = [&](std::uint32_t first, std::vector<std::uint32_t>& out, const std::string& what,
                         const std::vector<std::uint32_t>& table, std::vector<bool>& own,
                         std::uint64_t limit) -> std::optional<std::string> {
    for (std::uint32_t n = first; n != kEnd;) {
      if (++steps % kStopEvery == 0 && stop_set(stop)) {
        halted = true;
        return "stopped";
      }
      // own has limit entries, while table may be shorter or longer, so n is held against both
      // before either is indexed.
      if (n >= limit || n >= table.size()) return what + " points beyond the document's end";
      if (own[n]) return what + " runs into sectors used by another part of the document";
      own[n] = true;
      out.push_back(n);
      const std::uint32_t next = table[n];
      if (next == kFree || (next >= kMaxRegular && next != kEnd)) return what + " breaks off at a free sector";
      n = next;
    }
    return std::nullopt;
  };
  const auto failed = [&](const std::string& e) { return halted ? stopped() : damaged(e); };
  std::vector<std::uint32_t> dir_chain;
  if (auto e = chain(first_dir, dir_chain, "the document's directory", fat, owned, sectors)) return failed(*e);
  std::vector<std::uint32_t> mini_fat_chain;
  // Either mark means there is no small-stream table. mini_fat then stays empty, and a small
  // stream that claims data fails further down.
  if (first_mini != kEnd && first_mini != kFree)
    if (auto e = chain(first_mini, mini_fat_chain, "the document's small-stream table", fat, owned, sectors))
      return failed(*e);
  std::vector<std::uint32_t> mini_fat;
  for (const std::uint32_t m : mini_fat_chain) {
    const auto b = r.at(sector_at(m), static_cast<std::size_t>(s));
    if (!b) return damaged("the file is cut");
    for (std::uint64_t k = 0; k < s / 4; ++k) mini_fat.push_back(le32(*b, static_cast<std::size_t>(4 * k)));
  }

  // The directory: 128-byte entries; the first is the root, whose chain is
  // the small-stream container.
  std::vector<std::byte> dir;
  for (const std::uint32_t d : dir_chain) {
    const auto b = r.at(sector_at(d), static_cast<std::size_t>(s));
    if (!b) return damaged("the file is cut");
    dir.insert(dir.end(), b->begin(), b->end());
  }
  const std::size_t entries = dir.size() / 128;
  // Byte 66 is the entry's type, and the first entry must be the root, type 5.
  if (entries == 0 || std::to_integer<unsigned>(dir[66]) != 5)
    return damaged("the document's directory is overwritten");
  const std::uint64_t root_size = le32(dir, 120);
  std::vector<std::uint32_t> root_chain;
  if (root_size > 0)
    if (auto e = chain(le32(dir, 116), root_chain, "the document's small-stream container", fat, owned, sectors))
      return failed(*e);
  // Rounded up: 1000 bytes need (1000 + 511) / 512 = 2 sectors. A longer chain is accepted here,
  // unlike for the streams below.
  if (root_chain.size() < (root_size + s - 1) / s) return damaged("the document's small-stream container is cut short");
  // Small streams lie in 64-byte units inside the container, 8 to a 512-byte sector.
  const std::uint64_t mini_sectors = root_chain.size() * (s / 64);
  std::vector<bool> mini_owned(static_cast<std::size_t>(mini_sectors), false);
  for (std::size_t i = 1; i < entries; ++i) {
    const Bytes e = std::span<const std::byte>(dir).subspan(128 * i, 128);
    const unsigned type = std::to_integer<unsigned>(e[66]);
    if (type == 0) continue;
    if (type != 1 && type != 2)
      return damaged("entry " + count_text(i) + " of the document's directory is overwritten");
    // These are the links to other entries, with kFree for none. Only their range is checked, not
    // the tree they form.
    for (const std::size_t link : {68u, 72u, 76u}) {
      const std::uint32_t id = le32(e, link);
      if (id != kFree && id >= entries)
        return damaged("entry " + count_text(i) + " of the document's directory is overwritten");
    }
    if (type != 2) continue;
    // With 512-byte sectors only the lower half of the size counts, as writers may leave the upper
    // half unset.
    const std::uint64_t size = shift == 9 ? le32(e, 120) : le64(e, 120);
    if (size == 0) continue;
    const std::uint32_t start = le32(e, 116);
    std::vector<std::uint32_t> used;
    const std::string what = "stream " + count_text(i) + " of the document";
    // Streams below the cutoff follow the small-stream table, the others the main one, each with
    // its own ownership map.
    const bool small = size < cutoff;
    if (auto err = small ? chain(start, used, what, mini_fat, mini_owned, mini_sectors)
                         : chain(start, used, what, fat, owned, sectors))
      return failed(*err);
    const std::uint64_t unit = small ? 64 : s;
    // The chain must be exactly as long as the size needs, so a longer one is a fault too: 1000
    // bytes in 64-byte units take 1063 / 64 = 16.
    if (used.size() != (size + unit - 1) / unit)
      return damaged(what + " holds " + count_text(used.size()) + " sectors for its " + count_text(size) + " bytes");
  }
  return verified();
}

}  // namespace relvane::verify

#pragma once
// What a screen row holds, kept the way the scrollback stores it (UTF-8 text
// and style runs) while the row is written left to right from its first
// column: log output and wrapped text are written so, and a row that
// scrolls off is then copied, not walked cell by cell again. Any edit out
// of that order (a write behind the end, an erase or insert inside it)
// drops the record, and the row is read from its cells instead.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "term/screen_line.hpp"

namespace term {

// Cells in one style: `cells` cells (a wide character counts two).
struct StyleRun {
  uint16_t cells;
  uint16_t attrs;  // the style bits of attr::
  uint32_t fg;
  uint32_t bg;
};

// One character as UTF-8 at `w`, which has room for four bytes; gives the
// next free byte. The bytes are gathered in a word and stored at once: a
// store through a char pointer may alias anything, and one store costs the
// caller one reload of what it keeps in memory, not three.
inline char* putUtf8(char* w, char32_t ch) {
  static_assert(std::endian::native == std::endian::little);
  uint32_t v;
  size_t n;
  if (ch < 0x80) {
    v = ch;
    n = 1;
  } else if (ch < 0x800) {
    v = (0xc0 | (ch >> 6)) | ((0x80 | (ch & 0x3f)) << 8);
    n = 2;
  } else if (ch < 0x10000) {
    v = (0xe0 | (ch >> 12)) | ((0x80 | ((ch >> 6) & 0x3f)) << 8) | ((0x80 | (ch & 0x3f)) << 16);
    n = 3;
  } else {
    v = (0xf0 | (ch >> 18)) | ((0x80 | ((ch >> 12) & 0x3f)) << 8) | ((0x80 | ((ch >> 6) & 0x3f)) << 16) |
        ((0x80 | (ch & 0x3f)) << 24);
    n = 4;
  }
  std::memcpy(w, &v, 4);
  return w + n;
}

// The length of the UTF-8 sequence a lead byte starts.
inline size_t utf8Length(char lead) {
  static constexpr uint8_t kLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLength[static_cast<unsigned char>(lead) >> 4];
}

// Copies `n` bytes; short copies (most runs of text between two style
// changes) without a call, in two overlapping words.
inline void copyBytes(char* d, const char* s, size_t n) {
  if (n >= 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; i++) d[i] = s[i];
  }
}

// Past `count` UTF-8 characters from `p`.
inline const char* skipUtf8(const char* p, size_t count) {
  while (count--) p += utf8Length(*p);
  return p;
}

class RowText {
 public:
  bool valid() const { return valid_; }
  // Cells covered, from the first column.
  uint32_t cells() const { return cells_; }
  // A row of never-written cells: valid and empty.
  void reset() {
    len_ = 0;
    runs_.clear();
    cells_ = 0;
    vis_ = Mark{};
    valid_ = true;
  }
  void invalidate() { valid_ = false; }

  // Sets the style of the cells appended next.
  [[gnu::always_inline]] void style(uint16_t attrs, uint32_t fg, uint32_t bg) {
    blanksShow_ = bg != color::kDefault || (attrs & kDrawnAttrs) != 0;
    if (!runs_.empty()) {
      StyleRun& last = runs_.back();
      if (last.attrs == attrs && last.fg == fg && last.bg == bg) return;
      if (last.cells == 0) {  // a style no cell took
        last = StyleRun{0, attrs, fg, bg};
        return;
      }
    }
    runs_.push_back(StyleRun{0, attrs, fg, bg});
  }
  // Narrow ASCII characters, one cell each, in the style set.
  void putAscii(const char* s, size_t k) {
    if (!valid_ || k == 0 || !room(k)) return;
    copyBytes(reserve(k), s, k);
    len_ += uint32_t(k);
    cells_ += uint32_t(k);
    runs_.back().cells = uint16_t(runs_.back().cells + k);
    // The visible end moves to the last character that shows.
    size_t j = k;
    if (!blanksShow_)
      while (j > 0 && s[j - 1] == ' ') j--;
    if (j == 0) return;
    markVisible();
    vis_.textBytes -= uint32_t(k - j);
    vis_.lastCells = uint16_t(vis_.lastCells - (k - j));
  }
  // One character of width 1 or 2, in the style set.
  void putChar(char32_t ch, int width);
  // A run of characters in one go, for the screen's fast path: room for
  // `n` characters (their UTF-8 goes to the pointer given back, see
  // putUtf8), then the end of what was put there, the cells it took and
  // how many spaces it ends in. The characters before those spaces are no
  // blanks, so they all show.
  char* beginChars(size_t n) { return reserve(4 * n); }
  // The same for characters at hand as UTF-8: `bytes` of text taking
  // `cellsTaken` cells.
  void putBytes(const char* s, size_t bytes, uint32_t cellsTaken, uint32_t spaces) {
    if (!valid_ || cellsTaken == 0 || !room(cellsTaken)) return;
    copyBytes(reserve(bytes), s, bytes);
    endChars(text_.data() + len_ + bytes, cellsTaken, spaces);
  }
  void endChars(const char* end, uint32_t cellsTaken, uint32_t spaces) {
    if (!valid_ || cellsTaken == 0 || !room(cellsTaken)) return;
    len_ = uint32_t(end - text_.data());
    cells_ += cellsTaken;
    runs_.back().cells = uint16_t(runs_.back().cells + cellsTaken);
    if (spaces == 0 || blanksShow_) {
      markVisible();
    } else if (spaces < cellsTaken) {  // a space takes one cell and one byte
      markVisible();
      vis_.textBytes -= spaces;
      vis_.lastCells = uint16_t(vis_.lastCells - spaces);
    }
  }
  // A combining mark on the last character.
  void putMark(char32_t mark);
  // `n` never-written cells (a gap a cursor move left), in the default style.
  void putGap(size_t n);

  // The record up to its last visible cell (what the scrollback keeps of the
  // row): the first visibleRuns() runs, the last of them cut to
  // visibleLastRunCells(), and the first visibleTextBytes() of the text.
  size_t visibleRuns() const { return vis_.runs; }
  uint16_t visibleLastRunCells() const { return vis_.lastCells; }
  const StyleRun* runs() const { return runs_.data(); }
  const char* text() const { return text_.data(); }
  size_t visibleTextBytes() const { return vis_.textBytes; }

 private:
  // Underline, inverse and strike show on a blank cell; so does a colour
  // behind it.
  static constexpr uint16_t kDrawnAttrs = attr::kUnderlineMask | attr::kInverse | attr::kStrike;
  static constexpr uint32_t kMaxCells = 0xFFFF;  // what one run count holds

  bool room(size_t k) {
    if (cells_ + k > kMaxCells) valid_ = false;
    return valid_;
  }
  // Room for `n` more bytes of text; where they go.
  [[gnu::always_inline]] char* reserve(size_t n) {
    if (len_ + n > text_.size()) [[unlikely]]
      grow(n);
    return text_.data() + len_;
  }
  void grow(size_t n) { text_.resize(std::max<size_t>(256, (len_ + n) * 2)); }
  void markVisible() {
    vis_.textBytes = len_;
    vis_.runs = uint32_t(runs_.size());
    vis_.lastCells = runs_.back().cells;
  }

  struct Mark {
    uint32_t textBytes = 0;
    uint32_t runs = 0;
    uint16_t lastCells = 0;
  };
  std::string text_;  // the first len_ bytes hold the text; the rest is room
  uint32_t len_ = 0;
  std::vector<StyleRun> runs_;
  uint32_t cells_ = 0;
  Mark vis_;  // just after the last cell that shows something
  bool valid_ = false;
  bool blanksShow_ = false;  // a blank in the style set shows
};

}  // namespace term

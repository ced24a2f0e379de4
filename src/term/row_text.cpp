#include "term/row_text.hpp"

#include <cstring>

#include "term/char_width.hpp"

namespace term {

void RowText::putChar(char32_t ch, int width) {
  // As the scrollback stores a cell: the text alone says how wide a
  // character is, so a narrow cell holding anything the width table does
  // not call narrow keeps a blank.
  if (width == 1 && ch >= 0x300 && charWidth(ch) != 1) ch = U' ';
  if (!valid_ || !room(size_t(width))) return;
  len_ = uint32_t(putUtf8(reserve(4), ch) - text_.data());
  cells_ += uint32_t(width);
  runs_.back().cells = uint16_t(runs_.back().cells + width);
  if (ch != U' ' || blanksShow_) markVisible();
}

void RowText::putMark(char32_t mark) {
  if (!valid_ || cells_ == 0) return;
  len_ = uint32_t(putUtf8(reserve(4), mark) - text_.data());
  markVisible();  // a cell with marks shows, blank or not
}

void RowText::putGap(size_t n) {
  if (!valid_ || n == 0 || !room(n)) return;
  // Default style, never shown: the visible end stays where it is.
  if (runs_.empty() || runs_.back().attrs != 0 || runs_.back().fg != color::kDefault ||
      runs_.back().bg != color::kDefault) {
    if (!runs_.empty() && runs_.back().cells == 0) runs_.back() = StyleRun{0, 0, color::kDefault, color::kDefault};
    else runs_.push_back(StyleRun{0, 0, color::kDefault, color::kDefault});
  }
  std::memset(reserve(n), ' ', n);
  len_ += uint32_t(n);
  cells_ += uint32_t(n);
  runs_.back().cells = uint16_t(runs_.back().cells + n);
}

}  // namespace term

// Printing and wrapping: the text the parser hands over lands in the cells
// at the cursor, wrapping at the right margin, and in the row's record of
// what was written. The parser is driven from here so the text handlers
// inline into it.
#include "term/emulator_state.hpp"

#include <algorithm>
#include <cstring>
#include "term/char_width.hpp"

namespace term {

void Emulator::Impl::feed(const char* data, size_t n) { parser.feed(data, n, *this); }

RowText* Emulator::Impl::textAfterGap(ScreenRow& l, int col) {
  RowText& t = l.text;
  const uint32_t at = uint32_t(col);
  if (at > t.cells() && l.written <= t.cells()) t.putGap(at - t.cells());
  if (at != t.cells() || !t.valid()) {
    t.invalidate();
    return nullptr;
  }
  t.style(pen.style(), pen.fg(), pen.bg);
  return &t;
}

// Where the next character of width w goes: wraps first when the last
// column was written or the character does not fit.
void Emulator::Impl::prepareGlyph(int w) {
  if (wrapNext || cx + w > cols()) {
    linefeed();
    cx = scrollLeft();
    wrapNext = false;
  }
  if (insertMode) shiftCells(grid().row(cy), cx, scrollRight(), w);
}

void Emulator::Impl::advance(int w) {
  if (cx + w >= cols()) {
    cx = cols() - 1;
    if (autoWrap) wrapNext = true;
  } else {
    cx += w;
  }
}

void Emulator::Impl::putGlyph(char32_t ch, int w) {
  Grid& g = grid();
  if (w == 2 && g.cols < 2) w = 1;
  prepareGlyph(w);
  ScreenRow& l = g.row(cy);
  if (RowText* t = textAt(l, cx)) t->putChar(ch, w);
  noteWritten(l, cx + w);
  breakWide(l, cx, g.cols);
  if (w == 2) breakWide(l, cx + 1, g.cols);
  ScreenCell& c = l.cells[size_t(cx)];
  if (c.combining()) clearMarks(l, cx, cx + 1);
  c = penGlyph(uint32_t(ch), w);
  if (w == 2) {
    ScreenCell& t = l.cells[size_t(cx + 1)];
    if (t.combining()) clearMarks(l, cx + 1, cx + 2);
    t = penGlyph(ScreenCell::kTailCp, 0);
  }
  lastRow = cy;
  lastCol = cx;
  lastW = w;
  advance(w);
}

void Emulator::Impl::putMark(char32_t mark) {
  // A mark belongs to the character just printed, while the cursor has not
  // moved away from it.
  if (lastRow != cy) return;
  if (!(cx == lastCol + lastW || (wrapNext && cx == lastCol + lastW - 1))) return;
  ScreenRow& l = grid().row(lastRow);
  ScreenCell& c = l.cells[size_t(lastCol)];
  if (c.cp() == 0 || c.isTail()) return;
  c.setCombining(true);
  if (!addMark(l, lastCol, mark)) return;
  // The record takes the mark when its last character is that cell's.
  if (uint32_t(lastCol + lastW) == l.text.cells()) l.text.putMark(mark);
  else l.text.invalidate();
}

// The parser's handler: a run of printable ASCII.
void Emulator::Impl::printAscii(const char* s, size_t n) {
  if (charset[gl] != 0 || insertMode) {
    for (size_t i = 0; i < n; i++) putGlyph(charsetGlyph(static_cast<unsigned char>(s[i])), 1);
    return;
  }
  Grid& g = grid();
  const int ncols = g.cols;
  while (n > 0) {
    if (wrapNext) {
      if (autoWrap) {
        // As any other character wraps (prepareGlyph): to the left margin.
        linefeed();
        cx = scrollLeft();
      }
      wrapNext = false;
    }
    ScreenRow& l = g.row(cy);
    size_t room = size_t(ncols - cx);
    size_t k = std::min(n, room);
    if (!autoWrap && n > room) {
      // Without wrapping the rest lands on the last column: only the last
      // character of the run stays there. (With no room before it, nothing
      // is written ahead: the cursor may stand on the right half of a wide
      // character, which the last one then cuts as a whole.)
      if (room > 1) putRunAt(l, s, room - 1);
      cx = ncols - 1;
      putRunAt(l, s + n - 1, 1);
      lastRow = cy;
      lastCol = cx;
      lastW = 1;
      return;
    }
    putRunAt(l, s, k);
    lastRow = cy;
    lastCol = cx + int(k) - 1;
    lastW = 1;
    advance(int(k));
    s += k;
    n -= k;
  }
}

// Writes narrow characters from the cursor on, in one row, without moving it.
void Emulator::Impl::putRunAt(ScreenRow& l, const char* s, size_t k) {
  Grid& g = grid();
  if (RowText* t = textAt(l, cx)) t->putAscii(s, k);
  // Cells before the row's written end may hold part of a wide character
  // or marks; from there on they are as never written, nothing to check.
  const size_t checked = l.written > uint32_t(cx) ? std::min<size_t>(k, l.written - uint32_t(cx)) : 0;
  noteWritten(l, cx + int(k));
  ScreenCell* const cells = l.cells.data() + cx;
  ScreenCell* c = cells;
  ScreenCell* const checkedEnd = cells + checked;
  ScreenCell* const end = cells + k;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s);
  const uint32_t w0 = pen.w0;  // no character, narrow, no marks
  const uint64_t colours = pen.colours();
  for (;;) {
    // Plain narrow cells in a loop that calls nothing, so its values stay
    // in registers; a cell holding part of a wide character or marks is
    // mended first, out of the loop.
    for (; c < checkedEnd && c->plainNarrow(); c++) c->set(w0 | *b++, colours);
    if (c == checkedEnd) break;
    const int col = cx + int(c - cells);
    breakWide(l, col, g.cols);
    if (c->combining()) clearMarks(l, col, col + 1);
    c->set(w0 | *b++, colours);
    c++;
  }
  for (; c < end; c++) c->set(w0 | *b++, colours);
  // A wide character whose head was overwritten loses its tail.
  size_t e = size_t(cx) + k;
  if (e < l.cells.size() && l.cells[e].isTail()) {
    l.cells[e].setCp(0);
    l.cells[e].setWidth(1);
  }
}

namespace {

// Writes characters from `p` along a row of cells from column `x` in the
// pen's style, while each takes a width (a character of none, such as a
// joiner, a variation selector or a combining mark, belongs to the one
// before it and ends the run), fits before `ncols`, and lands on cells that
// hold no part of a wide character it would cut (from `fresh` on the cells
// are as never written: nothing to check there). Stops after the character
// that reaches the last column. Gives where it stopped; `x` is moved past
// what was written. The pen is read once (stores into the row could alias
// it otherwise), and few values live in the loop: they stay in registers.
[[gnu::always_inline]] inline const char32_t* writeRun(ScreenCell* const row, int& xio, const int ncols,
                                                       const int fresh, const char32_t* p, const char32_t* const pe,
                                                       const ScreenCell& pen) {
  const uint32_t style = pen.w0 & ScreenCell::kStyleBits;
  const uint32_t narrow = style | (1u << ScreenCell::kWidthShift), wide = style | (2u << ScreenCell::kWidthShift);
  const uint32_t tail = style | ScreenCell::kTailCp;
  const uint64_t colours = pen.colours();
  ScreenCell* c = row + xio;
  ScreenCell* const last = row + ncols - 1;
  ScreenCell* const freshAt = row + fresh;
  while (p < pe) {
    const char32_t ch = *p;
    const int w = charWidth(ch);
    if (w == 2) {
      if (c >= last) break;  // does not fit
      // Over two plain narrow cells, or exactly over a whole wide
      // character (a redrawn screen). (A narrow cell or a tail is never
      // followed by a tail.)
      if (c < freshAt && !(c[0].plainNarrow() ? c[1].plainNarrow() : c[0].plainWide() && c[1].isTail())) break;
      c[0].set(wide | uint32_t(ch), colours);
      c[1].set(tail, colours);
      c += 2;
    } else if (w == 1) {
      if (c < freshAt && !c[0].plainNarrow()) break;
      c[0].set(narrow | uint32_t(ch), colours);
      c += 1;
    } else {
      break;
    }
    p++;
    if (c > last) break;  // the cursor stops at the last column
  }
  xio = int(c - row);
  return p;
}

}  // namespace

// The parser's handler: a run of other printable characters.
// `utf8`, when given, holds the same characters as they came: the row's
// record copies them rather than encoding each character again.
void Emulator::Impl::printText(const char32_t* cps, size_t n, std::string_view utf8) {
  Grid& g = grid();
  const int ncols = g.cols;
  const char* u = utf8.data();  // the bytes of cps[i]
  size_t i = 0;
  while (i < n) {
    // Short path: characters that fit where the cursor is written along
    // the row in one go (see writeRun); the rest, one at a time below.
    if (!wrapNext && !insertMode && charset[gl] == 0) {
      ScreenRow& line = g.row(cy);
      ScreenCell* row = line.cells.data();
      RowText* text = textAt(line, cx);
      const size_t first = i;
      const int fresh = int(std::min(line.written, uint32_t(ncols)));
      int x = cx;
      i = size_t(writeRun(row, x, ncols, fresh, cps + i, cps + n, pen) - cps);
      if (i > first) {
        const int lw = charWidth(cps[i - 1]);
        const int lx = x - lw;  // the last character written
        if (text) {
          // The record's text: copied from the input, or encoded.
          // Spaces the run ends in (ASCII that came among the text) do not
          // move the record's visible end.
          uint32_t spaces = 0;
          while (i - spaces > first && cps[i - 1 - spaces] == U' ') spaces++;
          if (u) {
            const char* from = u;
            u = i == n ? utf8.data() + utf8.size() : skipUtf8(u, i - first);
            text->putBytes(from, size_t(u - from), uint32_t(x - cx), spaces);
          } else {
            char* tw = text->beginChars(i - first);
            for (size_t k = first; k < i; k++) tw = putUtf8(tw, cps[k]);
            text->endChars(tw, uint32_t(x - cx), spaces);
          }
        } else if (u) {
          u = i == n ? utf8.data() + utf8.size() : skipUtf8(u, i - first);
        }
        noteWritten(line, x);
        lastRow = cy;
        lastCol = lx;
        lastW = lw;
        cx = lx;
        advance(lw);
        continue;
      }
    }
    char32_t ch = cps[i++];
    if (u) u += utf8Length(*u);
    int w = charWidth(ch);
    if (w == 0) putMark(ch);
    else putGlyph(ch < 0x80 ? charsetGlyph(static_cast<unsigned char>(ch)) : ch, w);
  }
}

}  // namespace term

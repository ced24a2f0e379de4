// Margins and scrolling, and the cell edits that go with them: erasing,
// inserting and deleting cells, line feed and reverse index. Rows that leave
// the top of the main screen enter the scrollback.
#include "term/emulator_state.hpp"

#include <algorithm>
#include <cstring>

namespace term {

// Writing over half of a wide character blanks its other half.
void Emulator::Impl::breakWide(ScreenRow& l, int col, int ncols) {
  if (col < 0 || col >= ncols) return;
  ScreenCell& x = l.cells[size_t(col)];
  if (x.isTail()) {
    if (col > 0 && l.cells[size_t(col - 1)].width() == 2) {
      ScreenCell& h = l.cells[size_t(col - 1)];
      h.setCp(0);
      h.setWidth(1);
      if (h.combining()) {
        h.setCombining(false);
        clearMarks(l, col - 1, col);
      }
    }
    x.setCp(0);
    x.setWidth(1);
  } else if (x.width() == 2) {
    if (col + 1 < ncols) {
      ScreenCell& t = l.cells[size_t(col + 1)];
      t.setCp(0);
      t.setWidth(1);
    }
    x.setWidth(1);
  }
}

void Emulator::Impl::eraseCells(Grid& g, int r0, int r1, int c0, int c1, bool selective) {
  ScreenCell blank = blankCell();
  r0 = std::max(0, r0);
  r1 = std::min(g.rows, r1);
  c0 = std::max(0, c0);
  c1 = std::min(g.cols, c1);
  if (c0 >= c1) return;
  for (int r = r0; r < r1; r++) {
    ScreenRow& l = g.row(r);
    if (!selective && c0 == 0 && c1 == g.cols) {
      g.blankRow(l, blank);
      continue;
    }
    if (uint32_t(c0) < l.text.cells()) l.text.invalidate();
    // (Plain narrow cells at both ends leave no wide character cut.)
    if (!l.cells[size_t(c0)].plainNarrow()) breakWide(l, c0, g.cols);
    if (!l.cells[size_t(c1 - 1)].plainNarrow()) breakWide(l, c1 - 1, g.cols);
    if (selective) {
      for (int c = c0; c < c1; c++) {
        ScreenCell& x = l.cells[size_t(c)];
        if (!x.isProtected()) x = blank;
      }
      if (!untouched(blank)) noteWritten(l, c1);
    } else {
      g.fill(l, size_t(c0), size_t(c1), blank);
    }
    clearMarks(l, c0, c1);
  }
}

// Moves cells [c0, c1) of a row by `by` columns (positive: right) inside
// that range; the vacated cells are blanked. A wide character that lies
// across either end of the range is cut first; one that starts at c0 moves
// whole (an insert at its first half keeps it wide).
void Emulator::Impl::shiftCells(ScreenRow& l, int c0, int c1, int by) {
  int w = c1 - c0;
  if (w <= 0 || by == 0) return;
  Grid& g = grid();
  l.text.invalidate();
  noteWritten(l, c1);
  if (l.cells[size_t(c0)].isTail()) breakWide(l, c0, g.cols);
  if (l.cells[size_t(c1 - 1)].width() == 2) breakWide(l, c1 - 1, g.cols);
  ScreenCell blank = blankCell();
  int n = std::min(std::abs(by), w);
  std::vector<CombiningMarks> keep;
  for (auto& m : l.combining) {
    if (m.col < c0 || m.col >= c1) {
      keep.push_back(m);
      continue;
    }
    int nc = m.col + by;
    if (nc >= c0 && nc < c1) {
      keep.push_back(m);
      keep.back().col = uint16_t(nc);
    }
  }
  std::sort(keep.begin(), keep.end(), [](const CombiningMarks& a, const CombiningMarks& b) { return a.col < b.col; });
  l.combining = std::move(keep);
  ScreenCell* cells = l.cells.data();
  if (by > 0) {
    std::memmove(static_cast<void*>(cells + c0 + n), cells + c0, size_t(w - n) * sizeof(ScreenCell));
    for (int c = c0; c < c0 + n; c++) cells[c] = blank;
  } else {
    std::memmove(static_cast<void*>(cells + c0), cells + c0 + n, size_t(w - n) * sizeof(ScreenCell));
    for (int c = c1 - n; c < c1; c++) cells[c] = blank;
  }
  // A wide character whose half left the range is cut.
  if (cells[c0].isTail()) cells[c0] = blank;
  if (cells[c1 - 1].width() == 2) cells[c1 - 1] = blank;
}

// Scrolls rows [t, b) and columns [l, r) up by n (down when n < 0). Rows
// leaving the top of the main screen's full-width region that starts at
// the first row enter the scrollback.
void Emulator::Impl::scroll(int t, int b, int l, int r, int n) {
  Grid& g = grid();
  t = std::max(0, t);
  b = std::min(g.rows, b);
  int height = b - t;
  if (height <= 0 || n == 0) return;
  lastRow = -1;
  ScreenCell blank = blankCell();
  if (l > 0 || r < g.cols) {
    int k = std::min(std::abs(n), height);
    auto moveRow = [&](int dr, int sr) {
      ScreenRow& d = g.row(dr);
      ScreenRow& s = g.row(sr);
      breakWide(s, l, g.cols);
      breakWide(s, r - 1, g.cols);
      breakWide(d, l, g.cols);
      breakWide(d, r - 1, g.cols);
      std::memmove(static_cast<void*>(&d.cells[size_t(l)]), &s.cells[size_t(l)], size_t(r - l) * sizeof(ScreenCell));
      d.text.invalidate();
      noteWritten(d, r);
      clearMarks(d, l, r);
      for (const auto& m : s.combining)
        if (m.col >= l && m.col < r) addMarks(d, m);
    };
    if (n > 0) {
      for (int i = t; i + k < b; i++) moveRow(i, i + k);
      eraseCells(g, b - k, b, l, r, false);
    } else {
      for (int i = b - 1; i - k >= t; i--) moveRow(i, i - k);
      eraseCells(g, t, t + k, l, r, false);
    }
    return;
  }
  if (n > 0) {
    int k = std::min(n, height);
    if (t == 0 && !altActive)
      for (int i = 0; i < k; i++) pushRowToSb(g.row(i));
    if (t == 0 && b == g.rows) {
      for (int i = 0; i < k; i++) g.blankRow(g.row(i), blank);
      g.top = (g.top + k) % g.rows;
    } else {
      for (int i = t; i + k < b; i++) std::swap(g.row(i), g.row(i + k));
      for (int i = b - k; i < b; i++) g.blankRow(g.row(i), blank);
    }
  } else {
    int k = std::min(-n, height);
    if (t == 0 && b == g.rows) {
      g.top = (g.top - k % g.rows + g.rows) % g.rows;
      for (int i = 0; i < k; i++) g.blankRow(g.row(i), blank);
    } else {
      for (int i = b - 1; i - k >= t; i--) std::swap(g.row(i), g.row(i - k));
      for (int i = t; i < t + k; i++) g.blankRow(g.row(i), blank);
    }
  }
}

void Emulator::Impl::addMarks(ScreenRow& d, const CombiningMarks& m) {
  auto it = std::lower_bound(d.combining.begin(), d.combining.end(), m.col,
                             [](const CombiningMarks& a, int c) { return a.col < c; });
  d.combining.insert(it, m);
}

void Emulator::Impl::linefeed() {
  if (cy == bot - 1) {
    if (!lrmm || (cx >= lm && cx < rm)) scroll(top, bot, scrollLeft(), scrollRight(), 1);
  } else if (cy < rows() - 1) {
    cy++;
  }
}

void Emulator::Impl::reverseIndex() {
  if (cy == top) scroll(top, bot, scrollLeft(), scrollRight(), -1);
  else if (cy > 0) cy--;
}

void Emulator::Impl::eraseDisplayOrLine(uint8_t f, int p, bool selective) {
  Grid& g = grid();
  if (f == 'K') {
    if (p == 0) eraseCells(g, cy, cy + 1, cx, g.cols, selective);
    else if (p == 1) eraseCells(g, cy, cy + 1, 0, cx + 1, selective);
    else if (p == 2) eraseCells(g, cy, cy + 1, 0, g.cols, selective);
    return;
  }
  switch (p) {
    case 0:
      eraseCells(g, cy, cy + 1, cx, g.cols, selective);
      eraseCells(g, cy + 1, g.rows, 0, g.cols, selective);
      break;
    case 1:
      eraseCells(g, 0, cy, 0, g.cols, selective);
      eraseCells(g, cy, cy + 1, 0, cx + 1, selective);
      break;
    case 2:
      // The main screen's rows that show anything go to the scrollback
      // first, so a cleared screen stays in the history.
      if (!selective && !altActive)
        for (int r = 0; r < primary.rows; r++)
          if (primary.row(r).hasText()) pushRowToSb(primary.row(r));
      eraseCells(g, 0, g.rows, 0, g.cols, selective);
      break;
    case 3:
      if (selective) break;
      clearSb();
      eraseCells(g, 0, g.rows, 0, g.cols, false);
      break;
    default: break;
  }
}

// DECSTBM: the scroll region's rows, and the cursor home. A region of less
// than two rows (top at or below bottom) is ignored as a whole: the cursor
// stays.
void Emulator::Impl::setTopBottomMargins(const VtSeq& q) {
  int t = q.count(0) - 1, b = q.param(1, 0) > 0 ? q.param(1, 0) : rows();
  b = std::min(b, rows());
  if (t >= b - 1) return;
  top = t;
  bot = b;
  moveTo(0, 0, true);
}

// DECSLRM (while left/right margins are on): the region's columns.
void Emulator::Impl::setLeftRightMargins(const VtSeq& q) {
  int l = q.count(0) - 1, r = q.param(1, 0) > 0 ? q.param(1, 0) : cols();
  r = std::min(r, cols());
  if (l < r - 1) {
    lm = l;
    rm = r;
  }
  moveTo(0, 0, true);
}

}  // namespace term

#pragma once
// The emulator's screens: rows of packed cells held in a ring, so a scroll
// of the whole screen moves no cells, and the row edits every part of the
// emulator shares. Only the emulator's own files include this.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "term/row_text.hpp"
#include "term/screen_cell.hpp"

namespace term {

// Cells of one row and its combining marks.
inline void clearMarks(ScreenRow& l, int c0, int c1) {
  if (l.combining.empty()) return;
  std::erase_if(l.combining, [&](const CombiningMarks& m) { return m.col >= c0 && m.col < c1; });
}

// False when the cell already holds as many marks as it keeps.
inline bool addMark(ScreenRow& l, int col, char32_t mark) {
  for (auto& m : l.combining)
    if (m.col == col) {
      if (m.marks.size() >= 8) return false;
      m.marks.push_back(mark);
      return true;
    }
  CombiningMarks m;
  m.col = uint16_t(col);
  m.marks.push_back(mark);
  auto it = std::lower_bound(l.combining.begin(), l.combining.end(), col,
                             [](const CombiningMarks& a, int c) { return a.col < c; });
  l.combining.insert(it, std::move(m));
  return true;
}

// A cell as never written.
inline constexpr ScreenCell kUntouchedCell{};
inline bool untouched(const ScreenCell& c) { return std::memcmp(&c, &kUntouchedCell, sizeof c) == 0; }

// A screen of rows held in a ring: row r is lines[(top + r) % rows].
struct Grid {
  int cols = 0;
  int rows = 0;
  int top = 0;
  std::vector<ScreenRow> lines;
  // Rows keep the record of their text (see RowText): only the main
  // screen's rows ever reach the scrollback.
  bool keepsText = false;

  void init(int c, int r) {
    cols = c;
    rows = r;
    top = 0;
    lines.assign(size_t(r), ScreenRow{});
    for (auto& l : lines) {
      l.cells.assign(size_t(c), ScreenCell{});
      freshRow(l);
    }
  }
  // A row of never-written cells: nothing written, an empty record.
  void freshRow(ScreenRow& l) const {
    l.written = 0;
    if (keepsText) l.text.reset();
    else l.text.invalidate();
  }
  ScreenRow& row(int r) {
    int i = top + r;
    if (i >= rows) i -= rows;
    return lines[size_t(i)];
  }
  const ScreenRow& row(int r) const { return const_cast<Grid*>(this)->row(r); }
  // A row of the last blank used: a scrolling screen blanks one row per line
  // of output, and one block copy of it is several times cheaper than
  // storing cell by cell.
  std::vector<ScreenCell> blankTpl;
  void blankRow(ScreenRow& l, const ScreenCell& blank) {
    fill(l, 0, l.cells.size(), blank);
    l.combining.clear();
    if (l.written == 0) freshRow(l);
    else l.text.invalidate();
  }
  // Cells [c0, c1) of a row set to `blank` (marks and the record left to the
  // caller). Cells past the written end already are default blanks.
  void fill(ScreenRow& l, size_t c0, size_t c1, const ScreenCell& blank) {
    static_assert(std::has_unique_object_representations_v<ScreenCell>);
    const size_t written = std::min<size_t>(l.written, l.cells.size());
    if (untouched(blank)) {
      if (c1 >= written) {
        c1 = std::max(c0, written);
        l.written = uint32_t(std::min(written, c0));
      }
    } else {
      l.written = uint32_t(std::max(written, c1));
    }
    size_t n = c1 - c0;
    if (n == 0) return;
    if (blankTpl.size() < n || std::memcmp(blankTpl.data(), &blank, sizeof(ScreenCell)) != 0)
      blankTpl.assign(std::max(l.cells.size(), blankTpl.size()), blank);
    std::memcpy(static_cast<void*>(l.cells.data() + c0), blankTpl.data(), n * sizeof(ScreenCell));
  }
  // Rows in screen order, ring undone.
  std::vector<ScreenRow> takeRows() {
    std::vector<ScreenRow> out;
    out.reserve(size_t(rows));
    for (int r = 0; r < rows; r++) out.push_back(std::move(row(r)));
    return out;
  }
};

// Fits a stored line to a row of `cols` cells.
inline void fitRow(ScreenRow& l, int cols) {
  if (l.text.cells() > uint32_t(cols)) l.text.invalidate();
  l.written = std::min(l.written, uint32_t(cols));
  if (int(l.cells.size()) > cols) {
    l.cells.resize(size_t(cols));
    // A wide character cut in half becomes a blank.
    if (cols > 0 && l.cells[size_t(cols - 1)].width() == 2) {
      l.cells[size_t(cols - 1)].setCp(0);
      l.cells[size_t(cols - 1)].setWidth(1);
    }
    clearMarks(l, cols, 1 << 16);
  } else {
    l.cells.resize(size_t(cols), ScreenCell{});
  }
}

}  // namespace term

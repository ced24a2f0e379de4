/*
 * Answers questions about a row of packed screen cells and converts rows to and from the wider
 * Line form, carrying the combining marks along unchanged.
 */
#include "session/screen_cell.hpp"

namespace session {

bool ScreenRow::hasText() const {
  for (const ScreenCell& c : cells)
    if (c.hasText()) return true;
  return false;
}

// The pointer leads into this row's own list, so it must not be used after `combining` changes;
// null means the column has no marks.
const std::u32string* ScreenRow::marksAt(int col) const {
  for (const auto& m : combining)
    if (m.col == col) return &m.marks;
  return nullptr;
}

// Returns a count, not an index: 0 for an empty or wholly blank row, 5 when the last cell that
// matters is at index 4.
size_t ScreenRow::visibleEnd() const {
  // Trailing cells are nearly always untouched or erased with the default
  // background: one compare of the whole cell settles those.
  static constexpr ScreenCell kUntouched{};
  const ScreenCell* c = cells.data();
  size_t n = cells.size();
  while (n > 0) {
    const ScreenCell& x = c[n - 1];
    if (x.w0 == kUntouched.w0 && x.fgw == 0 && x.bg == 0) {
      n--;
      continue;
    }
    if (!x.isTrailingBlank()) break;
    n--;
  }
  return n;
}

Line toLine(const ScreenRow& row) {
  Line l;
  l.cells.reserve(row.cells.size());
  for (const ScreenCell& c : row.cells) l.cells.push_back(c.toCell());
  l.combining = row.combining;
  return l;
}

ScreenRow toScreenRow(const Line& line) {
  ScreenRow r;
  r.cells.reserve(line.cells.size());
  for (const Cell& c : line.cells) r.cells.push_back(ScreenCell::from(c));
  r.combining = line.combining;
  return r;
}

}  // namespace session

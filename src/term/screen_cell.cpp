#include "term/screen_cell.hpp"

#include <algorithm>

namespace term {

bool ScreenRow::hasText() const {
  for (const ScreenCell& c : cells)
    if (c.hasText()) return true;
  return false;
}

const std::u32string* ScreenRow::marksAt(int col) const {
  for (const auto& m : combining)
    if (m.col == col) return &m.marks;
  return nullptr;
}

size_t ScreenRow::visibleEnd() const {
  // Trailing cells are nearly always untouched (or erased with the default
  // background): one compare of the whole cell settles those.
  constexpr uint64_t kUntouched = uint64_t(ScreenCell{}.w0);  // w0 and fgw, fgw zero
  const ScreenCell* const begin = cells.data();
  const ScreenCell* p = begin + std::min<size_t>(written, cells.size());
  while (p != begin) {
    const ScreenCell& x = p[-1];
    if ((uint64_t(x.w0) | (uint64_t(x.fgw) << 32)) == kUntouched && x.bg == 0) {
      p--;
      continue;
    }
    if (!x.isTrailingBlank()) break;
    p--;
  }
  return size_t(p - begin);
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

}  // namespace term

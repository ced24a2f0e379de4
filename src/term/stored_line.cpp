#include "term/stored_line.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "term/char_width.hpp"
#include "term/screen_cell.hpp"
#include "util/utf8.hpp"

namespace term {

// The exchange form goes through the packed cells, so there is one reading
// of a row and the two forms cannot store a row differently.
StoredLine::StoredLine(const Line& row, size_t n, FifoStore* store)
    : StoredLine(toScreenRow(row), std::min(n, row.cells.size()), store) {}

StoredLine::StoredLine(const RowText& written, FifoStore* store) {
  if (written.visibleRuns() == 0) return;
  assemble(written.runs(), written.visibleRuns(), written.visibleLastRunCells(), written.text(),
           written.visibleTextBytes(), store);
}

void StoredLine::assemble(const Run* runs, size_t nruns, uint16_t lastCells, const char* text, size_t textLen,
                          FifoStore* store) {
  static_assert(std::has_unique_object_representations_v<Run> && offsetof(Run, cells) == 0);
  const uint16_t nr = uint16_t(nruns);
  const size_t runBytes = nruns * sizeof(Run);
  char* w = data_.alloc(2 + runBytes + textLen, store);
  std::memcpy(w, &nr, 2);
  std::memcpy(w + 2, runs, runBytes);
  std::memcpy(w + 2 + runBytes - sizeof(Run), &lastCells, sizeof lastCells);  // Run::cells leads
  std::memcpy(w + 2 + runBytes, text, textLen);
}

namespace {

// A cell's two colour words as one value.
inline uint64_t colourWords(const ScreenCell& c) { return uint64_t(c.fgw) | (uint64_t(c.bg) << 32); }

// The marks of cell `col` after its character; the buffer grows when they
// outrun the estimate.
char* putMarks(const ScreenRow& row, size_t col, std::string& text, char* w) {
  const auto* m = row.marksAt(int(col));
  if (!m) return w;
  size_t at = size_t(w - text.data());
  if (at + m->size() * 4 + 8 > text.size()) {
    text.resize((at + m->size() * 4 + 8) * 2);
    w = text.data() + at;
  }
  for (char32_t x : *m) w = putUtf8(w, x);
  return w;
}

}  // namespace

// Read straight from the packed cells: rows edited out of order scroll off
// through here, so the common cells (ASCII, wide pairs) take a short path.
StoredLine::StoredLine(const ScreenRow& row, size_t n, FifoStore* store) {
  n = std::min(n, row.cells.size());
  if (n == 0) return;
  thread_local std::vector<Run> runsBuf;
  thread_local std::string textBuf;
  std::vector<Run>& runs = runsBuf;
  std::string& text = textBuf;
  runs.clear();
  text.resize(n * 4 + 16);
  char* w = text.data();
  const ScreenCell* cells = row.cells.data();
  // A narrow ASCII cell (or an unwritten one) without marks.
  constexpr uint32_t kNarrow = 1u << ScreenCell::kWidthShift;
  bool pairOpen = false;  // the cell before was the head of a stored wide pair
  size_t i = 0;
  while (i < n) {
    // One style run: up to 65535 cells in the style of its first cell.
    const uint32_t style = cells[i].w0 & ScreenCell::kStyleBits;
    const uint32_t fg = cells[i].fgw & ScreenCell::kColorMask;
    const uint32_t bg = cells[i].bg;
    const size_t start = i;
    const size_t limit = std::min(n, i + 0xFFFF);
    // The common cells (narrow ASCII, wide pairs) are told by whole-word
    // compares: both colour words at once, then the style, width and marks
    // bits together; anything else, a differing protected flag included,
    // takes the longer way below.
    const uint32_t asciiKey = style | kNarrow;
    const uint64_t colourKey = colourWords(cells[i]);
    while (i < limit) {
      {
        // Narrow ASCII in the run's style, in a loop of its own.
        const ScreenCell* p = cells + i;
        const ScreenCell* e = cells + limit;
        char* const from = w;
        while (p < e && ((((p->w0 ^ asciiKey) & ~0x7Fu) | (colourWords(*p) ^ colourKey)) == 0)) {
          uint32_t cp = p->w0 & 0x7F;
          *w++ = char(cp | (uint32_t(cp == 0) << 5));  // an unwritten cell reads as a blank
          p++;
        }
        if (w != from) {
          pairOpen = false;
          i = size_t(p - cells);
          if (i == limit) break;
        }
      }
      {
        // Wide heads in the run's style, each followed by its exact tail:
        // the pairs in a loop of their own.
        const size_t at = i;
        while (i + 1 < limit) {
          const ScreenCell& h = cells[i];
          const uint32_t cp = h.w0 & ScreenCell::kCpMask;
          if (((h.w0 ^ asciiKey) & (ScreenCell::kStyleBits | (3u << ScreenCell::kWidthShift))) !=
                  (3u << ScreenCell::kWidthShift) ||
              cp < 0x300 || cp == ScreenCell::kTailCp || colourWords(h) != colourKey ||
              cells[i + 1].w0 != (style | ScreenCell::kTailCp) || colourWords(cells[i + 1]) != colourKey)
            break;
          w = putUtf8(w, char32_t(cp));
          if (h.combining()) w = putMarks(row, i, text, w);
          i += 2;
        }
        if (i != at) {
          pairOpen = false;
          continue;
        }
      }
      const ScreenCell& c = cells[i];
      const uint32_t x = c.w0 ^ asciiKey;  // zero but for the code point: narrow, no marks, the run's style
      const uint32_t colours = ((c.fgw & ScreenCell::kColorMask) ^ fg) | (c.bg ^ bg);
      if (colours != 0 || (x & ScreenCell::kStyleBits) != 0) break;  // the run ends here
      if ((x & ~0x7Fu) == 0) {
        uint32_t cp = c.w0 & 0x7F;
        *w++ = cp == 0 ? ' ' : char(cp);
        pairOpen = false;
        i++;
        continue;
      }
      const uint32_t w0 = c.w0;
      uint32_t cp = w0 & ScreenCell::kCpMask;
      if (cp == ScreenCell::kTailCp) {
        if (!pairOpen) *w++ = ' ';  // a tail without its head shows a blank
        pairOpen = false;
        i++;
        continue;
      }
      char32_t ch = cp == 0 ? U' ' : char32_t(cp);
      // As above: a cell whose width the width table does not give back is
      // stored as a blank.
      bool wide = c.width() == 2 && i + 1 < n && cells[i + 1].isTail() && ch >= 0x300;
      if (!wide && ch >= 0x300 && charWidth(ch) != 1) ch = U' ';
      pairOpen = wide;
      w = putUtf8(w, ch);
      if (c.combining()) w = putMarks(row, i, text, w);
      i++;
      // The tail of the pair, in the same style, adds a cell and no text.
      if (wide && i < limit) {
        const ScreenCell& t = cells[i];
        if ((t.w0 & ScreenCell::kStyleBits) == style && (t.fgw & ScreenCell::kColorMask) == fg && t.bg == bg) {
          pairOpen = false;
          i++;
        }
      }
    }
    runs.push_back(Run{uint16_t(i - start), uint16_t(style >> ScreenCell::kStyleShift), fg, bg});
  }
  assemble(runs.data(), runs.size(), runs.back().cells, text.data(), size_t(w - text.data()), store);
}

uint16_t StoredLine::runCount() const {
  if (data_.size() < 2) return 0;
  uint16_t n;
  std::memcpy(&n, data_.data(), 2);
  return n;
}

StoredLine::Run StoredLine::run(uint16_t i) const {
  Run r;
  std::memcpy(&r, data_.data() + 2 + size_t(i) * sizeof(Run), sizeof(Run));
  return r;
}

std::string_view StoredLine::text() const {
  size_t off = 2 + size_t(runCount()) * sizeof(Run);
  if (data_.size() < off) return {};
  return std::string_view(data_.data(), data_.size()).substr(off);
}

Line StoredLine::toLine() const {
  Line l;
  uint16_t nr = runCount();
  if (nr == 0) return l;
  std::string_view t = text();
  size_t pos = 0;
  for (uint16_t ri = 0; ri < nr; ri++) {
    Run r = run(ri);
    Cell style;
    style.attrs = r.attrs;
    style.fg = r.fg;
    style.bg = r.bg;
    for (uint16_t k = 0; k < r.cells;) {
      if (pos >= t.size()) break;
      size_t len = 1;
      char32_t ch = util::decodeRune(t, pos, len);
      pos += len;
      Cell c = style;
      c.ch = ch;
      int w = ch < 0x300 ? 1 : charWidth(ch);
      c.width = uint8_t(w == 2 ? 2 : 1);
      // Marks that follow belong to this cell.
      size_t col = l.cells.size();
      while (pos < t.size()) {
        size_t ml = 1;
        char32_t m = util::decodeRune(t, pos, ml);
        if (m < 0x300 || charWidth(m) != 0) break;
        pos += ml;
        c.attrs |= attr::kCombining;
        if (l.combining.empty() || l.combining.back().col != col)
          l.combining.push_back(CombiningMarks{uint16_t(col), {}});
        l.combining.back().marks.push_back(m);
      }
      l.cells.push_back(c);
      k++;
      if (c.width == 2) {
        Cell tail = c;
        tail.attrs &= ~attr::kCombining;
        tail.ch = Cell::kWideTail;
        tail.width = 0;
        l.cells.push_back(tail);
        k++;
      }
    }
  }
  return l;
}

void StoredLine::appendRendered(std::string& out) const {
  uint16_t nr = runCount();
  if (nr == 0) return;
  std::string_view t = text();
  size_t pos = 0;
  Cell cur;  // the style in force: the default at the start
  for (uint16_t ri = 0; ri < nr; ri++) {
    Run r = run(ri);
    // Bytes of this run's text: its cells, wide characters counting two.
    size_t start = pos;
    for (uint16_t k = 0; k < r.cells && pos < t.size();) {
      size_t len = 1;
      char32_t ch = util::decodeRune(t, pos, len);
      pos += len;
      k += (ch >= 0x300 && charWidth(ch) == 2) ? 2 : 1;
      while (pos < t.size()) {
        size_t ml = 1;
        char32_t m = util::decodeRune(t, pos, ml);
        if (m < 0x300 || charWidth(m) != 0) break;
        pos += ml;
      }
    }
    Cell style;
    style.attrs = r.attrs;
    style.fg = r.fg;
    style.bg = r.bg;
    if (!style.sameStyle(cur)) {
      appendCellStyle(out, style);
      cur = style;
    }
    out.append(t.substr(start, pos - start));
  }
}

void StoredLine::appendText(std::string& out) const {
  std::string_view t = text();
  size_t e = t.size();
  while (e > 0 && (t[e - 1] == ' ' || t[e - 1] == '\t')) e--;
  out.append(t.substr(0, e));
}

}  // namespace term

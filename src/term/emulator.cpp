// The emulator: our own DEC/ANSI parser (vt_parser.hpp) drives the terminal
// state kept here (cursor, pen, modes, margins, tab stops, character sets,
// saved cursor) and the screen itself: rows in a ring, so a full-screen
// scroll moves no cells, and a compact scrollback fed directly from the rows
// that scroll off the top.
//
// Beyond a plain VT terminal: "erase display" 2 first moves the non-blank
// rows of the main screen into the scrollback and 3 also clears the
// scrollback; CSI s / CSI u save and restore the cursor while left/right
// margins are off, as xterm does.
#include "term/emulator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>

#include "term/char_width.hpp"
#include "term/row_text.hpp"
#include "term/screen_cell.hpp"
#include "term/stored_line.hpp"
#include "term/vt_parser.hpp"
#include "util/utf8.hpp"

namespace term {

namespace {

// Cells of one row and its combining marks.
void clearMarks(ScreenRow& l, int c0, int c1) {
  if (l.combining.empty()) return;
  std::erase_if(l.combining, [&](const CombiningMarks& m) { return m.col >= c0 && m.col < c1; });
}

// False when the cell already holds as many marks as it keeps.
bool addMark(ScreenRow& l, int col, char32_t mark) {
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
const ScreenCell kUntouchedCell{};
bool untouched(const ScreenCell& c) { return std::memcmp(&c, &kUntouchedCell, sizeof c) == 0; }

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
void fitRow(ScreenRow& l, int cols) {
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

// The DEC special graphics set (line drawing), for 0x60-0x7E.
constexpr char32_t kDecGraphics[31] = {
    U'\u25c6', U'\u2592', U'\u2409', U'\u240c', U'\u240d', U'\u240a', U'\u00b0', U'\u00b1',
    U'\u2424', U'\u240b', U'\u2518', U'\u2510', U'\u250c', U'\u2514', U'\u253c', U'\u23ba',
    U'\u23bb', U'\u2500', U'\u23bc', U'\u23bd', U'\u251c', U'\u2524', U'\u2534', U'\u252c',
    U'\u2502', U'\u2264', U'\u2265', U'\u03c0', U'\u2260', U'\u00a3', U'\u00b7'};


}  // namespace

struct Emulator::Impl {
  mutable std::mutex mu;
  VtParser parser;

  Grid primary;
  Grid alt;
  bool altActive = false;
  std::deque<StoredLine> sb;  // text plus style runs, not cells
  size_t sbCap = 0;

  // Notes kept while a saved scrollback waits to be put back (holdScrollback):
  // for each of the newest scrollback lines added since, whether a resize
  // (true) or output (false) put it there; the resize-pushed rows; and how
  // many saved lines a growth took back onto the screen.
  bool holding = false;
  std::vector<bool> sinceHold;
  std::vector<StoredLine> resizePushed;
  size_t savedTakenBack = 0;

  // Terminal state.
  int cx = 0, cy = 0;
  bool wrapNext = false;    // the last column was written; the next character wraps first
  int top = 0, bot = 0;     // scroll region rows [top, bot)
  int lm = 0, rm = 0;       // left/right margins [lm, rm), used while lrmm
  bool lrmm = false;        // DECLRMM
  bool originMode = false;  // DECOM
  bool autoWrap = true;     // DECAWM
  bool insertMode = false;  // IRM
  bool newlineMode = false; // LNM
  ScreenCell pen;           // style of newly written cells (no character, narrow; may be protected)
  uint8_t charset[4] = {};  // G0-G3: 0 ASCII, 1 DEC special graphics
  int gl = 0;               // which of G0-G3 prints
  std::vector<uint8_t> tabs;
  Modes mode;
  struct Saved {
    int cx = 0, cy = 0;
    ScreenCell pen;
    bool originMode = false;
    uint8_t charset[4] = {};
    int gl = 0;
  } saved;
  // The cell that took the last character (where combining marks go);
  // valid while the cursor stays right after it.
  int lastRow = -1, lastCol = 0, lastW = 1;

  std::string answers;  // query replies collected during one write
  AnswerFn answerFn;

  Grid& grid() { return altActive ? alt : primary; }
  const Grid& grid() const { return altActive ? alt : primary; }
  int cols() const { return primary.cols; }
  int rows() const { return primary.rows; }

  ScreenCell blankCell() const {
    ScreenCell c;
    c.bg = pen.bg;
    return c;
  }
  // A cell holding `cp` at width `w` in the pen's style.
  ScreenCell penGlyph(uint32_t cp, int w) const {
    ScreenCell c = pen;
    c.w0 = (pen.w0 & ScreenCell::kStyleBits) | cp | (uint32_t(w) << ScreenCell::kWidthShift);
    return c;
  }

  void notePushed(bool byResize) {
    if (!holding) return;
    sinceHold.push_back(byResize);
    if (sinceHold.size() > sb.size()) sinceHold.erase(sinceHold.begin());
    if (byResize) resizePushed.push_back(sb.back());
  }
  void notePulled() {
    if (!holding) return;
    if (sinceHold.empty()) {
      savedTakenBack++;
      return;
    }
    if (sinceHold.back() && !resizePushed.empty()) resizePushed.pop_back();
    sinceHold.pop_back();
  }
  void clearSb() {
    sb.clear();
    sinceHold.clear();
  }

  void pushSb(StoredLine&& l) {
    if (sbCap == 0) return;
    if (sb.size() >= sbCap) sb.pop_front();
    sb.push_back(std::move(l));
    notePushed(false);
  }
  void pushSb(const Line& l) { pushSb(StoredLine(l, l.cells.size())); }

  // Pushes the visible part of a screen row: a copy of its record when it
  // was written in order, else read from its cells.
  void pushRowToSb(const ScreenRow& row, bool byResize = false) {
    if (sbCap == 0) return;
    if (sb.size() >= sbCap) sb.pop_front();
    if (row.textCoversRow()) sb.emplace_back(row.text);
    else sb.emplace_back(row, row.visibleEnd());
    notePushed(byResize);
  }

  // The record of row `l`, ready to take what is written next at `col` in
  // the pen's style; null (and the record dropped) when that write is out of
  // order. A gap of never-written cells before `col` is taken as blanks.
  [[gnu::always_inline]] RowText* textAt(ScreenRow& l, int col) {
    RowText& t = l.text;
    if (!t.valid()) [[unlikely]]
      return nullptr;
    if (uint32_t(col) != t.cells()) [[unlikely]]
      return textAfterGap(l, col);
    t.style(pen.style(), pen.fg(), pen.bg);
    return &t;
  }
  [[gnu::noinline]] RowText* textAfterGap(ScreenRow& l, int col) {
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
  static void noteWritten(ScreenRow& l, int end) {
    if (l.written < uint32_t(end)) l.written = uint32_t(end);
  }

  // ---- reset ----

  void resetTabs() {
    tabs.assign(size_t(cols()), 0);
    for (int c = 8; c < cols(); c += 8) tabs[size_t(c)] = 1;
  }

  void softReset() {
    pen = ScreenCell{};
    originMode = false;
    autoWrap = true;
    insertMode = false;
    lrmm = false;
    top = 0;
    bot = rows();
    lm = 0;
    rm = cols();
    std::memset(charset, 0, sizeof charset);
    gl = 0;
    mode.cursorKeysApp = false;
    mode.keypadApp = false;
    mode.cursorVisible = true;
    saved = Saved{};
  }

  void hardReset() {
    softReset();
    mode = Modes{};
    newlineMode = false;
    altActive = false;
    ScreenCell blank;
    for (int r = 0; r < rows(); r++) {
      primary.blankRow(primary.row(r), blank);
      alt.blankRow(alt.row(r), blank);
    }
    cx = cy = 0;
    wrapNext = false;
    lastRow = -1;
    resetTabs();
  }

  // ---- cells ----

  // Writing over half of a wide character blanks its other half.
  void breakWide(ScreenRow& l, int col, int ncols) {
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

  void eraseCells(Grid& g, int r0, int r1, int c0, int c1, bool selective) {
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
  // that range; the vacated cells are blanked.
  void shiftCells(ScreenRow& l, int c0, int c1, int by) {
    int w = c1 - c0;
    if (w <= 0 || by == 0) return;
    Grid& g = grid();
    l.text.invalidate();
    noteWritten(l, c1);
    breakWide(l, c0, g.cols);
    breakWide(l, c1 - 1, g.cols);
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
  void scroll(int t, int b, int l, int r, int n) {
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

  static void addMarks(ScreenRow& d, const CombiningMarks& m) {
    auto it = std::lower_bound(d.combining.begin(), d.combining.end(), m.col,
                               [](const CombiningMarks& a, int c) { return a.col < c; });
    d.combining.insert(it, m);
  }

  int scrollLeft() const { return lrmm ? lm : 0; }
  int scrollRight() const { return lrmm ? rm : cols(); }

  // ---- cursor ----

  void linefeed() {
    if (cy == bot - 1) {
      if (!lrmm || (cx >= lm && cx < rm)) scroll(top, bot, scrollLeft(), scrollRight(), 1);
    } else if (cy < rows() - 1) {
      cy++;
    }
  }

  void reverseIndex() {
    if (cy == top) scroll(top, bot, scrollLeft(), scrollRight(), -1);
    else if (cy > 0) cy--;
  }

  // Cursor to (row, col), clamped to the screen or, in origin mode, the
  // scroll region; origin-relative rows and columns when `relative`.
  void moveTo(int row, int col, bool relative) {
    if (relative && originMode) {
      row += top;
      col += scrollLeft();
    }
    if (originMode) {
      row = std::clamp(row, top, bot - 1);
      col = std::clamp(col, scrollLeft(), scrollRight() - 1);
    } else {
      row = std::clamp(row, 0, rows() - 1);
      col = std::clamp(col, 0, cols() - 1);
    }
    cy = row;
    cx = col;
    wrapNext = false;
  }

  void saveCursor() {
    saved.cx = cx;
    saved.cy = cy;
    saved.pen = pen;
    saved.originMode = originMode;
    std::memcpy(saved.charset, charset, sizeof charset);
    saved.gl = gl;
  }
  void restoreCursor() {
    pen = saved.pen;
    originMode = saved.originMode;
    std::memcpy(charset, saved.charset, sizeof charset);
    gl = saved.gl;
    cx = std::clamp(saved.cx, 0, cols() - 1);
    cy = std::clamp(saved.cy, 0, rows() - 1);
    wrapNext = false;
  }

  // ---- text ----

  // Where the next character of width w goes: wraps first when the last
  // column was written or the character does not fit.
  void prepareGlyph(int w) {
    if (wrapNext || cx + w > cols()) {
      linefeed();
      cx = scrollLeft();
      wrapNext = false;
    }
    if (insertMode) shiftCells(grid().row(cy), cx, scrollRight(), w);
  }

  void advance(int w) {
    if (cx + w >= cols()) {
      cx = cols() - 1;
      if (autoWrap) wrapNext = true;
    } else {
      cx += w;
    }
  }

  void putGlyph(char32_t ch, int w) {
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

  void putMark(char32_t mark) {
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
  void printAscii(const char* s, size_t n) {
    if (charset[gl] != 0 || insertMode) {
      for (size_t i = 0; i < n; i++) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t ch = (charset[gl] == 1 && b >= 0x60 && b <= 0x7e) ? kDecGraphics[b - 0x60] : char32_t(b);
        putGlyph(ch, 1);
      }
      return;
    }
    Grid& g = grid();
    const int ncols = g.cols;
    while (n > 0) {
      if (wrapNext) {
        if (autoWrap) {
          linefeed();
          cx = 0;
        }
        wrapNext = false;
      }
      ScreenRow& l = g.row(cy);
      size_t room = size_t(ncols - cx);
      size_t k = std::min(n, room);
      if (!autoWrap && n > room) {
        // Without wrapping the rest lands on the last column: only the last
        // character of the run stays there.
        putRunAt(l, s, room - 1);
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
  void putRunAt(ScreenRow& l, const char* s, size_t k) {
    Grid& g = grid();
    if (RowText* t = textAt(l, cx)) t->putAscii(s, k);
    noteWritten(l, cx + int(k));
    ScreenCell* cells = l.cells.data() + cx;
    const ScreenCell p = pen;  // no character, narrow, no marks
    for (size_t i = 0; i < k; i++) {
      ScreenCell& c = cells[i];
      if (!c.plainNarrow()) [[unlikely]] {
        breakWide(l, cx + int(i), g.cols);
        if (c.combining()) clearMarks(l, cx + int(i), cx + int(i) + 1);
      }
      c.w0 = p.w0 | uint32_t(static_cast<unsigned char>(s[i]));
      c.fgw = p.fgw;
      c.bg = p.bg;
    }
    // A wide character whose head was overwritten loses its tail.
    size_t e = size_t(cx) + k;
    if (e < l.cells.size() && l.cells[e].isTail()) {
      l.cells[e].setCp(0);
      l.cells[e].setWidth(1);
    }
  }

  // The parser's handler: a run of other printable characters.
  // `utf8`, when given, holds the same characters as they came: the row's
  // record copies them rather than encoding each character again.
  void printText(const char32_t* cps, size_t n, std::string_view utf8) {
    Grid& g = grid();
    const int ncols = g.cols;
    const char* u = utf8.data();  // the bytes of cps[i]
    size_t i = 0;
    while (i < n) {
      // Short path: characters that fit where the cursor is, over plain
      // narrow cells, written along the row in one go; the pen is read once
      // (stores into the row could alias it otherwise).
      if (!wrapNext && !insertMode) {
        ScreenRow& line = g.row(cy);
        ScreenCell* row = line.cells.data();
        RowText* text = textAt(line, cx);
        // The record's text: copied from the input, or encoded as the cells
        // are written.
        const char* from = u;
        const size_t first = i;
        char* tw = text && !u ? text->beginChars(n - i) : nullptr;
        const uint32_t style = pen.w0 & ScreenCell::kStyleBits, fgw = pen.fgw, bg = pen.bg;
        int x = cx, lx = -1, lw = 1;
        while (i < n) {
          char32_t ch = cps[i];
          int w = charWidth(ch);
          if (w == 0 || x + w > ncols) break;
          ScreenCell* c = row + x;
          // Over plain narrow cells, or a wide character exactly over a
          // whole wide one (a redrawn screen): no wide character is cut. (A
          // narrow cell or a tail is never followed by a tail.)
          bool plain = c[0].plainNarrow() ? (w == 1 || c[1].plainNarrow())
                                          : (w == 2 && c[0].plainWide() && c[1].isTail());
          if (!plain) break;
          c[0].w0 = style | uint32_t(ch) | (uint32_t(w) << ScreenCell::kWidthShift);
          c[0].fgw = fgw;
          c[0].bg = bg;
          if (w == 2) {
            c[1].w0 = style | ScreenCell::kTailCp;
            c[1].fgw = fgw;
            c[1].bg = bg;
          }
          if (tw) tw = putUtf8(tw, ch);
          lx = x;
          lw = w;
          i++;
          if (x + w >= ncols) break;  // the cursor stops at the last column
          x += w;
        }
        if (lx >= 0) {
          if (u) u = i == n ? utf8.data() + utf8.size() : skipUtf8(u, i - first);
          if (text && from) text->putBytes(from, size_t(u - from), uint32_t(lx + lw - cx));
          else if (text) text->endChars(tw, uint32_t(lx + lw - cx));
          noteWritten(line, lx + lw);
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
      else putGlyph(ch, w);
    }
  }

  // ---- controls ----

  void execute(uint8_t c) {
    switch (c) {
      case 0x08:  // BS
        if (cx > 0) cx--;
        wrapNext = false;
        break;
      case 0x09: {  // HT
        int limit = cols() - 1;
        int x = cx + 1;
        while (x < limit && !tabs[size_t(x)]) x++;
        cx = std::min(x, limit);
        wrapNext = false;
        break;
      }
      case 0x0a:
      case 0x0b:
      case 0x0c:
        linefeed();
        if (newlineMode) cx = scrollLeft();
        wrapNext = false;
        break;
      case 0x0d:
        cx = lrmm && cx >= lm ? lm : 0;
        wrapNext = false;
        break;
      case 0x0e: gl = 1; break;
      case 0x0f: gl = 0; break;
      default: break;
    }
  }

  void escDispatch(const VtSeq& q, uint8_t f) {
    if (q.ninter == 0) {
      switch (f) {
        case '7': saveCursor(); break;
        case '8': restoreCursor(); break;
        case 'D': linefeed(); wrapNext = false; break;
        case 'E':
          linefeed();
          cx = scrollLeft();
          wrapNext = false;
          break;
        case 'H': if (cx < cols()) tabs[size_t(cx)] = 1; break;
        case 'M': reverseIndex(); wrapNext = false; break;
        case 'c': hardReset(); break;
        case '=': mode.keypadApp = true; break;
        case '>': mode.keypadApp = false; break;
        default: break;
      }
      return;
    }
    uint8_t i0 = q.inter[0];
    if (q.ninter == 1 && (i0 == '(' || i0 == ')' || i0 == '*' || i0 == '+')) {
      charset[i0 - '('] = f == '0' ? 1 : 0;
    } else if (q.ninter == 1 && i0 == '#' && f == '8') {
      // DECALN: the screen filled with "E".
      Grid& g = grid();
      for (int r = 0; r < g.rows; r++) {
        ScreenRow& l = g.row(r);
        l.combining.clear();
        l.text.invalidate();
        l.written = uint32_t(g.cols);
        for (auto& c : l.cells) {
          c = ScreenCell{};
          c.setCp(U'E');
        }
      }
      top = 0;
      bot = rows();
      moveTo(0, 0, false);
    }
  }

  void csiDispatch(const VtSeq& q, uint8_t f) {
    if (q.priv == 0 && q.ninter == 0) {
      csiPlain(q, f);
    } else if (q.priv == '?' && q.ninter == 0) {
      if (f == 'h' || f == 'l') {
        for (int i = 0; i < std::max(q.nparams, 1); i++) decMode(q.param(i, 0), f == 'h');
      } else if (f == 'J' || f == 'K') {
        eraseDisplayOrLine(f, q.param(0, 0), true);
      } else if (f == 'n' && q.param(0, 0) == 6) {
        reply("\x1b[?%d;%dR", cy + 1, cx + 1);
      }
    } else if (q.priv == '>' && q.ninter == 0 && f == 'c') {
      if (q.param(0, 0) == 0) answers += "\x1b[>0;100;0c";
    } else if (q.priv == 0 && q.ninter == 1) {
      uint8_t i0 = q.inter[0];
      if (i0 == '!' && f == 'p') {
        softReset();
      } else if (i0 == '"' && f == 'q') {
        int v = q.param(0, 0);
        if (v == 1) pen.setProtected(true);
        else if (v == 0 || v == 2) pen.setProtected(false);
      }
    }
  }

  void reply(const char* fmt, int a, int b) {
    char buf[48];
    int k = std::snprintf(buf, sizeof buf, fmt, a, b);
    answers.append(buf, size_t(k));
  }

  void eraseDisplayOrLine(uint8_t f, int p, bool selective) {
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

  void csiPlain(const VtSeq& q, uint8_t f) {
    Grid& g = grid();
    switch (f) {
      case '@': {  // ICH
        if (cx < scrollLeft() || cx >= scrollRight()) break;
        shiftCells(g.row(cy), cx, scrollRight(), q.count(0));
        wrapNext = false;
        break;
      }
      case 'A': moveTo(cy - q.count(0), cx, false); break;
      case 'B': case 'e': moveTo(cy + q.count(0), cx, false); break;
      case 'C': case 'a': moveTo(cy, cx + q.count(0), false); break;
      case 'D': moveTo(cy, cx - q.count(0), false); break;
      case 'E': moveTo(cy + q.count(0), scrollLeft(), false); break;
      case 'F': moveTo(cy - q.count(0), scrollLeft(), false); break;
      case 'G': case '`': moveTo(cy, q.count(0) - 1 + (originMode ? scrollLeft() : 0), false); break;
      case 'H': case 'f': moveTo(q.count(0) - 1, q.count(1) - 1, true); break;
      case 'I':  // CHT
        for (int i = q.count(0); i > 0; i--) execute(0x09);
        break;
      case 'J': eraseDisplayOrLine('J', q.param(0, 0), false); break;
      case 'K': eraseDisplayOrLine('K', q.param(0, 0), false); break;
      case 'L':  // IL
        if (cy >= top && cy < bot) scroll(cy, bot, scrollLeft(), scrollRight(), -q.count(0));
        cx = scrollLeft();
        wrapNext = false;
        break;
      case 'M':  // DL
        if (cy >= top && cy < bot) scroll(cy, bot, scrollLeft(), scrollRight(), q.count(0));
        cx = scrollLeft();
        wrapNext = false;
        break;
      case 'P':  // DCH
        if (cx < scrollLeft() || cx >= scrollRight()) break;
        shiftCells(g.row(cy), cx, scrollRight(), -q.count(0));
        wrapNext = false;
        break;
      case 'S': scroll(top, bot, scrollLeft(), scrollRight(), q.count(0)); break;
      case 'T':
        if (q.nparams <= 1) scroll(top, bot, scrollLeft(), scrollRight(), -q.count(0));
        break;
      case 'X': {  // ECH
        eraseCells(g, cy, cy + 1, cx, std::min(g.cols, cx + q.count(0)), false);
        wrapNext = false;
        break;
      }
      case 'Z': {  // CBT
        for (int i = q.count(0); i > 0 && cx > 0; i--) {
          int x = cx - 1;
          while (x > 0 && !tabs[size_t(x)]) x--;
          cx = x;
        }
        wrapNext = false;
        break;
      }
      case 'b': {  // REP: the last character again
        if (lastRow < 0) break;
        const ScreenCell& last = g.row(lastRow).cells[size_t(lastCol)];
        if (last.cp() == 0 || last.isTail()) break;
        char32_t ch = last.cp();
        int w = last.width() == 2 ? 2 : 1;
        for (int i = std::min(q.count(0), 65535); i > 0; i--) putGlyph(ch, w);
        break;
      }
      case 'c':
        if (q.param(0, 0) == 0) answers += "\x1b[?1;2c";
        break;
      case 'd': moveTo(q.count(0) - 1 + (originMode ? top : 0), cx, false); break;
      case 'g': {  // TBC
        int p = q.param(0, 0);
        if (p == 0 && cx < cols()) tabs[size_t(cx)] = 0;
        else if (p == 3) std::fill(tabs.begin(), tabs.end(), 0);
        break;
      }
      case 'h':
      case 'l':
        for (int i = 0; i < q.nparams; i++) {
          int p = q.param(i, 0);
          if (p == 4) insertMode = f == 'h';
          else if (p == 20) newlineMode = f == 'h';
        }
        break;
      case 'm': sgr(q); break;
      case 'n':
        if (q.param(0, 0) == 5) answers += "\x1b[0n";
        else if (q.param(0, 0) == 6) reply("\x1b[%d;%dR", cy + 1, cx + 1);
        break;
      case 'r': {  // DECSTBM
        int t = q.count(0) - 1, b = q.param(1, 0) > 0 ? q.param(1, 0) : rows();
        b = std::min(b, rows());
        if (t < b - 1) {
          top = t;
          bot = b;
        } else if (q.nparams == 0) {
          top = 0;
          bot = rows();
        }
        moveTo(0, 0, true);
        break;
      }
      case 's':
        if (lrmm) {  // DECSLRM
          int l = q.count(0) - 1, r = q.param(1, 0) > 0 ? q.param(1, 0) : cols();
          r = std::min(r, cols());
          if (l < r - 1) {
            lm = l;
            rm = r;
          }
          moveTo(0, 0, true);
        } else if (q.nparams == 0) {
          saveCursor();
        }
        break;
      case 'u':
        if (q.nparams == 0) restoreCursor();
        break;
      default: break;
    }
  }

  void decMode(int p, bool on) {
    switch (p) {
      case 1: mode.cursorKeysApp = on; break;
      case 6:
        originMode = on;
        moveTo(0, 0, true);
        break;
      case 7: autoWrap = on; if (!on) wrapNext = false; break;
      case 25: mode.cursorVisible = on; break;
      case 69:
        lrmm = on;
        if (!on) {
          lm = 0;
          rm = cols();
        }
        break;
      case 47:
      case 1047: setAltScreen(on); break;
      case 1048:
        if (on) saveCursor();
        else restoreCursor();
        break;
      case 1049:
        if (on) {
          saveCursor();
          setAltScreen(true);
        } else {
          setAltScreen(false);
          restoreCursor();
        }
        break;
      case 9: case 1000: case 1002: case 1003:
        // Setting one tracking mode replaces the other; resetting any ends tracking.
        mode.mouseTracking = on ? p : 0;
        break;
      case 1005: case 1006: case 1015:
        if (on) mode.mouseEncoding = p;
        else if (mode.mouseEncoding == p) mode.mouseEncoding = 0;
        break;
      case 1004: mode.focusReporting = on; break;
      case 2004: mode.bracketedPaste = on; break;
      default: break;
    }
  }

  void setAltScreen(bool on) {
    if (on == altActive) return;
    altActive = on;
    lastRow = -1;
    if (on) eraseCells(alt, 0, alt.rows, 0, alt.cols, false);
  }

  static uint32_t sgrColor(int v) {
    return color::indexed(uint8_t(v));
  }

  // SGR: parameters are ";"-separated; colours and underline styles may
  // come as ":" sub-parameters.
  void sgr(const VtSeq& q) {
    // Worked on unpacked, stored once at the end.
    struct {
      uint32_t fg, bg;
      uint16_t attrs;
    } p{pen.fg(), pen.bg, pen.style()};
    sgrParams(q, p);
    pen.setFg(p.fg);
    pen.bg = p.bg;
    pen.setStyle(p.attrs);
  }

  template <class Pen>
  static void sgrParams(const VtSeq& q, Pen& p) {
    if (q.nparams == 0) {
      p.fg = p.bg = color::kDefault;
      p.attrs = 0;
      return;
    }
    for (int i = 0; i < q.nparams; i++) {
      int v = q.params[i] < 0 ? 0 : q.params[i];
      // Sub-parameters that belong to this one.
      int nsub = 0;
      while (i + 1 + nsub < q.nparams && q.isSub(i + 1 + nsub)) nsub++;
      auto flag = [&](uint16_t bit, bool on) { p.attrs = on ? (p.attrs | bit) : (p.attrs & ~bit); };
      switch (v) {
        case 0:
          p.fg = p.bg = color::kDefault;
          p.attrs = 0;
          break;
        case 1: flag(attr::kBold, true); break;
        case 2: flag(attr::kDim, true); break;
        case 3: flag(attr::kItalic, true); break;
        case 4: {
          int u = nsub ? std::clamp(q.param(i + 1, 1), 0, 3) : 1;
          p.attrs = uint16_t((p.attrs & ~attr::kUnderlineMask) | (u << attr::kUnderlineShift));
          break;
        }
        case 5: case 6: flag(attr::kBlink, true); break;
        case 7: flag(attr::kInverse, true); break;
        case 9: flag(attr::kStrike, true); break;
        case 21:
          p.attrs = uint16_t((p.attrs & ~attr::kUnderlineMask) | (2 << attr::kUnderlineShift));
          break;
        case 22: flag(attr::kBold | attr::kDim, false); break;
        case 23: flag(attr::kItalic, false); break;
        case 24: p.attrs &= ~attr::kUnderlineMask; break;
        case 25: flag(attr::kBlink, false); break;
        case 27: flag(attr::kInverse, false); break;
        case 29: flag(attr::kStrike, false); break;
        case 39: p.fg = color::kDefault; break;
        case 49: p.bg = color::kDefault; break;
        case 38:
        case 48:
        case 58: {
          uint32_t c = color::kDefault;
          bool ok = false;
          if (nsub) {
            int form = q.param(i + 1, 0);
            if (form == 5 && nsub >= 2) {
              c = sgrColor(std::clamp(q.param(i + 2, 0), 0, 255));
              ok = true;
            } else if (form == 2 && nsub >= 4) {
              int b = nsub >= 5 ? i + 3 : i + 2;  // a colour space id may stand first
              c = color::rgb(uint8_t(std::clamp(q.param(b, 0), 0, 255)), uint8_t(std::clamp(q.param(b + 1, 0), 0, 255)),
                             uint8_t(std::clamp(q.param(b + 2, 0), 0, 255)));
              ok = true;
            }
          } else if (i + 1 < q.nparams) {
            int form = q.param(i + 1, 0);
            if (form == 5 && i + 2 < q.nparams) {
              c = sgrColor(std::clamp(q.param(i + 2, 0), 0, 255));
              ok = true;
              nsub = 2;
            } else if (form == 2 && i + 4 < q.nparams) {
              c = color::rgb(uint8_t(std::clamp(q.param(i + 2, 0), 0, 255)),
                             uint8_t(std::clamp(q.param(i + 3, 0), 0, 255)),
                             uint8_t(std::clamp(q.param(i + 4, 0), 0, 255)));
              ok = true;
              nsub = 4;
            } else {
              nsub = 1;
            }
          }
          if (ok && v == 38) p.fg = c;
          else if (ok && v == 48) p.bg = c;
          break;
        }
        default:
          if (v >= 30 && v <= 37) p.fg = sgrColor(v - 30);
          else if (v >= 40 && v <= 47) p.bg = sgrColor(v - 40);
          else if (v >= 90 && v <= 97) p.fg = sgrColor(v - 90 + 8);
          else if (v >= 100 && v <= 107) p.bg = sgrColor(v - 100 + 8);
          break;
      }
      i += nsub;
    }
  }

  // ---- resize ----

  void resize(int newCols, int newRows) {
    int dPrimary = resizeGrid(primary, newCols, newRows, !altActive ? cy : -1, true);
    int dAlt = resizeGrid(alt, newCols, newRows, altActive ? cy : -1, false);
    cy += altActive ? dAlt : dPrimary;
    cy = std::clamp(cy, 0, newRows - 1);
    cx = std::clamp(cx, 0, newCols - 1);
    saved.cy = std::clamp(saved.cy + (altActive ? 0 : dPrimary), 0, newRows - 1);
    saved.cx = std::clamp(saved.cx, 0, newCols - 1);
    wrapNext = false;
    lastRow = -1;
    top = 0;
    bot = newRows;
    lm = 0;
    rm = newCols;
    size_t oldTabs = tabs.size();
    tabs.resize(size_t(newCols), 0);
    for (size_t c = oldTabs; c < tabs.size(); c++) tabs[c] = (c % 8 == 0 && c > 0) ? 1 : 0;
  }

  // Resizes one screen; gives how many rows its content moved down (negative:
  // up). `cursorRow` is the row the cursor must stay on (-1: not this screen).
  // The main screen trades rows with the scrollback.
  int resizeGrid(Grid& g, int cols, int rows, int cursorRow, bool isPrimary) {
    std::vector<ScreenRow> old = g.takeRows();
    int oldRows = int(old.size());
    int shift = 0;
    std::vector<ScreenRow> out;
    out.reserve(size_t(rows));
    if (rows < oldRows) {
      // Keep everything down to the cursor or the last row with content;
      // what no longer fits leaves at the top.
      int need = cursorRow;
      for (int r = oldRows - 1; r > need; r--)
        if (old[size_t(r)].hasText()) {
          need = r;
          break;
        }
      int excess = std::max(0, need + 1 - rows);
      for (int r = 0; r < excess; r++)
        if (isPrimary) pushRowToSb(old[size_t(r)], true);
      for (int r = excess; r < excess + rows; r++) out.push_back(std::move(old[size_t(r)]));
      shift = -excess;
    } else {
      int grow = rows - oldRows;
      if (isPrimary && cursorRow >= 0) {
        int pulled = 0;
        std::vector<ScreenRow> back;
        while (pulled < grow && !sb.empty()) {
          back.push_back(toScreenRow(sb.back().toLine()));
          sb.pop_back();
          notePulled();
          pulled++;
        }
        for (auto it = back.rbegin(); it != back.rend(); ++it) out.push_back(std::move(*it));
        shift = pulled;
      }
      for (auto& l : old) out.push_back(std::move(l));
      while (int(out.size()) < rows) {
        out.push_back(ScreenRow{});
        g.freshRow(out.back());
      }
    }
    for (auto& l : out) fitRow(l, cols);
    g.cols = cols;
    g.rows = rows;
    g.top = 0;
    g.lines = std::move(out);
    return shift;
  }

  // What follows the snapshot's fixed bytes. Those show the current screen
  // on the main screen; with the alternate screen active the main screen's
  // own rows are drawn back over it, then the alternate screen is entered
  // and drawn, so a later leave shows what the session's terminal shows.
  void appendModes(std::string& out, int curRow, int curCol) const {
    char buf[48];
    if (altActive) {
      out += "\x1b[H";
      for (int r = 0; r < primary.rows; r++) {
        out += "\x1b[2K";
        appendRenderedRow(out, primary.row(r));
        out += "\x1b[0m";
        if (r + 1 < primary.rows) out += "\r\n";
      }
      // Entering saves the cursor that leaving brings back.
      out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", saved.cy + 1, saved.cx + 1)));
      out += "\x1b[?1049h\x1b[H";
      for (int r = 0; r < alt.rows; r++) {
        appendRenderedRow(out, alt.row(r));
        out += "\x1b[0m";
        if (r + 1 < alt.rows) out += "\r\n";
      }
      int k = std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", curRow + 1, curCol + 1);
      out.append(buf, size_t(k));
    }
    if (wrapNext) {
      // The cursor sits past a full last column: the next character wraps
      // first. Writing that column's character again puts a fresh terminal
      // into the same state.
      const Grid& g = grid();
      const ScreenRow& l = g.row(cy);
      int c = g.cols - 1;
      if (c > 0 && l.cells[size_t(c)].isTail()) c--;
      const Cell cell = l.cells[size_t(c)].toCell();
      out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", cy + 1, c + 1)));
      appendCellStyle(out, cell);
      char32_t ch = cell.ch == 0 || cell.ch == Cell::kWideTail ? U' ' : cell.ch;
      util::appendRune(out, ch);
      if (const auto* m = (cell.attrs & attr::kCombining) ? l.marksAt(c) : nullptr)
        for (char32_t x : *m) util::appendRune(out, x);
      out += "\x1b[0m";
    }
    // The pen in force, so text that follows has the session's style.
    if (!pen.sameStyle(ScreenCell{})) appendCellStyle(out, pen.toCell());
    if (!mode.cursorVisible) out += "\x1b[?25l";
    if (mode.cursorKeysApp) out += "\x1b[?1h";
    if (mode.keypadApp) out += "\x1b=";
    if (mode.bracketedPaste) out += "\x1b[?2004h";
    if (mode.focusReporting) out += "\x1b[?1004h";
    if (mode.mouseTracking) out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[?%dh", mode.mouseTracking)));
    if (mode.mouseEncoding) out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[?%dh", mode.mouseEncoding)));
  }

  void appendScreen(std::string& out, bool styled, std::string_view sep) const {
    const Grid& g = grid();
    for (int r = 0; r < g.rows; r++) {
      if (styled) appendRenderedRow(out, g.row(r));
      else appendRowText(out, g.row(r));
      if (r + 1 < g.rows) out += sep;
    }
  }
};

Emulator::Emulator(int cols, int rows, size_t scrollbackCapacity) : impl_(std::make_unique<Impl>()) {
  if (cols <= 0) cols = kDefaultCols;
  if (rows <= 0) rows = kDefaultRows;
  Impl& m = *impl_;
  m.sbCap = scrollbackCapacity;
  m.primary.keepsText = true;
  m.primary.init(cols, rows);
  m.alt.init(cols, rows);
  m.hardReset();
}

Emulator::~Emulator() = default;

util::Status Emulator::write(std::string_view bytes) {
  std::string replies;
  AnswerFn fn;
  {
    std::lock_guard lk(impl_->mu);
    if (bytes.empty()) return {};
    impl_->parser.feed(bytes.data(), bytes.size(), *impl_);
    if (!impl_->answers.empty()) {
      replies.swap(impl_->answers);
      fn = impl_->answerFn;
    }
  }
  if (fn && !replies.empty()) fn(replies);
  return {};
}

std::string Emulator::unfinishedSequence() const {
  std::lock_guard lk(impl_->mu);
  return impl_->parser.unfinished();
}

void Emulator::resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  std::lock_guard lk(impl_->mu);
  if (impl_->rows() == rows && impl_->cols() == cols) return;
  impl_->resize(cols, rows);
}

int Emulator::cols() const {
  std::lock_guard lk(impl_->mu);
  return impl_->primary.cols;
}

int Emulator::rows() const {
  std::lock_guard lk(impl_->mu);
  return impl_->primary.rows;
}

bool Emulator::altScreen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->altActive;
}

CursorPos Emulator::cursor() const {
  std::lock_guard lk(impl_->mu);
  return CursorPos{impl_->cx, impl_->cy};
}

std::string Emulator::renderScreen() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  impl_->appendScreen(out, true, "\n");
  return out;
}

std::string Emulator::screenText() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  impl_->appendScreen(out, false, "\n");
  return out;
}

std::vector<Line> Emulator::screenLines() const {
  std::lock_guard lk(impl_->mu);
  const Grid& g = impl_->grid();
  std::vector<Line> out;
  out.reserve(size_t(g.rows));
  for (int r = 0; r < g.rows; r++) out.push_back(toLine(g.row(r)));
  return out;
}

size_t Emulator::scrollbackLen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sb.size();
}

size_t Emulator::scrollbackCapacity() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sbCap;
}

sbSnapshot Emulator::scrollbackLines() const {
  std::lock_guard lk(impl_->mu);
  sbSnapshot out;
  out.reserve(impl_->sb.size());
  for (const auto& l : impl_->sb) out.push_back(l.toLine());
  return out;
}

Line Emulator::scrollbackLine(size_t index) const {
  std::lock_guard lk(impl_->mu);
  if (index >= impl_->sb.size()) return Line{};
  return impl_->sb[index].toLine();
}

std::string Emulator::renderScrollbackLine(size_t index) const {
  std::lock_guard lk(impl_->mu);
  if (index >= impl_->sb.size()) return {};
  std::string out;
  impl_->sb[index].appendRendered(out);
  return out;
}

std::string Emulator::scrollbackText() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  for (size_t i = 0; i < impl_->sb.size(); i++) {
    if (i) out += '\n';
    impl_->sb[i].appendText(out);
  }
  return out;
}

void Emulator::clearScrollback() {
  std::lock_guard lk(impl_->mu);
  impl_->clearSb();
}

void Emulator::pushScrollback(Line line) {
  std::lock_guard lk(impl_->mu);
  line.compact();
  impl_->pushSb(std::move(line));
}

sbSnapshot Emulator::holdScrollback() {
  std::lock_guard lk(impl_->mu);
  Impl& m = *impl_;
  m.holding = true;
  m.sinceHold.clear();
  m.resizePushed.clear();
  m.savedTakenBack = 0;
  sbSnapshot out;
  out.reserve(m.sb.size());
  for (const auto& l : m.sb) out.push_back(l.toLine());
  return out;
}

void Emulator::restoreHeldScrollback(const sbSnapshot& saved) {
  std::lock_guard lk(impl_->mu);
  Impl& m = *impl_;
  m.holding = false;
  m.clearSb();
  size_t keep = saved.size() - std::min(m.savedTakenBack, saved.size());
  for (size_t i = 0; i < keep; i++) {
    Line c = saved[i];
    c.compact();
    m.pushSb(std::move(c));
  }
  for (StoredLine& l : m.resizePushed) m.pushSb(std::move(l));
  m.resizePushed.clear();
  m.savedTakenBack = 0;
}

void Emulator::replaceScrollback(const sbSnapshot& lines) {
  std::lock_guard lk(impl_->mu);
  impl_->clearSb();
  for (const Line& l : lines) {
    Line c = l;
    c.compact();
    impl_->pushSb(std::move(c));
  }
}

void Emulator::appendRenderedScrollback(std::string& out) const {
  std::lock_guard lk(impl_->mu);
  for (const auto& l : impl_->sb) {
    l.appendRendered(out);
    out += "\x1b[0m\r\n";
  }
}

void Emulator::setAnswerCallback(AnswerFn fn) {
  std::lock_guard lk(impl_->mu);
  impl_->answerFn = std::move(fn);
}

void Emulator::appendRepaint(std::string& out) const {
  static constexpr std::string_view kEOL = "\x1b[0m\r\n";
  std::lock_guard lk(impl_->mu);
  const Impl& m = *impl_;
  size_t estimate = 0;
  for (const auto& l : m.sb) estimate += l.byteSize() + 8;
  estimate += size_t(m.grid().rows) * size_t(m.grid().cols + 8) + 32;
  out.reserve(out.size() + estimate + estimate / 4);
  for (const auto& l : m.sb) {
    l.appendRendered(out);
    out += kEOL;
  }
  m.appendScreen(out, true, kEOL);
  char buf[48];
  int k = std::snprintf(buf, sizeof buf, "\x1b[0m\x1b[%d;%dH", m.cy + 1, m.cx + 1);
  out.append(buf, size_t(k));
  m.appendModes(out, m.cy, m.cx);
}

Emulator::Modes Emulator::modes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mode;
}

std::shared_ptr<Emulator> newSessionEmu(int cols, int rows) {
  return std::make_shared<Emulator>(cols, rows, Emulator::kScrollbackLines);
}

}  // namespace term

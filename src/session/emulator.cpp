// The emulator keeps libvterm's parser and terminal state (cursor, modes,
// scroll regions, character sets, query replies) and holds the screen
// itself: rows in a ring, so a full-screen scroll moves no cells, and a
// compact scrollback fed directly from the rows that scroll off the top.
//
// A small pre-scanner walks the same bytes for what the state layer does not
// report: "erase display" 2 and 3 (2 moves the non-blank rows into the
// scrollback first, 3 also clears the scrollback), the dim attribute (also
// across cursor save and restore), CSI s / CSI u cursor save and restore,
// which libvterm reads differently, and a few private modes. The input is cut
// at those sequences so each takes effect at its place in the stream, also
// when a sequence is split across chunks.
#include "session/emulator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>

extern "C" {
#include <vterm.h>
}


namespace session {

namespace {

// libvterm's text path uses about 4 bytes of stack per input byte; keep each
// call small.
constexpr size_t kMaxFeed = 32 * 1024;

uint32_t packColor(const VTermColor& c, bool background) {
  if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) return color::kDefault;
  if (VTERM_COLOR_IS_INDEXED(&c)) return color::indexed(c.indexed.idx);
  return color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

// Cells of one row and its combining marks.
void clearMarks(Line& l, int c0, int c1) {
  if (l.combining.empty()) return;
  std::erase_if(l.combining, [&](const CombiningMarks& m) { return m.col >= c0 && m.col < c1; });
}

void setMarks(Line& l, int col, const uint32_t* chars) {
  clearMarks(l, col, col + 1);
  CombiningMarks m;
  m.col = uint16_t(col);
  for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && chars[i]; i++) m.marks.push_back(char32_t(chars[i]));
  auto it = std::lower_bound(l.combining.begin(), l.combining.end(), col,
                             [](const CombiningMarks& a, int c) { return a.col < c; });
  l.combining.insert(it, std::move(m));
}

// A screen of rows held in a ring: row r is lines[(top + r) % rows].
struct Grid {
  int cols = 0;
  int rows = 0;
  int top = 0;
  std::vector<Line> lines;

  void init(int c, int r) {
    cols = c;
    rows = r;
    top = 0;
    lines.assign(size_t(r), Line{});
    for (auto& l : lines) l.cells.assign(size_t(c), Cell{});
  }
  Line& row(int r) {
    int i = top + r;
    if (i >= rows) i -= rows;
    return lines[size_t(i)];
  }
  const Line& row(int r) const { return const_cast<Grid*>(this)->row(r); }
  // A row of the last blank used: a scrolling screen blanks one row per line
  // of output, and one block copy of it is several times cheaper than
  // storing cell by cell.
  std::vector<Cell> blankTpl;
  void blankRow(Line& l, const Cell& blank) {
    static_assert(std::has_unique_object_representations_v<Cell>);
    size_t n = l.cells.size();
    if (blankTpl.size() < n || std::memcmp(blankTpl.data(), &blank, sizeof(Cell)) != 0)
      blankTpl.assign(std::max(n, blankTpl.size()), blank);
    if (n) std::memcpy(static_cast<void*>(l.cells.data()), blankTpl.data(), n * sizeof(Cell));
    l.combining.clear();
  }
  // Rows in screen order, ring undone.
  std::vector<Line> takeRows() {
    std::vector<Line> out;
    out.reserve(size_t(rows));
    for (int r = 0; r < rows; r++) out.push_back(std::move(row(r)));
    return out;
  }
};

// Fits a stored line to a row of `cols` cells.
void fitRow(Line& l, int cols) {
  if (int(l.cells.size()) > cols) {
    l.cells.resize(size_t(cols));
    // A wide character cut in half becomes a blank.
    if (cols > 0 && l.cells[size_t(cols - 1)].width == 2) {
      l.cells[size_t(cols - 1)].ch = 0;
      l.cells[size_t(cols - 1)].width = 1;
    }
    clearMarks(l, cols, 1 << 16);
  } else {
    l.cells.resize(size_t(cols), Cell{});
  }
}

// Pre-scanner states.
enum class Scan : uint8_t { Ground, Esc, Csi, Str, StrEsc };

}  // namespace

struct Emulator::Impl {
  mutable std::mutex mu;
  VTerm* vt = nullptr;
  VTermState* state = nullptr;

  Grid primary;
  Grid alt;
  bool altActive = false;
  std::deque<Line> sb;
  size_t sbCap = 0;

  // Notes kept while a saved scrollback waits to be put back (holdScrollback):
  // for each of the newest scrollback lines added since, whether a resize
  // (true) or output (false) put it there; the resize-pushed rows; and how
  // many saved lines a growth took back onto the screen.
  bool holding = false;
  std::vector<bool> sinceHold;
  std::vector<Line> resizePushed;
  size_t savedTakenBack = 0;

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

  Cell pen;           // style of newly written cells
  bool dim = false;   // tracked by the pre-scanner: libvterm's pen has no dim
  bool savedDim = false;  // saved and restored with the cursor, like the rest of the pen
  Modes mode;
  bool leftRightMargins = false;  // DECLRMM: CSI s sets margins instead of saving the cursor

  // Pre-scanner.
  Scan scan = Scan::Ground;
  char csiPrivate = 0;
  char csiInter = 0;
  bool csiOverflow = false;
  std::string csiParams;

  std::string answers;  // query replies collected during one write
  AnswerFn answerFn;

  Grid& grid() { return altActive ? alt : primary; }
  const Grid& grid() const { return altActive ? alt : primary; }

  Cell blankCell() const {
    Cell c;
    c.bg = pen.bg;
    return c;
  }

  void pushSb(Line&& l) {
    if (sbCap == 0) return;
    if (sb.size() >= sbCap) sb.pop_front();
    sb.push_back(std::move(l));
    notePushed(false);
  }

  // Pushes the visible part of a screen row. Once the store is full, the
  // dropped oldest line's buffer is reused when its size is close, so a
  // scrolling session does not allocate per line.
  void pushRowToSb(const Line& row, bool byResize = false) {
    if (sbCap == 0) return;
    size_t n = row.cells.size();
    while (n > 0 && row.cells[n - 1].isBlank() && !(row.cells[n - 1].attrs & attr::kCombining)) n--;
    Line l;
    if (sb.size() >= sbCap) {
      l = std::move(sb.front());
      sb.pop_front();
      if (l.cells.capacity() > 2 * n + 16) l.cells = std::vector<Cell>();
      l.combining.clear();
    }
    l.cells.assign(row.cells.begin(), row.cells.begin() + ptrdiff_t(n));
    if (!row.combining.empty())
      for (const auto& m : row.combining)
        if (m.col < n) l.combining.push_back(m);
    sb.push_back(std::move(l));
    notePushed(byResize);
  }

  // ---- state layer callbacks ----

  static int onPutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto* self = static_cast<Impl*>(user);
    Grid& g = self->grid();
    if (pos.row < 0 || pos.row >= g.rows || pos.col < 0 || pos.col >= g.cols) return 1;
    // Runs once per printed character: a narrow character without marks over
    // a narrow cell without marks only takes the pen. Everything else (wide
    // characters, combining marks) takes the full path, kept out of line so
    // this one stays cheap to call.
    if (info->width != 2 && !(info->chars[0] && info->chars[1])) {
      Cell& c = g.row(pos.row).cells[size_t(pos.col)];
      if (c.ch != Cell::kWideTail && c.width != 2 && !(c.attrs & attr::kCombining)) {
        c = self->pen;
        if (self->dim) c.attrs |= attr::kDim;
        if (info->protected_cell) c.attrs |= kProtected;
        c.ch = info->chars[0] ? char32_t(info->chars[0]) : U' ';
        c.width = 1;
        return 1;
      }
    }
    self->putGlyphSlow(info, pos, g);
    return 1;
  }

  [[gnu::noinline]] void putGlyphSlow(VTermGlyphInfo* info, VTermPos pos, Grid& g) {
    Impl* self = this;
    Line& l = g.row(pos.row);
    int w = info->width == 2 ? 2 : 1;
    if (w == 2 && pos.col + 1 >= g.cols) w = 1;
    self->breakWide(l, pos.col, g.cols);
    if (w == 2) self->breakWide(l, pos.col + 1, g.cols);
    Cell& c = l.cells[size_t(pos.col)];
    bool hadMarks = c.attrs & attr::kCombining;
    c = self->pen;
    if (self->dim) c.attrs |= attr::kDim;
    if (info->protected_cell) c.attrs |= kProtected;
    c.ch = info->chars[0] ? char32_t(info->chars[0]) : U' ';
    c.width = uint8_t(w);
    if (info->chars[0] && info->chars[1]) {
      c.attrs |= attr::kCombining;
      setMarks(l, pos.col, info->chars);
    } else if (hadMarks) {
      clearMarks(l, pos.col, pos.col + 1);
    }
    if (w == 2) {
      Cell& t = l.cells[size_t(pos.col + 1)];
      if (t.attrs & attr::kCombining) clearMarks(l, pos.col + 1, pos.col + 2);
      t = c;
      t.attrs &= ~attr::kCombining;
      t.ch = Cell::kWideTail;
      t.width = 0;
    }
  }

  static constexpr uint16_t kProtected = 1u << 8;

  // Writing over half of a wide character blanks its other half.
  void breakWide(Line& l, int col, int cols) {
    if (col < 0 || col >= cols) return;
    Cell& x = l.cells[size_t(col)];
    if (x.ch == Cell::kWideTail) {
      if (col > 0 && l.cells[size_t(col - 1)].width == 2) {
        Cell& h = l.cells[size_t(col - 1)];
        h.ch = 0;
        h.width = 1;
        if (h.attrs & attr::kCombining) {
          h.attrs &= ~attr::kCombining;
          clearMarks(l, col - 1, col);
        }
      }
      x.ch = 0;
      x.width = 1;
    } else if (x.width == 2) {
      if (col + 1 < cols) {
        Cell& t = l.cells[size_t(col + 1)];
        t.ch = 0;
        t.width = 1;
      }
      x.width = 1;
    }
  }

  static int onMoveCursor(VTermPos, VTermPos, int, void*) { return 1; }

  static int onScrollRect(VTermRect rect, int downward, int rightward, void* user) {
    auto* self = static_cast<Impl*>(user);
    Grid& g = self->grid();
    // Sideways or partial-width scrolls take libvterm's generic path
    // (moverect + erase).
    if (rightward != 0 || rect.start_col != 0 || rect.end_col != g.cols) return 0;
    int start = std::max(0, rect.start_row), end = std::min(g.rows, rect.end_row);
    int height = end - start;
    if (height <= 0 || downward == 0) return 1;
    Cell blank = self->blankCell();
    if (downward > 0) {
      int n = std::min(downward, height);
      if (start == 0 && !self->altActive)
        for (int i = 0; i < n; i++) self->pushRowToSb(g.row(i));
      if (start == 0 && end == g.rows) {
        for (int i = 0; i < n; i++) g.blankRow(g.row(i), blank);
        g.top = (g.top + n) % g.rows;
      } else {
        for (int i = start; i + n < end; i++) std::swap(g.row(i), g.row(i + n));
        for (int i = end - n; i < end; i++) g.blankRow(g.row(i), blank);
      }
    } else {
      int n = std::min(-downward, height);
      if (start == 0 && end == g.rows) {
        g.top = (g.top - n % g.rows + g.rows) % g.rows;
        for (int i = 0; i < n; i++) g.blankRow(g.row(i), blank);
      } else {
        for (int i = end - 1; i - n >= start; i--) std::swap(g.row(i), g.row(i - n));
        for (int i = start; i < start + n; i++) g.blankRow(g.row(i), blank);
      }
    }
    return 1;
  }

  static int onMoveRect(VTermRect dest, VTermRect src, void* user) {
    auto* self = static_cast<Impl*>(user);
    Grid& g = self->grid();
    int h = src.end_row - src.start_row, w = src.end_col - src.start_col;
    if (h <= 0 || w <= 0) return 1;
    auto copyRow = [&](int dr, int sr) {
      if (dr < 0 || dr >= g.rows || sr < 0 || sr >= g.rows) return;
      Line& d = g.row(dr);
      Line& s = g.row(sr);
      std::vector<CombiningMarks> moved;
      for (const auto& m : s.combining)
        if (m.col >= src.start_col && m.col < src.end_col) {
          moved.push_back(m);
          moved.back().col = uint16_t(m.col - src.start_col + dest.start_col);
        }
      std::memmove(static_cast<void*>(&d.cells[size_t(dest.start_col)]), &s.cells[size_t(src.start_col)],
                   size_t(w) * sizeof(Cell));
      clearMarks(d, dest.start_col, dest.start_col + w);
      if (!moved.empty()) {
        d.combining.insert(d.combining.end(), moved.begin(), moved.end());
        std::sort(d.combining.begin(), d.combining.end(),
                  [](const CombiningMarks& a, const CombiningMarks& b) { return a.col < b.col; });
      }
    };
    if (dest.start_row <= src.start_row) {
      for (int i = 0; i < h; i++) copyRow(dest.start_row + i, src.start_row + i);
    } else {
      for (int i = h - 1; i >= 0; i--) copyRow(dest.start_row + i, src.start_row + i);
    }
    return 1;
  }

  static int onErase(VTermRect rect, int selective, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->eraseRect(self->grid(), rect, selective != 0);
    return 1;
  }

  void eraseRect(Grid& g, VTermRect rect, bool selective) {
    Cell blank = blankCell();
    int r0 = std::max(0, rect.start_row), r1 = std::min(g.rows, rect.end_row);
    int c0 = std::max(0, rect.start_col), c1 = std::min(g.cols, rect.end_col);
    if (c0 >= c1) return;
    for (int r = r0; r < r1; r++) {
      Line& l = g.row(r);
      if (!selective && c0 == 0 && c1 == g.cols) {
        g.blankRow(l, blank);
        continue;
      }
      breakWide(l, c0, g.cols);
      breakWide(l, c1 - 1, g.cols);
      for (int c = c0; c < c1; c++) {
        Cell& x = l.cells[size_t(c)];
        if (selective && (x.attrs & kProtected)) continue;
        x = blank;
      }
      clearMarks(l, c0, c1);
    }
  }

  static int onInitPen(void* user) {
    auto* self = static_cast<Impl*>(user);
    self->pen = Cell{};
    return 1;
  }

  static int onSetPenAttr(VTermAttr a, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    Cell& p = self->pen;
    auto flag = [&](uint16_t bit, bool on) { p.attrs = on ? (p.attrs | bit) : (p.attrs & ~bit); };
    switch (a) {
      case VTERM_ATTR_BOLD: flag(attr::kBold, val->boolean); break;
      case VTERM_ATTR_UNDERLINE:
        p.attrs = uint16_t((p.attrs & ~attr::kUnderlineMask) | ((val->number & 3) << attr::kUnderlineShift));
        break;
      case VTERM_ATTR_ITALIC: flag(attr::kItalic, val->boolean); break;
      case VTERM_ATTR_BLINK: flag(attr::kBlink, val->boolean); break;
      case VTERM_ATTR_REVERSE: flag(attr::kInverse, val->boolean); break;
      case VTERM_ATTR_STRIKE: flag(attr::kStrike, val->boolean); break;
      case VTERM_ATTR_FOREGROUND: p.fg = packColor(val->color, false); break;
      case VTERM_ATTR_BACKGROUND: p.bg = packColor(val->color, true); break;
      default: break;
    }
    return 1;
  }

  static int onSetTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (prop) {
      case VTERM_PROP_ALTSCREEN: self->altActive = val->boolean != 0; break;
      case VTERM_PROP_CURSORVISIBLE: self->mode.cursorVisible = val->boolean != 0; break;
      default: break;
    }
    return 1;
  }

  static int onBell(void*) { return 1; }

  static int onResize(int rows, int cols, VTermPos* delta, void* user) {
    auto* self = static_cast<Impl*>(user);
    VTermPos cur;
    vterm_state_get_cursorpos(self->state, &cur);
    int dPrimary = self->resizeGrid(self->primary, cols, rows, !self->altActive ? cur.row : -1, true);
    int dAlt = self->resizeGrid(self->alt, cols, rows, self->altActive ? cur.row : -1, false);
    delta->row += self->altActive ? dAlt : dPrimary;
    return 1;
  }

  // Resizes one screen; gives how many rows its content moved down (negative:
  // up). `cursorRow` is the row the cursor must stay on (-1: not this screen).
  // The main screen trades rows with the scrollback.
  int resizeGrid(Grid& g, int cols, int rows, int cursorRow, bool isPrimary) {
    std::vector<Line> old = g.takeRows();
    int oldRows = int(old.size());
    int shift = 0;
    std::vector<Line> out;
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
        std::vector<Line> back;
        while (pulled < grow && !sb.empty()) {
          back.push_back(std::move(sb.back()));
          sb.pop_back();
          notePulled();
          pulled++;
        }
        for (auto it = back.rbegin(); it != back.rend(); ++it) out.push_back(std::move(*it));
        shift = pulled;
      }
      for (auto& l : old) out.push_back(std::move(l));
      while (int(out.size()) < rows) out.push_back(Line{});
    }
    for (auto& l : out) fitRow(l, cols);
    g.cols = cols;
    g.rows = rows;
    g.top = 0;
    g.lines = std::move(out);
    return shift;
  }

  static int onSetLineInfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

  static void onOutput(const char* s, size_t len, void* user) {
    static_cast<Impl*>(user)->answers.append(s, len);
  }

  // ---- pre-scanner ----

  void feedVT(const char* p, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, kMaxFeed);
      vterm_input_write(vt, p, k);
      p += k;
      n -= k;
    }
  }

  // First numeric parameter of the collected CSI (0 when absent).
  int firstParam() const {
    int v = 0;
    for (char c : csiParams) {
      if (c < '0' || c > '9') break;
      v = v * 10 + (c - '0');
      if (v > 100000) break;
    }
    return v;
  }

  // Dim after an SGR sequence with the collected parameters. Parameters are
  // ";"-separated groups; a group may carry ":" sub-parameters.
  bool sgrDim(bool cur) const {
    std::string_view s = csiParams;
    // Without a "2" digit nothing can turn dim on; only a reset can end it.
    if (!cur && s.find('2') == std::string_view::npos) return false;
    size_t pos = 0;
    int skip = 0;  // groups still belonging to a "38;5;n" / "38;2;r;g;b" colour
    int colourIntro = 0;
    while (pos <= s.size()) {
      size_t end = s.find(';', pos);
      if (end == std::string_view::npos) end = s.size();
      std::string_view g = s.substr(pos, end - pos);
      pos = end + 1;
      int v = 0;
      for (char c : g) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > 1000) break;
      }
      if (colourIntro) {  // the group after 38/48/58 says which form follows
        skip = v == 5 ? 1 : v == 2 ? 3 : 0;
        colourIntro = 0;
        continue;
      }
      if (skip > 0) {
        skip--;
        continue;
      }
      bool sub = g.find(':') != std::string_view::npos;
      if (v == 0) cur = false;
      else if (v == 2) cur = true;
      else if (v == 22) cur = false;
      else if ((v == 38 || v == 48 || v == 58) && !sub) colourIntro = 1;
    }
    return cur;
  }

  void privateModes(bool on) {
    std::string_view s = csiParams;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); i++)
      if (i == s.size() || s[i] == ';') {
        std::string_view p = s.substr(start, i - start);
        start = i + 1;
        if (p == "1") mode.cursorKeysApp = on;
        else if (p == "2004") mode.bracketedPaste = on;
        else if (p == "1004") mode.focusReporting = on;
        else if (p == "69") leftRightMargins = on;
        else if (p == "9" || p == "1000" || p == "1002" || p == "1003") {
          int m = p == "9" ? 9 : p == "1000" ? 1000 : p == "1002" ? 1002 : 1003;
          // Setting one tracking mode replaces the other; resetting any ends tracking.
          mode.mouseTracking = on ? m : 0;
        } else if (p == "1005" || p == "1006" || p == "1015") {
          int m = p == "1005" ? 1005 : p == "1006" ? 1006 : 1015;
          if (on) mode.mouseEncoding = m;
          else if (mode.mouseEncoding == m) mode.mouseEncoding = 0;
        }
      }
  }

  // Moves every row of the main screen that shows text into the scrollback,
  // top to bottom (the screen is cleared by the erase that follows).
  void saveScreenToScrollback() {
    if (altActive) return;
    for (int r = 0; r < primary.rows; r++)
      if (primary.row(r).hasText()) pushRowToSb(primary.row(r));
  }

  void write(std::string_view in) {
    const char* base = in.data();
    size_t n = in.size();
    size_t fed = 0;  // bytes of `in` already given to libvterm
    size_t i = 0;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(base[i]);
      switch (scan) {
        case Scan::Ground: {
          const void* e = std::memchr(base + i, 0x1b, n - i);
          if (!e) {
            i = n;
            continue;
          }
          i = size_t(static_cast<const char*>(e) - base) + 1;
          scan = Scan::Esc;
          continue;
        }
        case Scan::Esc:
          if (c == '[') {
            scan = Scan::Csi;
            csiPrivate = csiInter = 0;
            csiOverflow = false;
            csiParams.clear();
          } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
            scan = Scan::Str;
          } else if (c == 0x1b) {
            scan = Scan::Esc;
          } else if (c >= 0x20 && c <= 0x2f) {
            // intermediate of an escape sequence (charset designation etc.)
          } else if (c < 0x20) {
            // a control inside an escape sequence is executed; keep waiting
          } else {
            scan = Scan::Ground;
            if (c == '=' || c == '>') mode.keypadApp = c == '=';
            if (c == 'c' || c == '7' || c == '8') {  // after libvterm has seen it
              feedVT(base + fed, i + 1 - fed);
              fed = i + 1;
              if (c == 'c') {  // full reset
                dim = savedDim = false;
                mode = Modes{};
                leftRightMargins = false;
              } else if (c == '7') {
                savedDim = dim;
              } else {
                dim = savedDim;
              }
            }
          }
          i++;
          continue;
        case Scan::Csi:
          if (c >= 0x40 && c <= 0x7e) {
            scan = Scan::Ground;
            handleCsiFinal(char(c), base, i, fed);
          } else if (c == 0x1b) {
            scan = Scan::Esc;
          } else if (c == 0x18 || c == 0x1a) {
            scan = Scan::Ground;
          } else if (c >= 0x30 && c <= 0x3f) {
            if (c >= 0x3c && csiParams.empty() && !csiPrivate) {
              csiPrivate = char(c);
            } else if (csiParams.size() < 64) {
              csiParams.push_back(char(c));
            } else {
              csiOverflow = true;
            }
          } else if (c >= 0x20 && c <= 0x2f) {
            csiInter = char(c);
          }
          i++;
          continue;
        case Scan::Str:
          if (c == 0x1b) scan = Scan::StrEsc;
          else if (c == 0x07 || c == 0x18 || c == 0x1a) scan = Scan::Ground;
          i++;
          continue;
        case Scan::StrEsc:
          // ESC "\" ends the string; libvterm treats any other ESC as the
          // start of a new sequence.
          if (c == '\\') {
            scan = Scan::Ground;
            i++;
          } else {
            scan = Scan::Esc;
          }
          continue;
      }
    }
    if (fed < n) feedVT(base + fed, n - fed);
  }

  void handleCsiFinal(char f, const char* base, size_t at, size_t& fed) {
    if (csiOverflow) return;
    auto feedBefore = [&] {
      feedVT(base + fed, at - fed);
      fed = at;
    };
    auto feedThrough = [&] {
      feedVT(base + fed, at + 1 - fed);
      fed = at + 1;
    };
    if (!csiPrivate && !csiInter) {
      if (f == 'J') {
        int p = firstParam();
        if (p == 2) {
          feedBefore();
          saveScreenToScrollback();
        } else if (p == 3) {
          feedThrough();
          clearSb();
          eraseRect(grid(), VTermRect{0, grid().rows, 0, grid().cols}, false);
        }
      } else if ((f == 's' || f == 'u') && csiParams.empty() && !leftRightMargins) {
        // CSI s / CSI u save and restore the cursor (as xterm does while
        // left/right margins are off). libvterm reads CSI s as "set margins"
        // and ignores CSI u, so the sequence is cancelled (CAN) and replaced
        // by its ESC 7 / ESC 8 equivalent.
        feedBefore();
        static constexpr char kSave[] = "\x18\x1b" "7";
        static constexpr char kRestore[] = "\x18\x1b" "8";
        feedVT(f == 's' ? kSave : kRestore, 3);
        fed = at + 1;
        if (f == 's') savedDim = dim;
        else dim = savedDim;
      } else if (f == 'm') {
        bool d = sgrDim(dim);
        if (d != dim) {
          feedThrough();
          dim = d;
        }
      }
    } else if (csiPrivate == '?' && !csiInter && (f == 'h' || f == 'l')) {
      feedThrough();
      privateModes(f == 'h');
      // 1048 and 1049 save the cursor (with its pen) on set, restore it on reset.
      if (csiParams == "1049" || csiParams == "1048") {
        if (f == 'h') savedDim = dim;
        else dim = savedDim;
      }
    } else if (!csiPrivate && csiInter == '!' && f == 'p') {
      feedThrough();
      dim = false;
      mode.cursorKeysApp = false;
      mode.keypadApp = false;
      mode.cursorVisible = true;
    }
  }

  static const VTermStateCallbacks* callbacks() {
    static const VTermStateCallbacks cbs = {
        /*putglyph*/ &onPutGlyph,
        /*movecursor*/ &onMoveCursor,
        /*scrollrect*/ &onScrollRect,
        /*moverect*/ &onMoveRect,
        /*erase*/ &onErase,
        /*initpen*/ &onInitPen,
        /*setpenattr*/ &onSetPenAttr,
        /*settermprop*/ &onSetTermProp,
        /*bell*/ &onBell,
        /*resize*/ &onResize,
        /*setlineinfo*/ &onSetLineInfo,
    };
    return &cbs;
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
        appendRenderedLine(out, primary.row(r));
        out += "\x1b[0m";
        if (r + 1 < primary.rows) out += "\r\n";
      }
      out += "\x1b[?1049h\x1b[H";
      for (int r = 0; r < alt.rows; r++) {
        appendRenderedLine(out, alt.row(r));
        out += "\x1b[0m";
        if (r + 1 < alt.rows) out += "\r\n";
      }
      int k = std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", curRow + 1, curCol + 1);
      out.append(buf, size_t(k));
    }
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
      if (styled) appendRenderedLine(out, g.row(r));
      else appendLineText(out, g.row(r));
      if (r + 1 < g.rows) out += sep;
    }
  }
};

Emulator::Emulator(int cols, int rows, size_t scrollbackCapacity) : impl_(std::make_unique<Impl>()) {
  if (cols <= 0) cols = kDefaultCols;
  if (rows <= 0) rows = kDefaultRows;
  Impl& m = *impl_;
  m.sbCap = scrollbackCapacity;
  m.primary.init(cols, rows);
  m.alt.init(cols, rows);
  m.vt = vterm_new(rows, cols);
  vterm_set_utf8(m.vt, 1);
  vterm_output_set_callback(m.vt, &Impl::onOutput, &m);
  m.state = vterm_obtain_state(m.vt);
  vterm_state_set_callbacks(m.state, Impl::callbacks(), &m);
  vterm_state_reset(m.state, 1);
}

Emulator::~Emulator() {
  if (impl_ && impl_->vt) vterm_free(impl_->vt);
}

util::Status Emulator::write(std::string_view bytes) {
  std::string replies;
  AnswerFn fn;
  {
    std::lock_guard lk(impl_->mu);
    if (bytes.empty()) return {};
    impl_->write(bytes);
    if (!impl_->answers.empty()) {
      replies.swap(impl_->answers);
      fn = impl_->answerFn;
    }
  }
  if (fn && !replies.empty()) fn(replies);
  return {};
}

void Emulator::resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  std::lock_guard lk(impl_->mu);
  int r, c;
  vterm_get_size(impl_->vt, &r, &c);
  if (r == rows && c == cols) return;
  vterm_set_size(impl_->vt, rows, cols);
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
  VTermPos p;
  vterm_state_get_cursorpos(impl_->state, &p);
  return CursorPos{p.col, p.row};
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
  return sbSnapshot(impl_->sb.begin(), impl_->sb.end());
}

Line Emulator::scrollbackLine(size_t index) const {
  std::lock_guard lk(impl_->mu);
  if (index >= impl_->sb.size()) return Line{};
  return impl_->sb[index];
}

std::string Emulator::renderScrollbackLine(size_t index) const {
  std::lock_guard lk(impl_->mu);
  if (index >= impl_->sb.size()) return {};
  return renderLine(impl_->sb[index]);
}

std::string Emulator::scrollbackText() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  for (size_t i = 0; i < impl_->sb.size(); i++) {
    if (i) out += '\n';
    appendLineText(out, impl_->sb[i]);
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
  return sbSnapshot(m.sb.begin(), m.sb.end());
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
  for (Line& l : m.resizePushed) m.pushSb(std::move(l));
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
    appendRenderedLine(out, l);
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
  for (const auto& l : m.sb) estimate += l.cells.size() + 8;
  estimate += size_t(m.grid().rows) * size_t(m.grid().cols + 8) + 32;
  out.reserve(out.size() + estimate + estimate / 4);
  for (const auto& l : m.sb) {
    appendRenderedLine(out, l);
    out += kEOL;
  }
  m.appendScreen(out, true, kEOL);
  VTermPos p;
  vterm_state_get_cursorpos(m.state, &p);
  char buf[48];
  int k = std::snprintf(buf, sizeof buf, "\x1b[0m\x1b[%d;%dH", p.row + 1, p.col + 1);
  out.append(buf, size_t(k));
  m.appendModes(out, p.row, p.col);
}

Emulator::Modes Emulator::modes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mode;
}

std::shared_ptr<Emulator> newSessionEmu(int cols, int rows) {
  return std::make_shared<Emulator>(cols, rows, Emulator::kScrollbackLines);
}

}  // namespace session

#pragma once
// The reference terminal of the emulator's differential tests (libvterm's
// screen layer) and the cell-by-cell comparison of its screen with ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "term/emulator.hpp"
#include "util/utf8.hpp"

extern "C" {
#include <vterm.h>
}

namespace reftest {

using namespace term;

inline uint32_t packColor(const VTermColor& c, bool background) {
  if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) return color::kDefault;
  if (VTERM_COLOR_IS_INDEXED(&c)) return color::indexed(c.indexed.idx);
  return color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

// One cell in a form both sides can give.
struct CellView {
  std::u32string text;  // base character and marks; empty for a blank
  int width = 1;
  uint16_t attrs = 0;  // style bits without dim (the reference has none)
  uint32_t fg = 0, bg = 0;
  bool operator==(const CellView&) const = default;
};

inline std::string show(const CellView& c) {
  std::string s = "'";
  for (char32_t ch : c.text) s += ch < 0x80 ? std::string(1, char(ch)) : "U+" + std::to_string(uint32_t(ch));
  char buf[96];
  std::snprintf(buf, sizeof buf, "' w%d a%x fg%x bg%x", c.width, c.attrs, c.fg, c.bg);
  return s + buf;
}

inline CellView viewOf(const VTermScreenCell& c) {
  CellView v;
  // (A right half whose left half was erased it keeps as a cell of its
  // own, holding -1: it shows a blank.)
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] && c.chars[i] != uint32_t(-1); i++)
    v.text.push_back(char32_t(c.chars[i]));
  if (v.text == U" ") v.text.clear();
  v.width = c.width;
  uint16_t a = 0;
  if (c.attrs.bold) a |= attr::kBold;
  if (c.attrs.italic) a |= attr::kItalic;
  a |= uint16_t((c.attrs.underline & 3) << attr::kUnderlineShift);
  if (c.attrs.blink) a |= attr::kBlink;
  if (c.attrs.reverse) a |= attr::kInverse;
  if (c.attrs.strike) a |= attr::kStrike;
  v.attrs = a;
  v.fg = packColor(c.fg, false);
  v.bg = packColor(c.bg, true);
  return v;
}

// The reference terminal, keeping the rows it scrolls off the top.
struct Reference {
  VTerm* vt;
  VTermScreen* screen;
  int cols, rows;
  std::vector<std::vector<CellView>> scrolledOff;
  VTermScreenCallbacks callbacks{};
  Reference(int c, int r) : cols(c), rows(r) {
    vt = vterm_new(r, c);
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    callbacks.sb_pushline = [](int n, const VTermScreenCell* cells, void* user) {
      auto* self = static_cast<Reference*>(user);
      auto& out = self->scrolledOff.emplace_back();
      for (int i = 0; i < n; i++) out.push_back(viewOf(cells[i]));
      return 1;
    };
    vterm_screen_set_callbacks(screen, &callbacks, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~Reference() { vterm_free(vt); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  void write(const std::string& s) {
    // Its text path takes stack per input byte: feed it in pieces.
    for (size_t i = 0; i < s.size(); i += 4096)
      vterm_input_write(vt, s.data() + i, std::min<size_t>(4096, s.size() - i));
    vterm_screen_flush_damage(screen);
  }
  void resize(int c, int r) {
    cols = c;
    rows = r;
    vterm_set_size(vt, r, c);
    vterm_screen_flush_damage(screen);
  }
  CursorPos cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &p);
    return CursorPos{p.col, p.row};
  }
};

inline CellView refCell(const Reference& r, int row, int col) {
  VTermScreenCell c;
  vterm_screen_get_cell(r.screen, VTermPos{row, col}, &c);
  return viewOf(c);
}

// The reference's screen as text for a failure message: each row ends in
// "|"; "#" marks a right half whose left half is gone.
inline std::string screenText(const Reference& r) {
  std::string out;
  for (int row = 0; row < r.rows; row++) {
    for (int c = 0; c < r.cols; c++) {
      VTermScreenCell cell;
      vterm_screen_get_cell(r.screen, VTermPos{row, c}, &cell);
      if (cell.chars[0] == uint32_t(-1)) {
        out += "#";
        continue;
      }
      if (!cell.chars[0]) {
        out += " ";
        continue;
      }
      util::appendRune(out, char32_t(cell.chars[0]));
      if (cell.width == 2) c++;
    }
    out += "|\n";
  }
  return out;
}

// Cells of our rows (screen or scrollback) in the common form.
inline std::vector<std::vector<CellView>> viewsOf(const std::vector<Line>& lines) {
  std::vector<std::vector<CellView>> out;
  for (const Line& l : lines) {
    std::vector<CellView> row;
    for (size_t i = 0; i < l.cells.size(); i++) {
      const Cell& c = l.cells[i];
      CellView v;
      if (c.ch == Cell::kWideTail) {
        v.width = 0;
      } else {
        // As the reference gives it: a blank base stays when marks follow.
        v.text.push_back(c.ch == 0 ? U' ' : c.ch);
        if (const auto* m = l.marksAt(int(i))) v.text += *m;
        if (v.text == U" ") v.text.clear();
        v.width = c.width;
      }
      v.attrs = c.attrs & attr::kStyleMask & ~attr::kDim;
      v.fg = c.fg;
      v.bg = c.bg;
      row.push_back(v);
    }
    out.push_back(std::move(row));
  }
  return out;
}
inline std::vector<std::vector<CellView>> ourCells(const Emulator& e) { return viewsOf(e.screenLines()); }

// Where one row differs from the reference's (empty when it does not); a
// stored row may end early, its missing cells being blanks.
inline std::vector<std::string> rowDifferences(const std::vector<CellView>& ours, const std::vector<CellView>& ref,
                                               const std::string& what) {
  std::vector<std::string> out;
  for (size_t c = 0; c < ref.size(); c++) {
    const CellView o = c < ours.size() ? ours[c] : CellView{};
    if (o.width == 0) continue;  // right half of a wide character
    const CellView& x = ref[c];
    bool blank = o.text.empty() && x.text.empty();
    // Blank cells carry only their background; style bits of an erased
    // cell are not shown.
    bool same = blank ? o.bg == x.bg : (o == x);
    if (!same) out.push_back(what + " col " + std::to_string(c) + ": ours " + show(o) + " reference " + show(x));
  }
  return out;
}

inline std::vector<CellView> refRow(const Reference& ref, int r) {
  std::vector<CellView> theirs;
  for (int c = 0; c < ref.cols; c++) theirs.push_back(refCell(ref, r, c));
  return theirs;
}

// Every difference of screen (and, when asked, the cursor) from the
// reference's.
inline std::vector<std::string> screenDifferences(const Emulator& ours, const Reference& ref, bool cursor) {
  std::vector<std::string> out;
  auto cells = ourCells(ours);
  if (int(cells.size()) != ref.rows) return {"rows: ours " + std::to_string(cells.size())};
  for (int r = 0; r < ref.rows; r++) {
    auto d = rowDifferences(cells[size_t(r)], refRow(ref, r), "row " + std::to_string(r));
    out.insert(out.end(), d.begin(), d.end());
  }
  if (cursor) {
    CursorPos o = ours.cursor(), x = ref.cursor();
    if (o.row != x.row || o.col != x.col)
      out.push_back("cursor: ours " + std::to_string(o.row) + "," + std::to_string(o.col) + " reference " +
                    std::to_string(x.row) + "," + std::to_string(x.col));
  }
  return out;
}

// Fails the test with the first few differences of screen, scrollback (the
// rows that scrolled off the top) and cursor.
inline void compare(const Emulator& ours, const Reference& ref, const std::string& what, bool scrollback) {
  auto diffs = screenDifferences(ours, ref, scrollback);
  if (scrollback) {
    auto stored = viewsOf(ours.scrollbackLines());
    if (stored.size() != ref.scrolledOff.size())
      diffs.push_back("scrollback lines: ours " + std::to_string(stored.size()) + " reference " +
                      std::to_string(ref.scrolledOff.size()));
    for (size_t i = 0; i < std::min(stored.size(), ref.scrolledOff.size()); i++) {
      auto d = rowDifferences(stored[i], ref.scrolledOff[i], "scrollback line " + std::to_string(i));
      diffs.insert(diffs.end(), d.begin(), d.end());
    }
  }
  for (size_t i = 0; i < std::min<size_t>(diffs.size(), 5); i++) ADD_FAILURE() << what << " " << diffs[i];
}

}  // namespace reftest

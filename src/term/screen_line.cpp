/*
 * Turns rows of cells into terminal output or plain text, and trims lines. Exchange lines and live
 * screen rows share two templates, which read cells through small overloads. The rendering pass
 * stops at the last visible cell and emits a style sequence just where the style changes; the text
 * pass walks the whole row and trims blanks from the output. Both append to the caller's string.
 */
#include "term/screen_line.hpp"

#include <algorithm>

#include <type_traits>

#include "term/screen_cell.hpp"
#include "util/utf8.hpp"

namespace term {

bool Line::hasText() const {
  for (const Cell& c : cells)
    if (c.hasText()) return true;
  return false;
}

void Line::compact() {
  // A blank carrying marks stops the trim, as does one with a background colour, inverse,
  // underline or strike. The new length must be known before the side list is filtered, so that no
  // entry points past the last cell.
  size_t n = cells.size();
  while (n > 0 && cells[n - 1].isBlank() && !(cells[n - 1].attrs & attr::kCombining)) n--;
  cells.resize(n);
  cells.shrink_to_fit();
  std::erase_if(combining, [&](const CombiningMarks& m) { return m.col >= n; });
}

// Null when the cell has no marks. The pointer goes into the side list and lasts until that list
// changes.
const std::u32string* Line::marksAt(int col) const {
  for (const auto& m : combining)
    if (m.col == col) return &m.marks;
  return nullptr;
}

namespace {

// Index one past the last cell that shows something.
size_t visibleEnd(const Line& line) {
  // The same test as in compact(), so a line renders to the same bytes before and after
  // compacting.
  size_t n = line.cells.size();
  while (n > 0 && line.cells[n - 1].isBlank() && !(line.cells[n - 1].attrs & attr::kCombining)) n--;
  return n;
}

void appendInt(std::string& out, unsigned v) {
  char buf[12];
  int i = 0;
  // Digits come out lowest first and are then pushed in reverse: 205 is buffered as 5, 0, 2. The
  // do loop makes zero print one digit.
  do {
    buf[i++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (i) out.push_back(buf[--i]);
}

// The default colour adds nothing, which relies on the leading 0 in appendCellStyle(). Index 9
// gives 90 + 9 - 8 = 91 as foreground and 101 as background.
void appendColor(std::string& out, uint32_t c, bool background) {
  uint32_t tag = c & 0xFF000000u;
  if (tag == color::kIndexedTag) {
    unsigned idx = c & 0xFF;
    if (idx < 8) {
      out.push_back(';');
      appendInt(out, (background ? 40 : 30) + idx);
    } else if (idx < 16) {
      out.push_back(';');
      appendInt(out, (background ? 100 : 90) + idx - 8);
    } else {
      out += background ? ";48;5;" : ";38;5;";
      appendInt(out, idx);
    }
  } else if (tag == color::kRgbTag) {
    out += background ? ";48;2;" : ";38;2;";
    appendInt(out, (c >> 16) & 0xFF);
    out.push_back(';');
    appendInt(out, (c >> 8) & 0xFF);
    out.push_back(';');
    appendInt(out, c & 0xFF);
  }
}

}  // namespace

void appendCellStyle(std::string& out, const Cell& c) {
  out += "\x1b[0";
  uint16_t a = c.attrs;
  if (a & attr::kBold) out += ";1";
  if (a & attr::kDim) out += ";2";
  if (a & attr::kItalic) out += ";3";
  // The colon ties the underline form to the 4; with a semicolon, the 2 would read as dim.
  switch ((a & attr::kUnderlineMask) >> attr::kUnderlineShift) {
    case 1: out += ";4"; break;
    case 2: out += ";4:2"; break;
    case 3: out += ";4:3"; break;
    default: break;
  }
  if (a & attr::kBlink) out += ";5";
  if (a & attr::kInverse) out += ";7";
  if (a & attr::kStrike) out += ";9";
  appendColor(out, c.fg, false);
  appendColor(out, c.bg, true);
  out.push_back('m');
}

namespace {

inline void appendChar(std::string& out, char32_t ch) {
  if (ch < 0x80) out.push_back(char(ch));
  else util::appendRune(out, ch);
}

// The two row forms (exchange and live screen) read alike.
inline char32_t chOf(const Cell& c) { return c.ch; }
// Maps the packed tail to the exchange form's value, so the templates test for one tail value.
inline char32_t chOf(const ScreenCell& c) { return c.isTail() ? Cell::kWideTail : char32_t(c.cp()); }
inline int widthOf(const Cell& c) { return c.width; }
inline int widthOf(const ScreenCell& c) { return c.width(); }
inline bool hasMarks(const Cell& c) { return (c.attrs & attr::kCombining) != 0; }
inline bool hasMarks(const ScreenCell& c) { return c.combining(); }
inline void appendStyle(std::string& out, const Cell& c) { appendCellStyle(out, c); }
inline void appendStyle(std::string& out, const ScreenCell& c) { appendCellStyle(out, c.toCell()); }
inline size_t visibleEndOf(const Line& l) { return visibleEnd(l); }
inline size_t visibleEndOf(const ScreenRow& r) { return r.visibleEnd(); }

template <class Row>
void appendRendered(std::string& out, const Row& line) {
  using C = std::remove_cvref_t<decltype(line.cells[0])>;
  size_t end = visibleEndOf(line);
  static const C kDefaultStyle{};
  const C* style = &kDefaultStyle;
  const C* cells = line.cells.data();
  for (size_t i = 0; i < end; i++) {
    const C& c = cells[i];
    char32_t ch = chOf(c);
    // Skipped before the style check, so a tail never emits a style of its own. A tail without a
    // wide head falls through and becomes a space.
    if (ch == Cell::kWideTail && i > 0 && widthOf(cells[i - 1]) == 2) continue;
    if (!c.sameStyle(*style)) {
      appendStyle(out, c);
      style = &c;
    }
    if (ch == 0 || ch == Cell::kWideTail) ch = U' ';
    appendChar(out, ch);
    // The flag is tested first because marksAt() searches the list from its start.
    if (hasMarks(c) && !line.combining.empty())
      if (const auto* m = line.marksAt(int(i)))
        for (char32_t x : *m) appendChar(out, x);
  }
}

template <class Row>
void appendText(std::string& out, const Row& line) {
  using C = std::remove_cvref_t<decltype(line.cells[0])>;
  // Trimming stops here, so blanks the caller already had survive: "a " plus a row "b  " gives "a
  // b".
  size_t start = out.size();
  const C* cells = line.cells.data();
  size_t n = line.cells.size();
  for (size_t i = 0; i < n; i++) {
    const C& c = cells[i];
    char32_t ch = chOf(c);
    if (ch == Cell::kWideTail && i > 0 && widthOf(cells[i - 1]) == 2) continue;
    if (ch == 0 || ch == Cell::kWideTail) ch = U' ';
    appendChar(out, ch);
    if (hasMarks(c) && !line.combining.empty())
      if (const auto* m = line.marksAt(int(i)))
        for (char32_t x : *m) appendChar(out, x);
  }
  size_t e = out.size();
  while (e > start && (out[e - 1] == ' ' || out[e - 1] == '\t')) e--;
  out.resize(e);
}

}  // namespace

void appendRenderedLine(std::string& out, const Line& line) { appendRendered(out, line); }

std::string renderLine(const Line& line) {
  std::string out;
  appendRenderedLine(out, line);
  return out;
}

void appendLineText(std::string& out, const Line& line) { appendText(out, line); }

void appendRenderedRow(std::string& out, const ScreenRow& row) { appendRendered(out, row); }

void appendRowText(std::string& out, const ScreenRow& row) { appendText(out, row); }

std::string lineText(const Line& line) {
  std::string out;
  appendLineText(out, line);
  return out;
}

}  // namespace term

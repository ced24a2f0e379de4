#include "session/stored_line.hpp"

#include <cstring>

#include "session/char_width.hpp"
#include "util/utf8.hpp"

namespace session {

namespace {

void appendChar(std::string& out, char32_t ch) {
  if (ch < 0x80) out.push_back(char(ch));
  else util::appendRune(out, ch);
}

}  // namespace

StoredLine::StoredLine(const Line& row, size_t n) {
  n = std::min(n, row.cells.size());
  if (n == 0) return;
  // Scratch buffers kept per thread: a scrolling screen stores a line per
  // line of output, and only the finished buffer should be allocated.
  thread_local std::vector<Run> runsBuf;
  thread_local std::string textBuf;
  std::vector<Run>& runs = runsBuf;
  std::string& text = textBuf;
  runs.clear();
  text.resize(n * 4 + 16);
  char* w = text.data();
  auto room = [&](size_t need) {  // combining marks may outgrow the estimate
    size_t at = size_t(w - text.data());
    if (at + need > text.size()) {
      text.resize((at + need) * 2);
      w = text.data() + at;
    }
  };
  auto put = [&](char32_t ch) {  // UTF-8, straight into the buffer
    if (ch < 0x80) {
      *w++ = char(ch);
    } else if (ch < 0x800) {
      *w++ = char(0xc0 | (ch >> 6));
      *w++ = char(0x80 | (ch & 0x3f));
    } else if (ch < 0x10000) {
      *w++ = char(0xe0 | (ch >> 12));
      *w++ = char(0x80 | ((ch >> 6) & 0x3f));
      *w++ = char(0x80 | (ch & 0x3f));
    } else {
      *w++ = char(0xf0 | (ch >> 18));
      *w++ = char(0x80 | ((ch >> 12) & 0x3f));
      *w++ = char(0x80 | ((ch >> 6) & 0x3f));
      *w++ = char(0x80 | (ch & 0x3f));
    }
  };
  const Cell* cells = row.cells.data();
  Run cur{0, 0xFFFF, 0, 0};
  bool pairOpen = false;  // the cell before was the head of a stored wide pair
  for (size_t i = 0; i < n; i++) {
    const Cell& c = cells[i];
    uint16_t a = c.attrs & attr::kStyleMask;
    if (a != cur.attrs || c.fg != cur.fg || c.bg != cur.bg || cur.cells == 0xFFFF) {
      if (cur.cells) runs.push_back(cur);
      cur = Run{0, a, c.fg, c.bg};
    }
    cur.cells++;
    if (c.ch < 0x80 && c.width == 1 && !(c.attrs & attr::kCombining)) [[likely]] {
      *w++ = c.ch == 0 ? ' ' : char(c.ch);
      pairOpen = false;
      continue;
    }
    if (c.ch == Cell::kWideTail) {
      if (!pairOpen) *w++ = ' ';  // a tail without its head shows a blank
      pairOpen = false;
      continue;
    }
    char32_t ch = c.ch == 0 ? U' ' : c.ch;
    // The text alone says how wide a character is: a cell whose width does
    // not agree with the width table (a wide head cut from its tail) is
    // stored as a blank, so the cells come back the same.
    // (A wide pair comes from the emulator, which took its width from the
    // same table; only narrow cells need the look-up.)
    bool wide = c.width == 2 && i + 1 < n && cells[i + 1].ch == Cell::kWideTail && ch >= 0x300;
    if (!wide && ch >= 0x300 && charWidth(ch) != 1) ch = U' ';
    pairOpen = wide;
    put(ch);
    if (c.attrs & attr::kCombining)
      if (const auto* m = row.marksAt(int(i))) {
        room(m->size() * 4 + 8);
        for (char32_t x : *m) put(x);
      }
  }
  if (cur.cells) runs.push_back(cur);
  size_t textLen = size_t(w - text.data());
  uint16_t nr = uint16_t(runs.size());
  size_t runBytes = runs.size() * sizeof(Run);
  data_.reserve(2 + runBytes + textLen);
  data_.append(reinterpret_cast<const char*>(&nr), 2);
  data_.append(reinterpret_cast<const char*>(runs.data()), runBytes);
  data_.append(text.data(), textLen);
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
  return std::string_view(data_).substr(off);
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
        if (l.combining.empty() || l.combining.back().col != col) l.combining.push_back(CombiningMarks{uint16_t(col), {}});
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

}  // namespace session

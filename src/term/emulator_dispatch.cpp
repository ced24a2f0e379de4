// Controls, escape sequences and CSI sequences: what each one does to the
// terminal, handing the larger parts to the files of their concern.
#include "term/emulator_state.hpp"

#include <algorithm>
#include <cstdio>

namespace term {

// Carries out one control byte. csiPlain calls it too, for CHT, so both forms of tab keep the same
// rules. Bytes without a case change nothing.
void Emulator::Impl::execute(uint8_t c) {
  switch (c) {
    case 0x08:  // BS
      // With a wrap pending the cursor still stands on the last column, so one step back from
      // column 79 of 80 gives 78. Column 0 is the limit: the row above is not entered.
      if (cx > 0) cx--;
      wrapNext = false;
      break;
    case 0x09: {  // HT
      // At the last column it stays, a pending wrap with it: the next
      // character still goes to the next row.
      int limit = cols() - 1;
      // The search starts one past the cursor, so a cursor on a stop moves on. With default stops
      // in 80 columns, 8 goes to 16, while 75 finds none and ends at 79.
      int x = cx + 1;
      while (x < limit && !tabs[size_t(x)]) x++;
      x = std::min(x, limit);
      if (x != cx) wrapNext = false;
      cx = x;
      break;
    }
    case 0x0a:
    case 0x0b:
    case 0x0c:
      linefeed();
      // The column changes after linefeed(), which looks at the old one: with left/right margins
      // on, a cursor outside them must not scroll the region.
      if (newlineMode) cx = scrollLeft();
      wrapNext = false;
      break;
    case 0x0d:
      // A cursor left of the margin goes to column 0: with lm at 4, column 10 returns to 4 but
      // column 2 to 0.
      cx = lrmm && cx >= lm ? lm : 0;
      wrapNext = false;
      break;
    case 0x0e: gl = 1; break;
    case 0x0f: gl = 0; break;
    default: break;
  }
}

void Emulator::Impl::escDispatch(const VtSeq& q, uint8_t f) {
  if (q.ninter == 0) {
    switch (f) {
      case '7': saveCursor(); break;
      case '8': restoreCursor(); break;
      case 'D':
        linefeed();
        wrapNext = false;
        break;
      case 'E':
        linefeed();
        cx = scrollLeft();
        wrapNext = false;
        break;
      case 'H':
        if (cx < cols()) tabs[size_t(cx)] = 1;
        break;
      case 'M':
        reverseIndex();
        wrapNext = false;
        break;
      case 'c': hardReset(); break;
      case '=': mode.keypadApp = true; break;
      case '>': mode.keypadApp = false; break;
      default: break;
    }
    return;
  }
  uint8_t i0 = q.inter[0];
  if (q.ninter == 1 && (i0 == '(' || i0 == ')' || i0 == '*' || i0 == '+')) {
    // The four bytes are consecutive in ASCII, so '(' to '+' give slots 0 to 3. A final byte other
    // than '0' puts the slot back to 0.
    charset[i0 - '('] = f == '0' ? 1 : 0;
  } else if (q.ninter == 1 && i0 == '#' && f == '8') {
    // DECALN: the screen filled with "E".
    Grid& g = grid();
    for (int r = 0; r < g.rows; r++) {
      ScreenRow& l = g.row(r);
      l.combining.clear();
      l.text.invalidate();
      // The cells are stored directly here, so the written end is raised by hand: printing treats
      // cells beyond it as never written.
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

void Emulator::Impl::csiDispatch(const VtSeq& q, uint8_t f) {
  if (q.priv == 0 && q.ninter == 0) {
    csiPlain(q, f);
  } else if (q.priv == '?' && q.ninter == 0) {
    if (f == 'h' || f == 'l') {
      // Each parameter is a mode of its own, so ?1;25h sets two. An empty list still runs once,
      // with 0, which decMode ignores.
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

void Emulator::Impl::reply(const char* fmt, int a, int b) {
  char buf[48];
  // snprintf gives the full length even when it cuts, so the append relies on the text fitting.
  // With two ints of 11 characters the longer format takes 27 bytes.
  int k = std::snprintf(buf, sizeof buf, fmt, a, b);
  answers.append(buf, size_t(k));
}

void Emulator::Impl::csiPlain(const VtSeq& q, uint8_t f) {
  Grid& g = grid();
  switch (f) {
    case '@': {  // ICH
      if (cx < scrollLeft() || cx >= scrollRight()) break;
      shiftCells(g.row(cy), cx, scrollRight(), q.count(0));
      wrapNext = false;
      break;
    }
    case 'A': moveRows(-q.count(0), cx); break;
    case 'B': moveRows(q.count(0), cx); break;
    case 'e': moveTo(cy + q.count(0), cx, false); break;
    case 'C':
    case 'a': moveTo(cy, cx + q.count(0), false); break;
    case 'D': moveTo(cy, cx - q.count(0), false); break;
    case 'E': moveRows(q.count(0), scrollLeft()); break;
    case 'F': moveRows(-q.count(0), scrollLeft()); break;
    case 'G':
    // The column is offset by hand in origin mode because cy is already a screen row and must not
    // be shifted again.
    case '`': moveTo(cy, q.count(0) - 1 + (originMode ? scrollLeft() : 0), false); break;
    case 'H':
    case 'f': moveTo(q.count(0) - 1, q.count(1) - 1, true); break;
    case 'I':  // CHT
      for (int i = q.count(0); i > 0; i--) execute(0x09);
      break;
    case 'J': eraseDisplayOrLine('J', q.param(0, 0), false); break;
    case 'K': eraseDisplayOrLine('K', q.param(0, 0), false); break;
    case 'L':  // IL
    case 'M':  // DL
      // Only inside the scroll region (rows and, with margins on, columns);
      // elsewhere nothing happens, the cursor stays.
      if (cy < top || cy >= bot || cx < scrollLeft() || cx >= scrollRight()) break;
      // The region starts at the cursor's row, so rows above stay. With cy 5 and bot 20, inserting
      // 2 moves rows 5 to 17 down to 7 to 19 and blanks 5 and 6.
      scroll(cy, bot, scrollLeft(), scrollRight(), f == 'L' ? -q.count(0) : q.count(0));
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
      // Each round steps left before it looks for a stop, and column 0 ends the search. With
      // default stops, a count of 3 from column 20 visits 16, 8 and 0.
      for (int i = q.count(0); i > 0 && cx > 0; i--) {
        int x = cx - 1;
        while (x > 0 && !tabs[size_t(x)]) x--;
        cx = x;
      }
      wrapNext = false;
      break;
    }
    case 'b': {  // REP: the last character again
      // Scrolling, resizing and switching screens set lastRow to -1, since the remembered cell may
      // then hold something else.
      if (lastRow < 0) break;
      const ScreenCell& last = g.row(lastRow).cells[size_t(lastCol)];
      if (last.cp() == 0 || last.isTail()) break;
      // Character and width are copied before the loop: putGlyph may overwrite the cell or scroll
      // its row away while `last` still refers to it.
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
    case 'r': setTopBottomMargins(q); break;  // DECSTBM
    case 's':
      // With left/right margins on, even a bare "s" sets margins; otherwise it saves the cursor,
      // and only without parameters.
      if (lrmm) setLeftRightMargins(q);  // DECSLRM
      else if (q.nparams == 0) saveCursor();
      break;
    case 'u':
      if (q.nparams == 0) restoreCursor();
      break;
    default: break;
  }
}

}  // namespace term

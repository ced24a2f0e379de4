// The scrollback and resizing: rows scrolled off the main screen are kept
// as stored lines, and a resize trades rows between screen and scrollback.
// While a saved scrollback waits to be put back, the moves are noted.
#include "term/emulator_state.hpp"

#include <algorithm>

namespace term {

void Emulator::Impl::notePushed(bool byResize) {
  if (!holding) return;
  sinceHold.push_back(byResize);
  if (sinceHold.size() > sb.size()) sinceHold.erase(sinceHold.begin());
  if (byResize) resizePushed.push_back(sb.back());
}

void Emulator::Impl::notePulled() {
  if (!holding) return;
  if (sinceHold.empty()) {
    savedTakenBack++;
    return;
  }
  if (sinceHold.back() && !resizePushed.empty()) resizePushed.pop_back();
  sinceHold.pop_back();
}

void Emulator::Impl::clearSb() {
  sb.clear();
  sinceHold.clear();
}

void Emulator::Impl::pushSb(StoredLine&& l) {
  if (sbCap == 0) return;
  if (sb.size() >= sbCap) sb.pop_front();
  sb.push_back(std::move(l));
  notePushed(false);
}

// Pushes the visible part of a screen row: a copy of its record when it
// was written in order, else read from its cells.
void Emulator::Impl::pushRowToSb(const ScreenRow& row, bool byResize) {
  if (sbCap == 0) return;
  if (sb.size() >= sbCap) sb.pop_front();
  if (row.textCoversRow()) sb.emplace_back(row.text, &sbStore);
  else sb.emplace_back(row, row.visibleEnd(), &sbStore);
  notePushed(byResize);
}

void Emulator::Impl::resize(int newCols, int newRows) {
  int dPrimary = resizeGrid(primary, newCols, newRows, !altActive ? cy : -1, true);
  int dAlt = resizeGrid(alt, newCols, newRows, altActive ? cy : -1, false);
  cy += altActive ? dAlt : dPrimary;
  cy = std::clamp(cy, 0, newRows - 1);
  cx = std::clamp(cx, 0, newCols - 1);
  for (int screen = 0; screen < 2; screen++) {
    Saved& s = savedOf[screen];
    s.cy = std::clamp(s.cy + (screen ? dAlt : dPrimary), 0, newRows - 1);
    s.cx = std::clamp(s.cx, 0, newCols - 1);
  }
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
int Emulator::Impl::resizeGrid(Grid& g, int cols, int rows, int cursorRow, bool isPrimary) {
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

}  // namespace term

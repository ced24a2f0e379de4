#pragma once
// The session's terminal emulator: screen, alternate screen, cursor and a
// 5000-line scrollback, fed with console output. The VT parser and the
// state behind it are details of the emulator's own files
// (emulator_state.hpp); nothing outside sees them, so the engine can change.
//
// Every operation takes the emulator's own lock, so readers (the preview, the
// screen watchers) may use it without the session lock.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "term/screen_line.hpp"
#include "util/result.hpp"

namespace term {

// A deep copy of scrollback lines, oldest first.
using sbSnapshot = std::vector<Line>;

struct CursorPos {
  int col = 0;  // counted from 0
  int row = 0;  // counted from 0
};

class Emulator {
 public:
  static constexpr int kDefaultCols = 120;
  static constexpr int kDefaultRows = 30;
  static constexpr size_t kScrollbackLines = 5000;

  // Sizes of zero or less become the defaults.
  Emulator(int cols, int rows, size_t scrollbackCapacity = kScrollbackLines);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Parses a chunk of VT/ANSI output. Replies to terminal queries (cursor
  // position report, device attributes) go to the answer callback after the
  // emulator's lock is released, on the calling thread.
  util::Status write(std::string_view bytes);

  // Changes the grid. Rows scrolled off by a shrink go to the scrollback;
  // rows added by a growth come back from it (main screen only). Columns are
  // cut or padded, never reflowed.
  void resize(int cols, int rows);
  int cols() const;
  int rows() const;

  bool altScreen() const;
  CursorPos cursor() const;

  // The current screen (alternate screen when active): one line per row,
  // rows separated by LF, nothing after the last row.
  std::string renderScreen() const;       // styled, as renderLine
  std::string screenText() const;         // plain, trailing blanks removed per row
  std::vector<Line> screenLines() const;  // deep copy of the current screen's rows, top first

  size_t scrollbackLen() const;
  size_t scrollbackCapacity() const;
  sbSnapshot scrollbackLines() const;       // deep copy, oldest first
  Line scrollbackLine(size_t index) const;  // 0 is the oldest; empty when out of range
  std::string renderScrollbackLine(size_t index) const;
  std::string scrollbackText() const;  // plain, one line per scrollback line, LF separated
  void clearScrollback();
  // Once the output has stopped for a while: the pages the scrollback's
  // lines no longer use go back to the kernel.
  void releaseIdleMemory();
  void pushScrollback(Line line);  // onto the newest end; the oldest drops past capacity
  // Clears the scrollback and pushes `lines` in order, under one lock hold.
  void replaceScrollback(const sbSnapshot& lines);
  // Around a held-back repaint: a deep copy of the scrollback, from which on
  // the emulator notes what resizes move between screen and scrollback. The
  // restore puts the copy back with those moves applied (rows a shrink pushed
  // off the top are kept, rows a growth took back onto the screen are not
  // repeated), so every printed line stays exactly once, while lines that
  // output added meanwhile are dropped. The restore ends the notes.
  sbSnapshot holdScrollback();
  void restoreHeldScrollback(const sbSnapshot& saved);
  // Every scrollback line, oldest first, styled and followed by ESC "[0m" CR LF.
  void appendRenderedScrollback(std::string& out) const;

  // Where terminal-query replies go (normally: written back into the console).
  using AnswerFn = std::function<void(std::string_view)>;
  void setAnswerCallback(AnswerFn fn);

  // Appends, under one lock hold, every scrollback line (styled, each followed
  // by ESC "[0m" CR LF), the screen rows joined by ESC "[0m" CR LF, then
  // ESC "[0m" and the cursor position as ESC "[row;colH" (1-based). This is
  // the part of the repaint snapshot that comes from the emulator. After
  // these fixed bytes come the sequences that put a fresh terminal into the
  // state in force (saved cursors, tab stops, margins, origin mode, a
  // pending wrap, pen, character sets, autowrap, insert and newline modes,
  // the alternate screen and the modes() below); nothing when all of it is
  // at its default.
  void appendRepaint(std::string& out) const;

  // Terminal modes a client needs to behave like the session's terminal:
  // keys it sends (cursor keys, keypad, bracketed paste, focus and mouse
  // reports) and what it shows (cursor, alternate screen).
  struct Modes {
    bool cursorKeysApp = false;   // DECCKM
    bool keypadApp = false;       // DECKPAM (ESC =) / DECKPNM (ESC >)
    bool bracketedPaste = false;  // 2004
    bool focusReporting = false;  // 1004
    bool cursorVisible = true;    // DECTCEM
    int mouseTracking = 0;        // 0 off, or the mode in force: 9, 1000, 1002, 1003
    int mouseEncoding = 0;        // 0 default, or 1005 (UTF-8), 1006 (SGR), 1015 (urxvt)
    bool operator==(const Modes&) const = default;
  };
  Modes modes() const;

  // The start of a sequence (or character) the output fed so far ended
  // inside: a stream that repaints this screen and then continues with the
  // next output must carry these bytes between the two.
  std::string unfinishedSequence() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new session emulator: cols x rows (120 x 30 for values of zero or less)
// with 5000 lines of scrollback. Shared so a reader can keep using it after
// the session replaces it.
std::shared_ptr<Emulator> newSessionEmu(int cols, int rows);

}  // namespace term

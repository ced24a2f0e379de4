#pragma once
// A scrollback line as it is kept: its text (UTF-8) and the runs of cells
// that share one style, in a single buffer. A row of cells becomes a
// few bytes per character; the scrollback of a session holds 5000 of them.
#include <string>

#include "term/screen_line.hpp"

namespace term {
struct ScreenRow;
}

namespace term {

class StoredLine {
 public:
  StoredLine() = default;
  // The first `n` cells of a row (callers pass the row without its trailing
  // blanks).
  StoredLine(const Line& row, size_t n);
  StoredLine(const ScreenRow& row, size_t n);  // the same, from the live screen

  Line toLine() const;                         // the cells back, as they were
  void appendRendered(std::string& out) const; // same bytes as appendRenderedLine
  void appendText(std::string& out) const;     // same text as appendLineText
  size_t byteSize() const { return data_.size(); }

 private:
  // One style run: `cells` cells (a wide character counts two) in one style.
  struct Run {
    uint16_t cells;
    uint16_t attrs;
    uint32_t fg;
    uint32_t bg;
  };
  void assemble(const Run* runs, size_t nruns, const char* text, size_t textLen);
  uint16_t runCount() const;
  Run run(uint16_t i) const;
  std::string_view text() const;

  // uint16 run count, the runs, then the text; empty for an empty line.
  std::string data_;
};

}  // namespace term

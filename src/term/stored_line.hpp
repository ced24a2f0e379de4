#pragma once
// A scrollback line as it is kept: its text (UTF-8) and the runs of cells
// that share one style, in a single buffer. A row of cells becomes a
// few bytes per character; the scrollback of a session holds 5000 of them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "term/fifo_store.hpp"
#include "term/row_text.hpp"
#include "term/screen_line.hpp"

namespace term {

struct ScreenRow;

class StoredLine {
 public:
  StoredLine() = default;
  // The first `n` cells of a row of the live screen (callers pass the row
  // without its trailing blanks), read cell by cell.
  // In `store` when one is given (a scrollback's), else an allocation of
  // its own.
  StoredLine(const ScreenRow& row, size_t n, FifoStore* store = nullptr);
  // The same from the exchange form (a line handed back to the emulator).
  StoredLine(const Line& row, size_t n, FifoStore* store = nullptr);
  // A row's record of what was written to it, up to its last visible cell:
  // the same bytes as the cell walk gives for that row, copied.
  explicit StoredLine(const RowText& written, FifoStore* store = nullptr);

  Line toLine() const;                          // the cells back, as they were
  void appendRendered(std::string& out) const;  // same bytes as appendRenderedLine
  void appendText(std::string& out) const;      // same text as appendLineText
  size_t byteSize() const { return data_.size(); }
  const StoreBytes& bytes() const { return data_; }

 private:
  using Run = StyleRun;
  // The buffer from `nruns` runs (the last one holding `lastCells` cells)
  // and the text.
  void assemble(const Run* runs, size_t nruns, uint16_t lastCells, const char* text, size_t textLen, FifoStore* store);
  uint16_t runCount() const;
  Run run(uint16_t i) const;
  std::string_view text() const;

  // One exact-sized piece behind one pointer, its length in front: the
  // scrollback holds thousands of lines, and a string's own header (and the
  // end mark after its bytes) would cost a third as much again.
  using Bytes = StoreBytes;
  // uint16 run count, the runs, then the text; empty for an empty line.
  Bytes data_;
};

}  // namespace term

/*
 * Cuts plain screen text down to its last rows, and gets such text from raw output by playing it
 * through a temporary emulator.
 */
#include "term/preview_text.hpp"

#include <vector>

#include "term/emulator.hpp"
#include "util/strings.hpp"

namespace term {

std::string previewFromScreen(std::string_view screenText, int lines) {
  if (lines <= 0) return {};
  std::vector<std::string_view> rows;
  size_t start = 0;
  // Runs one step past the end so that a last row without an LF is kept too.
  for (size_t i = 0; i <= screenText.size(); i++)
    if (i == screenText.size() || screenText[i] == '\n') {
      rows.push_back(screenText.substr(start, i - start));
      start = i + 1;
    }
  while (!rows.empty() && util::trimSpace(rows.back()).empty()) rows.pop_back();
  // With 30 rows left and lines = 5, first is 25.
  size_t first = rows.size() > size_t(lines) ? rows.size() - size_t(lines) : 0;
  std::string out;
  for (size_t i = first; i < rows.size(); i++) {
    std::string_view r = rows[i];
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r')) r.remove_suffix(1);
    // Tested by index, not by whether out is empty, so a blank first row keeps its LF.
    if (i > first) out.push_back('\n');
    out.append(r);
  }
  return out;
}

std::string screenTextOfOutput(std::string_view output, int cols, int rows) {
  Emulator emu(cols, rows, 0);
  // In pieces: the parser's stack use grows with the size of one write.
  constexpr size_t kPiece = 64 * 1024;
  for (size_t off = 0; off < output.size(); off += kPiece) (void)emu.write(output.substr(off, kPiece));
  return emu.screenText();
}

}  // namespace term

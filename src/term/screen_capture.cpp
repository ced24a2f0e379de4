/*
 * Turns the alternate screen's rendered rows into lines of text, and hands scrollback save and
 * restore to the emulator; a null emulator gives an empty result or does nothing.
 */
#include "term/screen_capture.hpp"

#include <vector>

#include "term/carry_text.hpp"
#include "util/strings.hpp"

namespace term {

std::string altScreenCapture(const Emulator* emu) {
  if (!emu || !emu->altScreen()) return {};
  // With the CR gone, the trim below reaches the blanks at a row's end.
  std::string styled = util::replaceAll(emu->renderScreen(), "\r\n", "\n");
  std::vector<std::string_view> lines;
  std::string_view s = styled;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++)
    if (i == s.size() || s[i] == '\n') {
      lines.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  while (!lines.empty() && util::trimSpace(lines.back()).empty()) lines.pop_back();
  int nonBlank = 0;
  for (auto l : lines)
    if (!util::trimSpace(l).empty()) nonBlank++;
  // Counted over all the lines, before the cut to the last 200.
  if (nonBlank <= 1) return {};
  size_t first = lines.size() > kAltCaptureMaxLines ? lines.size() - kAltCaptureMaxLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); i++) {
    std::string_view l = lines[i];
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    out.append(l);
    // The reset keeps a line's style from running into the next one.
    out.append(kResetEOL);
  }
  return out;
}

sbSnapshot saveScrollback(Emulator* emu) {
  if (!emu) return {};
  return emu->holdScrollback();
}

void restoreScrollback(Emulator* emu, const sbSnapshot& saved) {
  if (!emu) return;
  emu->restoreHeldScrollback(saved);
}

}  // namespace term

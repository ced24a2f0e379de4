#include "term/carry_text.hpp"

#include <algorithm>
#include <cstring>

#include "term/emulator.hpp"

namespace term {

std::string renderCarryGeneration(Emulator* outgoing) {
  if (!outgoing) return {};
  // Erasing the display moves the screen's non-blank rows into the scrollback.
  if (!outgoing->write("\x1b[2J")) return {};
  if (outgoing->scrollbackLen() == 0) return {};
  std::string out;
  outgoing->appendRenderedScrollback(out);
  return out;
}

std::string appendCarryGeneration(std::string_view carry, Emulator* outgoing) {
  std::string gen = renderCarryGeneration(outgoing);
  if (carry.empty() && gen.empty()) return {};
  std::string text;
  text.reserve(carry.size() + gen.size() + kCarryDivider.size() + kResetEOL.size());
  text.append(carry);
  text.append(gen);
  text.append(kCarryDivider);
  text.append(kResetEOL);
  return trimCarryFront(std::move(text));
}

std::string trimCarryFront(std::string text) {
  bool cut = false;
  size_t from = 0;  // kept text starts here
  if (text.size() > kCarryMaxBytes) {
    cut = true;
    from = text.size() - kCarryMaxBytes;
    // Start at a line start, unless the window has no line end or its only
    // candidate is the window's last byte.
    size_t nl = text.find('\n', from);
    if (nl != std::string::npos && nl != text.size() - 1) from = nl + 1;
  }
  size_t ends = size_t(std::count(text.begin() + ptrdiff_t(from), text.end(), '\n'));
  while (ends > kCarryMaxLineEnds) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos || nl == text.size() - 1) break;
    from = nl + 1;
    ends--;
    cut = true;
  }
  if (!cut) return text;
  std::string out;
  out.reserve(kCarryDroppedMarker.size() + kResetEOL.size() + text.size() - from);
  out.append(kCarryDroppedMarker);
  out.append(kResetEOL);
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace term

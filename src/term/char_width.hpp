#pragma once
// Columns a character takes on the screen: 0 for combining marks and other
// zero-width characters, 2 for East Asian wide characters and emoji, 1 for
// the rest. The C library's Unicode tables decide, read into a constant
// table when the program is built (char_width_rule.hpp).
#include <cstdint>

namespace term {

int charWidthTable(char32_t cp);

namespace widthdetail {
// Planes 0 to 3 hold every wide and combining character in use: the Basic
// Multilingual Plane (nearly all text) a byte each, the three after it two
// bits each.
inline constexpr char32_t kBmpEnd = 0x10000;
inline constexpr char32_t kTableEnd = 0x40000;
// Generated at build time (char_width_gen.cpp) into read-only data, paged in
// only where text is measured; read inline on the hot path of text.
extern const uint8_t gBmp[kBmpEnd];
extern const uint8_t gBits[(kTableEnd - kBmpEnd) / 4];
// Whether the build read the widths from a UTF-8 locale (else the common
// ranges of char_width_rule.hpp).
extern const bool gBuiltFromLocale;
}  // namespace widthdetail

inline int charWidth(char32_t cp) {
  if (cp < widthdetail::kBmpEnd) return widthdetail::gBmp[cp];
  if (cp < widthdetail::kTableEnd) {
    const char32_t at = cp - widthdetail::kBmpEnd;
    return (widthdetail::gBits[at / 4] >> ((at % 4) * 2)) & 3;
  }
  return charWidthTable(cp);
}

}  // namespace term

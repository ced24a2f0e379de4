#include "term/char_width.hpp"

#include <locale.h>
#include <wchar.h>

#include <array>
#include <cstdint>

namespace term {

namespace widthdetail {
uint8_t gBmp[kBmpEnd];
uint8_t gBits[(kTableEnd - kBmpEnd) / 4];
}  // namespace widthdetail

namespace {

using widthdetail::kBmpEnd;
using widthdetail::kTableEnd;

struct WidthTable {
  WidthTable() {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    locale_t old = utf8 ? uselocale(utf8) : locale_t(nullptr);
    for (char32_t c = 0; c < kTableEnd; c++) {
      int w = 1;
      if (utf8) {
        int x = ::wcwidth(wchar_t(c));
        w = x == 0 ? 0 : x == 2 ? 2 : 1;  // unprintable (-1) takes one column
      } else if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
                 (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
                 (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) || (c >= 0x1f900 && c <= 0x1f9ff) ||
                 c >= 0x20000) {
        w = 2;  // without a UTF-8 locale: the common wide ranges
      } else if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f)) {
        w = 0;
      }
      if (c < 0x300) w = 1;  // Latin and its symbols: one column each
      if (c < kBmpEnd) widthdetail::gBmp[c] = uint8_t(w);
      else widthdetail::gBits[(c - kBmpEnd) / 4] |= uint8_t(w << (((c - kBmpEnd) % 4) * 2));
    }
    if (utf8) {
      uselocale(old);
      freelocale(utf8);
    }
  }
};

// Built before main, so the lookups need no guard.
const WidthTable gTable;

}  // namespace

int charWidthTable(char32_t cp) {
  if (cp >= kTableEnd) return (cp >= 0xe0000 && cp <= 0xe0fff) ? 0 : 1;  // tags and variation selectors
  return charWidth(cp);
}

}  // namespace term

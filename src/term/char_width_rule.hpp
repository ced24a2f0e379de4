#pragma once
// How a character's width is read from the C library. The build applies it
// to every code point of the table (char_width_gen.cpp), so the process
// starts with the table in read-only data instead of asking the library
// a quarter of a million times; the tests apply it again at run time to
// check the built table.
#include <wchar.h>

namespace term::widthdetail {

// The columns of `c` by wcwidth() under the calling thread's locale, which
// is a UTF-8 one when `utf8` is true; without one, the common wide and
// zero-width ranges. Latin and its symbols take one column either way.
inline int libcWidth(char32_t c, bool utf8) {
  if (c < 0x300) return 1;
  if (utf8) {
    const int w = ::wcwidth(wchar_t(c));
    return w == 0 ? 0 : w == 2 ? 2 : 1;  // unprintable (-1) takes one column
  }
  if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
      (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) || (c >= 0x1f900 && c <= 0x1f9ff) || c >= 0x20000)
    return 2;
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f)) return 0;
  return 1;
}

}  // namespace term::widthdetail

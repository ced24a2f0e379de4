#include "term/char_width.hpp"

namespace term {

int charWidthTable(char32_t cp) {
  if (cp >= widthdetail::kTableEnd) return (cp >= 0xe0000 && cp <= 0xe0fff) ? 0 : 1;  // tags and variation selectors
  return charWidth(cp);
}

}  // namespace term

/*
 * Decodes and encodes UTF-8 one code point at a time; the checks, counts, cuts and repair are
 * built on decodeRune. It reports an error as U+FFFD with length 1, while a real U+FFFD is three
 * bytes long, and validity and repair rely on that difference. The length is never 0, so the loops
 * over a text always advance. The cuts return views into the caller's text, which must outlive
 * them.
 */
#include "util/utf8.hpp"

namespace util {

// s[i] must exist, as it is read before any length test. For E2 82 AC the lead byte gives r = 2,
// then r is 0x82 and 0x20AC, with len 3.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return (unsigned char)s[i + k]; };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else return 0xFFFD;
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // The minimum refuses overlong forms, such as C0 80 for 0. Surrogates and values past the last
  // code point fail too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = n;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) out += (char)r;
  else if (r < 0x800) {
    out += (char)(0xC0 | (r >> 6));
    out += (char)(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += (char)(0xE0 | (r >> 12));
    out += (char)(0x80 | ((r >> 6) & 0x3F));
    out += (char)(0x80 | (r & 0x3F));
  } else {
    out += (char)(0xF0 | (r >> 18));
    out += (char)(0x80 | ((r >> 12) & 0x3F));
    out += (char)(0x80 | ((r >> 6) & 0x3F));
    out += (char)(0x80 | (r & 0x3F));
  }
}

std::string_view cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s is longer than maxBytes here, so s[end] exists: it is the first byte cut off.
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut character,
  // then keep that character only if it is complete within the limit.
  size_t start = end;
  while (start > 0 && ((unsigned char)s[start] & 0xC0) == 0x80 && end - start < 4) --start;
  if (start < end) {
    size_t len;
    decodeRune(s, start, len);
    // With bytes 61 E2 82 AC and a limit of 3, start steps back to 1; the character would end at
    // 4, so only the first byte is kept.
    if (start + len > end) end = start;
  }
  return s.substr(0, end);
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  if (validUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    // Each bad byte gets a mark of its own, so 61 FF FE becomes one letter and two marks.
    if (r == 0xFFFD && len == 1) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace util

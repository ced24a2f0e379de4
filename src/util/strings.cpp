/*
 * Text helpers for formatting, quoting, trimming, splitting, number parsing and the base64, hex
 * and base 36 encodings. They keep no state between calls, and the ones that produce text return
 * new strings, except trimSpace, whose view points into its argument. Case folding, trimming and
 * splitting work byte by byte; goQuote is the one that decodes UTF-8. The parsers answer nullopt
 * for malformed input, not a partial result.
 */
#include "util/strings.hpp"

#include <cstdarg>
#include <cstdio>

#include "util/utf8.hpp"

namespace util {

std::string sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass uses up its va_list, so the writing pass needs a copy taken beforehand.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // A formatting error gives a negative n and ends up as an empty string, the same as empty
  // output.
  std::string out(n > 0 ? n : 0, '\0');
  // The size n + 1 lets the terminator fall on the string's own closing null; with less, the last
  // character would be cut.
  if (n > 0) std::vsnprintf(out.data(), n + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

namespace {
// Decides which code points goQuote may copy as they are. Control characters, invisible or
// direction-changing marks, private-use and noncharacter code points are refused, so they show up
// as escapes.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFD) return true;
  // Matches the last two code points of every plane: 0x1FFFE & 0xFFFE is 0xFFFE, and so is 0xFFFF
  // & 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}
}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    // Length 1 marks a byte that did not decode, which is written as \xff or the like. A real
    // U+FFFD takes three bytes in UTF-8 and is printed as itself.
    if (r == 0xFFFD && len == 1) {
      out += sprintf("\\x%02x", (unsigned char)s[i]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += (char)r;
    } else if (printableRune(r)) out.append(s.substr(i, len));
    else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) out += sprintf("\\x%02x", (unsigned)r);
          else if (r < 0x10000) out += sprintf("\\u%04x", (unsigned)r);
          else out += sprintf("\\U%08x", (unsigned)r);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// The result is a view into the caller's bytes, so it must not outlive them. All-blank input gives
// an empty view.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string o(s);
  // The cast is needed because tolower is undefined for negative values other than EOF, which a
  // plain char above 0x7F can be.
  for (auto& c : o) c = (char)std::tolower((unsigned char)c);
  return o;
}
std::string toUpper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = (char)std::toupper((unsigned char)c);
  return o;
}
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}
bool containsFold(std::string_view hay, std::string_view needle) {
  // An empty needle is found in any text, even an empty one.
  return toLower(hay).find(toLower(needle)) != std::string::npos;
}

// Empty pieces are kept: "a,,b" on "," gives "a", "" and "b", and an empty text gives one empty
// piece. An empty separator splits into single bytes instead, giving no pieces for an empty text.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && sp(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !sp(s[j])) ++j;
    // Runs of white space count as one separator; the test drops the empty piece that trailing
    // blanks would otherwise leave.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is not searched again and
    // replacing "a" with "aa" ends.
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit((unsigned char)s[i])) return std::nullopt;
    unsigned d = s[i] - '0';
    // Tests before multiplying that v * 10 + d stays within 2^63, the magnitude of the lowest
    // int64. With v at 922337203685477580, a digit 8 passes and a 9 is refused.
    if (v > (9223372036854775808ULL - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The limit above admits 2^63 for the negative side only; the largest positive value is one
  // less.
  if (!neg && v > 9223372036854775807ULL) return std::nullopt;
  // Negating while unsigned avoids signed overflow: 2^63 stays 2^63 and converts to the lowest
  // int64.
  return neg ? (int64_t)(0 - v) : (int64_t)v;
}

namespace {
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64enc(std::string_view raw, const char* alpha, bool pad) {
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  // Whole groups straight into the buffer (long inputs: a megabyte of keys).
  out.resize(raw.size() / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: bytes 1, 2, 3 make 0x010203, giving
    // indexes 0, 16, 8, 3 and the text "AQID".
    uint32_t v = ((unsigned char)raw[i] << 16) | ((unsigned char)raw[i + 1] << 8) | (unsigned char)raw[i + 2];
    *o++ = alpha[v >> 18];
    *o++ = alpha[(v >> 12) & 63];
    *o++ = alpha[(v >> 6) & 63];
    *o++ = alpha[v & 63];
  }
  size_t rest = raw.size() - i;
  if (rest) {
    // One leftover byte gives two characters and two leave three, the missing low bits being zero.
    // A single byte 1 becomes "AQ", or "AQ==" when padded.
    uint32_t v = (unsigned char)raw[i] << 16;
    if (rest == 2) v |= (unsigned char)raw[i + 1] << 8;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (pad) out += rest == 1 ? "==" : "=";
  }
  return out;
}

std::optional<std::string> b64dec(std::string_view text, const char* alpha, bool pad) {
  int8_t map[256];
  std::fill(std::begin(map), std::end(map), (int8_t)-1);
  for (int k = 0; k < 64; ++k) map[(unsigned char)alpha[k]] = (int8_t)k;
  if (pad) {
    if (text.size() % 4) return std::nullopt;
    size_t p = 0;
    // At most two "=" are removed; a further one has no entry in the map and fails the decode.
    while (!text.empty() && text.back() == '=' && p < 2) {
      text.remove_suffix(1);
      ++p;
    }
  } else if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = map[(unsigned char)c];
    if (v < 0) return std::nullopt;
    // Old bits are not cleared but shift out at the top; only the lowest `bits` bits are still
    // pending.
    acc = (acc << 6) | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += (char)((acc >> bits) & 0xFF);
    }
  }
  // Non-zero leftover bits mean a non-canonical encoding.
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  return out;
}
}  // namespace

std::string base64Encode(std::string_view raw) { return b64enc(raw, kStd, true); }
std::string base64UrlEncode(std::string_view raw) { return b64enc(raw, kUrl, false); }
std::optional<std::string> base64Decode(std::string_view text) { return b64dec(text, kStd, true); }
std::optional<std::string> base64UrlDecode(std::string_view text) { return b64dec(text, kUrl, false); }

std::string hexEncode(std::string_view raw) {
  static const char h[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}
std::optional<std::string> hexDecode(std::string_view text) {
  // Each byte needs two digits, so an odd length is refused; empty text decodes to an empty
  // string.
  if (text.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int a = val(text[i]), b = val(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += (char)(a * 16 + b);
  }
  return out;
}

std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  // Digits come out lowest first and are reversed at the end: 71 gives "z" (35), then "1", and
  // returns "1z". Zero would skip this loop, hence its own case above.
  while (v) {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    v /= 36;
  }
  return std::string(out.rbegin(), out.rend());
}

}  // namespace util

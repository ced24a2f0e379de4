#include "fabric/fabric_json.hpp"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "util/json_read.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace fabric {

void appendJSONString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII goes out as it is, a run at a time.
    size_t run = i;
    while (run < s.size()) {
      unsigned char p = (unsigned char)s[run];
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back((char)c);
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = util::decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendJSONString(out, s);
  return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && isSpace(s[i])) ++i;
}

// Moves past a string literal starting at s[i] == '"': to the first
// quotation mark after it that an odd run of backslashes does not escape.
// Store files hold long strings, so the search is memchr's.
bool skipString(std::string_view s, size_t& i) {
  const size_t open = i;
  size_t from = i + 1;
  for (;;) {
    if (from >= s.size()) return false;
    const void* hit = std::memchr(s.data() + from, '"', s.size() - from);
    if (!hit) return false;
    size_t q = size_t(static_cast<const char*>(hit) - s.data());
    size_t b = q;
    while (b > open + 1 && s[b - 1] == '\\') --b;
    if ((q - b) % 2 == 0) {
      i = q + 1;
      return true;
    }
    from = q + 1;
  }
}

// The name of a member from its literal (quotation marks included): as it
// stands when it is plain printable ASCII, else decoded as JSON.
std::optional<std::string> memberName(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  bool plain = true;
  for (char c : inner)
    if (c < 0x20 || c > 0x7e || c == '\\') {
      plain = false;
      break;
    }
  if (plain) return std::string(inner);
  try {
    return util::jsonRead(literal).value().get<std::string>();
  } catch (const std::exception&) { return std::nullopt; }
}

// Moves past one value (object, array, string or scalar token).
bool skipValue(std::string_view s, size_t& i) {
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  size_t start = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i > start;
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view body, std::string_view key) {
  size_t i = 0;
  skipSpace(body, i);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> exact, folded;
  for (;;) {
    skipSpace(body, i);
    if (i >= body.size()) return std::nullopt;
    if (body[i] == '}') break;
    if (body[i] != '"') return std::nullopt;
    size_t ks = i;
    if (!skipString(body, i)) return std::nullopt;
    auto name = memberName(body.substr(ks, i - ks));
    if (!name) return std::nullopt;
    skipSpace(body, i);
    if (i >= body.size() || body[i] != ':') return std::nullopt;
    ++i;
    skipSpace(body, i);
    size_t vs = i;
    if (!skipValue(body, i)) return std::nullopt;
    std::string_view v = body.substr(vs, i - vs);
    if (*name == key) exact = v;
    else if (util::equalFold(*name, key)) folded = v;
    skipSpace(body, i);
    if (i < body.size() && body[i] == ',') {
      ++i;
      continue;
    }
    if (i < body.size() && body[i] == '}') break;
    return std::nullopt;
  }
  return exact ? exact : folded;
}

bool walkMembers(std::string_view text, size_t& i, const std::function<bool(const std::string&, size_t&)>& each) {
  skipSpace(text, i);
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  skipSpace(text, i);
  bool first = true;
  for (;;) {
    if (i >= text.size()) return false;
    if (text[i] == '}' && first) break;
    if (text[i] != '"') return false;
    size_t ks = i;
    if (!skipString(text, i)) return false;
    auto name = memberName(text.substr(ks, i - ks));
    if (!name) return false;
    skipSpace(text, i);
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    skipSpace(text, i);
    if (!each(*name, i)) return false;
    first = false;
    skipSpace(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
      skipSpace(text, i);
      continue;
    }
    if (i < text.size() && text[i] == '}') break;
    return false;
  }
  ++i;
  return true;
}

bool skipJSONValue(std::string_view text, size_t& i) { return skipValue(text, i); }

bool forEachMember(std::string_view text, const std::function<void(const std::string&, std::string_view)>& each) {
  size_t i = 0;
  bool ok = walkMembers(text, i, [&](const std::string& name, size_t& at) {
    size_t start = at;
    if (!skipValue(text, at)) return false;
    each(name, text.substr(start, at - start));
    return true;
  });
  if (!ok) return false;
  skipSpace(text, i);
  return i == text.size();
}

namespace {

// Whether any of the eight bytes of `w` needs more than itself in a JSON
// string: a control, a quotation mark, a backslash or a byte past ASCII.
bool needsEscape(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zeroByte = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  return ((w - ones * 0x20) | w | zeroByte(w ^ (ones * '"')) | zeroByte(w ^ (ones * '\\'))) & highs;
}

}  // namespace

size_t jsonStringSize(std::string_view s) {
  size_t n = 2, i = 0;
  // Plain text (most of a store file) eight bytes at a time.
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (needsEscape(w)) break;
    i += 8;
    n += 8;
  }
  while (i < s.size()) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\') n += 1;
      else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
      else n += 6;
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = util::decodeRune(s, i, len);
    n += (r == 0xFFFD && len == 1) || r == 0x2028 || r == 0x2029 ? 6 : len;
    i += len;
  }
  return n;
}

bool validJSON(std::string_view raw) {
  // Stored values are decoded and encoded again for answers, by recursion;
  // the reader of outside JSON bounds their nesting.
  return util::jsonValid(raw);
}

}  // namespace fabric

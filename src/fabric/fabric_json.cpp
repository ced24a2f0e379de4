#include "fabric/fabric_json.hpp"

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

// Moves past a string literal starting at s[i] == '"'.
bool skipString(std::string_view s, size_t& i) {
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    ++i;
    if (c == '"') return true;
  }
  return false;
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
    std::string name;
    try {
      name = util::jsonRead(body.substr(ks, i - ks)).value().get<std::string>();
    } catch (const std::exception&) { return std::nullopt; }
    skipSpace(body, i);
    if (i >= body.size() || body[i] != ':') return std::nullopt;
    ++i;
    skipSpace(body, i);
    size_t vs = i;
    if (!skipValue(body, i)) return std::nullopt;
    std::string_view v = body.substr(vs, i - vs);
    if (name == key) exact = v;
    else if (util::equalFold(name, key)) folded = v;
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

bool forEachMember(std::string_view text, const std::function<void(const std::string&, std::string_view)>& each) {
  size_t i = 0;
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
    std::string name;
    try {
      name = util::jsonRead(text.substr(ks, i - ks)).value().get<std::string>();
    } catch (const std::exception&) { return false; }
    skipSpace(text, i);
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    skipSpace(text, i);
    size_t vs = i;
    if (!skipValue(text, i)) return false;
    each(name, text.substr(vs, i - vs));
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
  skipSpace(text, i);
  return i == text.size();
}

bool validJSON(std::string_view raw) {
  // Stored values are decoded and encoded again for answers, by recursion;
  // the reader of outside JSON bounds their nesting.
  return util::jsonValid(raw);
}

}  // namespace fabric

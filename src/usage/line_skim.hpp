#pragma once
// A light walk over the members of one JSON object line, without a parse:
// most transcript lines are tool output that can change nothing but a time
// span, and a full parse of them costs more than everything else a scan
// does. The walk only finds where each value begins and ends (strings are
// skipped with memchr); anything it does not understand makes it give up,
// and the caller then parses the line in full as before.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace usage::skim {

inline size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// One past the closing quote of the string opened at `i`; npos when unclosed.
inline size_t stringEnd(std::string_view s, size_t i) {
  size_t from = i + 1;
  for (;;) {
    const void* q = from < s.size() ? std::memchr(s.data() + from, '"', s.size() - from) : nullptr;
    if (!q) return std::string_view::npos;
    size_t k = (size_t)((const char*)q - s.data());
    size_t slashes = 0;
    while (k - slashes > i + 1 && s[k - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return k + 1;
    from = k + 1;
  }
}

// One past the value that begins at `i`; npos when it is cut off or its
// brackets do not pair up.
inline size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    std::string open(1, c);
    for (size_t j = i + 1; j < s.size();) {
      const char d = s[j];
      if (d == '"') {
        j = stringEnd(s, j);
        if (j == std::string_view::npos) return j;
        continue;
      }
      if (d == '{' || d == '[') open.push_back(d);
      else if (d == '}' || d == ']') {
        if (open.back() != (d == '}' ? '{' : '[')) return std::string_view::npos;
        open.pop_back();
        if (open.empty()) return j + 1;
      }
      ++j;
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && !std::strchr(",}] \t\r\n", s[j])) ++j;
  return j == i ? std::string_view::npos : j;
}

// Calls `member(key, value)` for each member of the object `s` (keys as
// written, without their quotes; values as written); false when `s` is not
// one object the walk understands or `member` returns false.
template <class F>
bool eachMember(std::string_view s, F&& member) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return skipSpace(s, i + 1) == s.size();
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    const size_t keyEnd = stringEnd(s, i);
    if (keyEnd == std::string_view::npos) return false;
    const std::string_view key = s.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return false;
    i = skipSpace(s, i + 1);
    const size_t end = valueEnd(s, i);
    if (end == std::string_view::npos) return false;
    if (!member(key, s.substr(i, end - i))) return false;
    i = skipSpace(s, end);
    if (i >= s.size()) return false;
    if (s[i] == '}') return skipSpace(s, i + 1) == s.size();
    if (s[i] != ',') return false;
    i = skipSpace(s, i + 1);
  }
}

inline bool isNull(std::string_view v) { return v == "null"; }

// A string value without escapes: its text. False for anything else (an
// escaped string must be decoded by the full parse).
inline bool plainString(std::string_view v, std::string_view& out) {
  if (v.size() < 2 || v.front() != '"' || v.find('\\') != std::string_view::npos) return false;
  out = v.substr(1, v.size() - 2);
  return true;
}

// Null or a string without escapes, as a member the full parse reads as
// text accepts it.
inline bool nullOrPlainString(std::string_view v) {
  std::string_view s;
  return isNull(v) || plainString(v, s);
}

}  // namespace usage::skim

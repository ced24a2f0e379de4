#pragma once
// Reading one transcript line with simdjson's on-demand parser: only the
// members a scanner names are visited, each type-checked the way a strict
// decoder would (null leaves a field untouched; a wrong type rejects the
// line). Included by the scanner sources only: simdjson is a heavy header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "usage/count_fields.hpp"
#include "usage/scanner.hpp"

namespace usage::jsonline {

using usage::CountFields;

namespace od = simdjson::ondemand;
static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

// One parser per thread: rebuilds scan files on several threads at once.
inline od::parser& parser() {
  thread_local od::parser p;
  return p;
}

// Starts iterating `line` (padded) as one JSON object.
inline bool openObject(std::string_view line, od::document& doc, od::object& obj) {
  if (parser().iterate(line.data(), line.size(), line.size() + kLinePadding).get(doc)) return false;
  return !doc.get_object().get(obj);
}

inline bool isNull(od::value& v, bool& null) {
  od::json_type t;
  if (v.type().get(t)) return false;
  null = t == od::json_type::null;
  return true;
}

// Each returns false on a wrong type or malformed value; null keeps `out`.
// A string read into a std::string_view lies in the parser's memory, valid
// until the parser's next line.
template <class Text>
inline bool readString(od::value v, Text& out) {
  bool null;
  if (!isNull(v, null)) return false;
  if (null) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out = s;
  return true;
}

inline bool readBool(od::value v, bool& out) {
  bool null;
  if (!isNull(v, null)) return false;
  if (null) return true;
  return !v.get_bool().get(out);
}

// A token count: an integer from 0 to the largest signed 64-bit value.
inline bool readCount(od::value v, int64_t& out) {
  bool null;
  if (!isNull(v, null)) return false;
  if (null) return true;
  int64_t n;
  if (v.get_int64().get(n) || n < 0) return false;
  out = n;
  return true;
}

// Calls `member(key, value)` for each member of `o` in order (keys compared
// as written, not unescaped); false when a member cannot be read or
// `member` rejects it.
template <class F>
inline bool eachMember(od::object& o, F&& member) {
  for (auto fr : o) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    if (!member(f.key(), f.value())) return false;
  }
  return true;
}

// The same over a member's value: null visits nothing, an object sets
// `present` and is walked, any other type rejects the line.
template <class F>
inline bool eachMemberOf(od::value v, bool& present, F&& member) {
  bool null;
  if (!isNull(v, null)) return false;
  if (null) return true;
  od::object o;
  if (v.get_object().get(o)) return false;
  present = true;
  return eachMember(o, std::forward<F>(member));
}

// An object of token counts read into `out` by the table; `present` is set
// when the value is an object. Other members are skipped; null changes
// nothing; a wrong type rejects the line.
template <class T, size_t N>
inline bool readCounts(od::value v, const CountFields<T> (&fields)[N], T& out, bool& present) {
  return eachMemberOf(v, present, [&](const od::raw_json_string& k, od::value& fv) {
    for (const auto& [name, member] : fields)
      if (k == name) return readCount(fv, out.*member);
    return true;
  });
}

// The same into a fresh record that replaces `out` (null leaves it).
template <class T, size_t N>
inline bool readCounts(od::value v, const CountFields<T> (&fields)[N], std::optional<T>& out) {
  T t;
  bool present = false;
  if (!readCounts(v, fields, t, present)) return false;
  if (present) out = t;
  return true;
}

// The raw JSON text of any value (objects and arrays whole).
inline bool readRaw(od::value v, std::string_view& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::object) {
    od::object o;
    return !v.get_object().get(o) && !o.raw_json().get(out);
  }
  if (t == od::json_type::array) {
    od::array a;
    return !v.get_array().get(a) && !a.raw_json().get(out);
  }
  out = v.raw_json_token();
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\r' || out.back() == '\t'))
    out.remove_suffix(1);
  return true;
}

}  // namespace usage::jsonline

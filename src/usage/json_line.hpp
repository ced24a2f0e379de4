#pragma once
// Reading one transcript line with simdjson's on-demand parser: only the
// members a scanner names are visited, each type-checked the way a strict
// decoder would (null leaves a field untouched; a wrong type rejects the
// line). Included by the scanner sources only: simdjson is a heavy header.
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "usage/scanner.hpp"

namespace usage::jsonline {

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
inline bool readString(od::value v, std::string& out) {
  bool null;
  if (!isNull(v, null)) return false;
  if (null) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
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

#include "util/json.hpp"

#include <cmath>

#include "util/json_raw.hpp"
#include "util/utf8.hpp"

namespace util {
namespace {

// Escapes the characters that browsers could misread inside HTML or
// JavaScript. They only ever appear inside string literals of the encoded
// text, so a textual pass over the output is exact.
std::string htmlSafe(std::string s) {
  bool need = false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '<' || c == '>' || c == '&' ||
        (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
         ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9))) {
      need = true;
      break;
    }
  }
  if (!need) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
             ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)) {
      out += (unsigned char)s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += (char)c;
  }
  return out;
}

template <class J>
std::string encode(const J& v) {
  return htmlSafe(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}
// Raw values (util/json_raw.hpp) only ever sit in ordered documents.
std::string encode(const ordered_json& v) {
  if (jsonHasRaw(v)) return htmlSafe(jsonDumpWithRaw(v));
  return htmlSafe(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

const json* findField(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < k.size() && eq; ++j)
      eq = std::tolower((unsigned char)k[j]) == std::tolower((unsigned char)key[j]);
    if (eq) return &*i;
  }
  return nullptr;
}

}  // namespace

std::string jsonEncode(const json& v) { return encode(v); }
std::string jsonEncode(const ordered_json& v) { return encode(v); }
std::string jsonQuote(std::string_view s) { return encode(json(std::string(s))); }

const json* jfield(const json& obj, std::string_view key) { return findField(obj, key); }

std::optional<std::string> jstr(const json& obj, std::string_view key) {
  const json* f = findField(obj, key);
  if (!f || f->is_null()) return std::nullopt;
  if (!f->is_string()) throw JsonTypeError("field " + std::string(key) + " is not a string");
  return f->get<std::string>();
}

std::optional<int64_t> jint(const json& obj, std::string_view key) {
  const json* f = findField(obj, key);
  if (!f || f->is_null()) return std::nullopt;
  if (f->is_number_unsigned()) {
    // Above the signed range it would wrap to a negative number.
    auto u = f->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  } else if (f->is_number_integer()) {
    return f->get<int64_t>();
  } else if (f->is_number_float()) {
    // Converting a double outside int64's range is undefined, so the range is
    // checked first: -2^63 is exact as a double, 2^63 is the first value above.
    double d = f->get<double>();
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d))
      return static_cast<int64_t>(d);
  }
  throw JsonTypeError("field " + std::string(key) + " is not an integer");
}

std::optional<double> jnum(const json& obj, std::string_view key) {
  const json* f = findField(obj, key);
  if (!f || f->is_null()) return std::nullopt;
  if (!f->is_number()) throw JsonTypeError("field " + std::string(key) + " is not a number");
  return f->get<double>();
}

std::optional<bool> jbool(const json& obj, std::string_view key) {
  const json* f = findField(obj, key);
  if (!f || f->is_null()) return std::nullopt;
  if (!f->is_boolean()) throw JsonTypeError("field " + std::string(key) + " is not a boolean");
  return f->get<bool>();
}

}  // namespace util

/*
 * Carries ready-made JSON text inside a document by storing it as a binary value, then copies
 * those bytes verbatim when the document is written. The text isn't parsed or checked, so it must
 * already be valid JSON.
 */
#include "util/json_raw.hpp"

#include <vector>

#include <nlohmann/json.hpp>

namespace util {

ordered_json jsonRawValue(std::string_view text) {
  return ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool jsonHasRaw(const ordered_json& v) {
  // Iterative: replies may hold deep values, and a walk must never be the
  // thing that runs out of stack.
  std::vector<const ordered_json*> todo{&v};
  while (!todo.empty()) {
    const ordered_json* cur = todo.back();
    todo.pop_back();
    // Stops at the first binary value found.
    if (cur->is_binary()) return true;
    if (cur->is_structured())
      for (const auto& child : *cur) todo.push_back(&child);
  }
  return false;
}

namespace {

void dumpInto(std::string& out, const ordered_json& v) {
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  // A part without raw values goes to the library's own encoder in one call, so the recursion
  // descends only towards raw values.
  if (!jsonHasRaw(v)) {
    out += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    return;
  }
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      dumpInto(out, item);
    }
    out += ']';
    return;
  }
  // Only an object can get here: scalars and arrays have returned above.
  out += '{';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    // Keys go through dump to be quoted and escaped.
    out += ordered_json(it.key()).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    out += ':';
    dumpInto(out, it.value());
  }
  out += '}';
}

}  // namespace

// An object with raw text "[1,2]" under "a" and 3 under "b" comes out as {"a":[1,2],"b":3}.
std::string jsonDumpWithRaw(const ordered_json& v) {
  std::string out;
  dumpInto(out, v);
  return out;
}

}  // namespace util

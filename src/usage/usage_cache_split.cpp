// The walk of the saved usage cache's top level (usage_cache_split.hpp).
//
// On x86-64 this file alone is built for AVX2 (the on-demand parser's fast
// kernel is chosen at compile time); it runs only after cacheSplitRuns has
// checked the processor. It hands out what it finds and keeps nothing, so
// no container code is built here with AVX2.
#include "usage/usage_cache_split.hpp"

#include <simdjson.h>

#include "util/json_read.hpp"

namespace usage {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

}  // namespace

bool splitCacheMembers(std::string_view bytes, size_t padded, CacheMemberFn each, void* ctx) {
  namespace od = simdjson::ondemand;
  if (padded < bytes.size() + simdjson::SIMDJSON_PADDING) return false;
  od::parser parser;
  if (parser.allocate(bytes.size(), util::kJsonMaxDepth)) return false;
  od::document doc;
  if (parser.iterate(simdjson::padded_string_view(bytes, padded)).get(doc)) return false;
  od::object top;
  if (doc.get_object().get(top)) return false;
  const char* const stop = bytes.data() + bytes.size();
  // Just past the last member's text; at first just past the opening brace.
  const char* last = skipSpace(bytes.data(), stop) + 1;
  for (auto member : top) {
    od::field f;
    std::string_view name, text;
    if (std::move(member).get(f) || f.unescaped_key().get(name)) return false;
    od::value v = f.value();
    od::json_type type;
    if (v.type().get(type)) return false;
    bool record = type == od::json_type::object;
    if (record) {
      od::object o;
      if (v.get_object().get(o) || o.raw_json().get(text)) return false;
    } else if (type == od::json_type::array) {
      od::array a;
      if (v.get_array().get(a) || a.raw_json().get(text)) return false;
    } else {
      text = v.raw_json_token();
    }
    last = text.data() + text.size();
    each(ctx, name, text, record);
  }
  // The walk ends at the object's closing brace; only white space may
  // follow it.
  const char* p = skipSpace(last, stop);
  if (p == stop || *p != '}') return false;
  return skipSpace(p + 1, stop) == stop;
}

}  // namespace usage

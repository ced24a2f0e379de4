/*
 * Passes both JSON types through one template, which builds the whole text, newline included, and
 * hands it to the writer in a single write.
 */
#include "net/reply.hpp"

#include "util/json.hpp"

namespace net {
namespace {
template <class J>
void writeEncoded(ResponseWriter& w, const J& v) {
  std::string body;
  try {
    body = util::jsonEncode(v);
  } catch (...) {
    httpError(w, "internal error", 500);
    return;
  }
  body += '\n';
  w.header().set("Content-Type", "application/json");
  w.write(body);
}
}  // namespace

void writeJSON(ResponseWriter& w, const json& v) { writeEncoded(w, v); }
void writeJSON(ResponseWriter& w, const ordered_json& v) { writeEncoded(w, v); }
void writeJSONNoStore(ResponseWriter& w, const json& v) {
  // Set before writeEncoded(), because headers have to be in place when the body is written.
  w.header().set("Cache-Control", "no-store");
  writeEncoded(w, v);
}
void writeJSONNoStore(ResponseWriter& w, const ordered_json& v) {
  w.header().set("Cache-Control", "no-store");
  writeEncoded(w, v);
}

}  // namespace net

#pragma once
// The one JSON reply writer of every handler.
#include "net/http.hpp"
#include "util/json_fwd.hpp"

namespace net {

// Sets "Content-Type: application/json" and writes the value compactly with
// "<", ">", "&" escaped, followed by "\n". The value is encoded before
// anything is written, so an encoding failure answers 500 instead of a 200
// with a cut body. Never sets the status otherwise.
void writeJSON(ResponseWriter& w, const json& v);
void writeJSON(ResponseWriter& w, const ordered_json& v);
// writeJSON with "Cache-Control: no-store" (live data).
void writeJSONNoStore(ResponseWriter& w, const json& v);
void writeJSONNoStore(ResponseWriter& w, const ordered_json& v);

}  // namespace net

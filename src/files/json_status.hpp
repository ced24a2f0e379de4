#pragma once
// JSON error replies of the file routes that carry numbers a client needs
// (sizes, offsets, limits).
#include "net/http.hpp"
#include "util/json_fwd.hpp"

namespace files {

// "Content-Type: application/json", the status, then the value.
void writeFilesJSONStatus(net::ResponseWriter& w, int status, const json& v);

}  // namespace files

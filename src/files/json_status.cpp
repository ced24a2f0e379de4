/*
 * Replies in JSON under a status the caller picks, such as the manifest's 413.
 */
#include "files/json_status.hpp"

#include "net/reply.hpp"
#include "util/json.hpp"

namespace files {

void writeFilesJSONStatus(net::ResponseWriter& w, int status, const json& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  net::writeJSON(w, v);
}

}  // namespace files

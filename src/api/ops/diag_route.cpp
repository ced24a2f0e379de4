/*
 * Answers diagnostics requests: a POST is checked and its source and data are handed to the client
 * report recorder, while any other method gets the document before a body is read.
 */
#include "api/ops/diag_route.hpp"

#include "net/reply.hpp"
#include "ops/client_diag.hpp"
#include "util/json.hpp"

namespace api {

void handleDiag(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::writeJSON(w, ops::diagDocument(m));
    return;
  }
  // A body cut at the limit no longer decodes, so it is "bad json" too.
  auto body = r.readBody(65536);
  std::string text = body ? *body : "";
  auto doc = util::jsonDecodeFirst(text);
  if (!body || !doc || !doc->is_object()) {
    net::httpError(w, "bad json", 400);
    return;
  }
  const json* source = util::jfield(*doc, "source");
  const json* data = util::jfield(*doc, "data");
  if ((source && !source->is_string() && !source->is_null()) || (data && !data->is_object() && !data->is_null())) {
    net::httpError(w, "bad json", 400);
    return;
  }
  // A missing or null source is recorded as "" and missing or null data as {}, so a body of {} is
  // accepted.
  ops::recordClientDiag(source && source->is_string() ? source->get<std::string>() : "",
                        data && data->is_object() ? *data : json::object());
  net::writeJSON(w, json{{"ok", true}});
}

}  // namespace api

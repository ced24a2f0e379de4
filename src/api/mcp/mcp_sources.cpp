/*
 * Lists, previews and writes to sessions for the MCP server along two paths. In the process that
 * owns the sessions, calls go straight to the session manager. Elsewhere they become HTTP requests
 * through one helper that carries the caller's credentials over, and the JSON replies are turned
 * into the same views and strings. Both paths trim the session id for the lookup, share one byte
 * limit for sent text and return failures as error results.
 */
#include "api/mcp/mcp_sources.hpp"

#include <chrono>

#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/http_client.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace api {

namespace {

constexpr auto kLoopbackTimeout = std::chrono::seconds(5);
constexpr size_t kErrorBodyBytes = 2048;

// Encodes byte by byte, so "a b/c" gives "a+b%2Fc". The bytes are taken as unsigned because a
// negative char would be out of range for isalnum and for the hex index.
std::string escapeQueryValue(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

util::Result<std::vector<mcpSessionView>> managerMCPSource::List(const net::Request&) {
  std::vector<mcpSessionView> out;
  for (const auto& s : m_->List()) {
    mcpSessionView v;
    v.session_id = s->ID;
    // `rec` is a local object, so moving its strings out leaves the session's own record as it
    // was.
    session::RunInfo rec = s->record().get();
    v.title = std::move(rec.title);
    v.workspace = std::move(rec.workspace);
    v.provider = std::move(rec.provider);
    v.closed = s->Closed();
    v.archived = s->Archived();
    out.push_back(std::move(v));
  }
  return out;
}

util::Result<std::string> managerMCPSource::Preview(const net::Request&, const std::string& id, int lines) {
  auto s = m_->Get(std::string(util::trimSpace(id)));
  if (!s) return util::fail("unknown session_id");
  return s->previewText(lines);
}

util::Status managerMCPSource::Send(const net::Request& r, const std::string& id, const std::string& text,
                                    bool submit) {
  auto s = m_->Get(std::string(util::trimSpace(id)));
  // Four causes share one message, so the caller can't tell an unknown id from a closed or
  // archived session or from oversized text. The limit counts bytes: 32768 pass, 32769 don't.
  if (!s || s->Closed() || s->Archived() || text.size() > kMCPSendMaxBytes)
    return util::fail("session is not live or input is invalid");
  s->WriteSubmit(text, submit);
  identity::auditOf(r).record("mcp.session.send", id, identity::clientIP(r));
  return {};
}

namespace {

// One request to the durable host for the caller: its Authorization and
// room capability carried over; a status outside 2xx is an error holding
// the start of the reply body.
util::Result<std::string> loopbackDo(const std::string& backend, const net::Request& r, const std::string& method,
                                     const std::string& path, const std::string* jsonBody) {
  net::ClientRequest req;
  req.method = method;
  req.url = "http://" + backend + path;
  req.timeout = kLoopbackTimeout;
  // A header the caller lacks is left out rather than sent empty.
  for (const char* h : {"Authorization", "X-Tarvik-Room-Cap"}) {
    std::string v = r.headers.get(h);
    if (!v.empty()) req.headers.set(h, v);
  }
  if (jsonBody) {
    req.headers.set("Content-Type", "application/json");
    req.body = *jsonBody;
  }
  auto res = net::httpDo(req);
  if (!res) return util::fail(res.error());
  // A 404 with the body "no such id" becomes "session host returned 404: no such id"; of a long
  // body at most 2048 bytes are quoted.
  if (res->status < 200 || res->status > 299) {
    std::string head = res->body.substr(0, kErrorBodyBytes);
    return util::fail(
        util::sprintf("session host returned %d: %s", res->status, std::string(util::trimSpace(head)).c_str()));
  }
  return std::move(res->body);
}

// A missing key or a value of another type gives "" instead of the exception get would throw, so
// one odd field doesn't spoil the listing.
std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool boolOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

util::Result<std::vector<mcpSessionView>> loopbackMCPSource::List(const net::Request& r) {
  auto body = loopbackDo(backend, r, "GET", "/api/sessions", nullptr);
  if (!body) return util::fail(body.error());
  json v = util::jsonParse(*body);
  if (v.is_discarded() || !v.is_object()) return util::fail("session host reply is not a JSON object");
  std::vector<mcpSessionView> out;
  auto list = v.find("sessions");
  // No list, or a null one, counts as no sessions; another type is an error, while a non-object
  // entry inside the array is skipped.
  if (list == v.end() || list->is_null()) return out;
  if (!list->is_array()) return util::fail("session host reply has no session list");
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    out.push_back(mcpSessionView{textOf(e, "id"), textOf(e, "title"), textOf(e, "provider"), textOf(e, "workspace"),
                                 boolOf(e, "closed"), boolOf(e, "archived")});
  }
  return out;
}

util::Result<std::string> loopbackMCPSource::Preview(const net::Request& r, const std::string& id, int lines) {
  auto body =
      loopbackDo(backend, r, "GET", "/api/sessions/preview?id=" + escapeQueryValue(util::trimSpace(id)), nullptr);
  if (!body) return util::fail(body.error());
  json v = util::jsonParse(*body);
  if (v.is_discarded() || !v.is_object()) return util::fail("session host reply is not a JSON object");
  std::string text = textOf(v, "preview");
  auto pieces = util::split(text, "\n");
  // Keeps the last `lines` pieces: of three pieces a, b, c and a limit of 2, the first is erased.
  // The test for above zero matters, since 0 would otherwise erase everything; zero or less
  // returns the full text.
  if (lines > 0 && static_cast<size_t>(lines) < pieces.size()) { pieces.erase(pieces.begin(), pieces.end() - lines); }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

util::Status loopbackMCPSource::Send(const net::Request& r, const std::string& id, const std::string& text,
                                     bool submit) {
  // Oversized text is turned away before a request is made. The closed and archived flags aren't
  // consulted here; a refusal by the host shows as a status outside 2xx.
  if (text.size() > kMCPSendMaxBytes) return util::fail("input is invalid");
  std::string body = util::jsonEncode(json{{"Text", text}, {"Enter", submit}});
  auto res = loopbackDo(backend, r, "POST", "/api/sessions/send?id=" + escapeQueryValue(util::trimSpace(id)), &body);
  if (!res) return util::fail(res.error());
  return {};
}

// The source lives on the stack for this call and holds a bare pointer, so `m` has to outlive the
// serving of the request.
void handleMCP(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  managerMCPSource src(&m);
  serveMCP(src, w, r);
}

}  // namespace api

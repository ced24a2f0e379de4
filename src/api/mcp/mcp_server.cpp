/*
 * Serves the Model Context Protocol as JSON-RPC over HTTP POST, offering the user's terminal
 * sessions as tools. serveMCP decodes the body, decides whether the request follows the modern or
 * the legacy revision, checks that against the configured mode and then dispatches on the method.
 * Tool calls go to callTool, which reaches sessions only through the mcpSessionSource it is given;
 * mcpResult and mcpError build the JSON-RPC replies. Nothing is remembered here between requests,
 * so a call that concerns one session must name it by session_id.
 */
#include "api/mcp/mcp_server.hpp"

#include <cmath>

#include "fabric/mcp_mode.hpp"
#include "util/json.hpp"
#include "util/runtime_info.hpp"
#include "util/strings.hpp"

namespace api {

namespace {

// Looked up inside params._meta; a non-empty string there is enough to make a request modern.
constexpr const char* kMetaVersionKey = "io.modelcontextprotocol/protocolVersion";
// mcpTools repeats this number as the schema's default for "lines", so the two must change
// together.
constexpr int kDefaultPreviewLines = 40;

json serverIdentity() { return json{{"name", "Tarvik"}, {"version", util::kAgentVersion}}; }
json serverMeta() { return json{{"io.modelcontextprotocol/serverInfo", serverIdentity()}}; }

// Replies can carry session text, so no-store keeps caches from holding them.
void writeRPC(net::ResponseWriter& w, int status, const json& body) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(util::jsonEncode(body) + "\n");
}

// A null pointer leaves the id out, while a pointer to a JSON null writes "id": null; the two
// cases must not be merged.
json replyBase(const json* id) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  if (id) out["id"] = *id;
  return out;
}

// The data of a -32022 error: it tells the client which versions it can retry with.
json unsupported(std::vector<std::string> supported, const std::string& requested) {
  return json{{"supported", supported}, {"requested", requested}};
}

// The decoded request. The id and params are kept as raw JSON, present or
// not, so an absent id stays absent and a null one stays null.
struct RPCRequest {
  // Set last, once the type checks have passed. The id is filled in before them, so a request that
  // fails them can still be answered under its own id.
  bool ok = false;
  bool hasId = false;
  json id;
  std::string jsonrpc;
  std::string method;
  bool hasParams = false;
  json params;
};

// Anything but a single object, a batch array included, comes back with ok false and no id. A null
// jsonrpc or method is let through as an empty string, which serveMCP then refuses.
RPCRequest decodeRPC(std::string_view body) {
  RPCRequest q;
  json v = util::jsonParse(body);
  if (v.is_discarded() || !v.is_object()) return q;
  if (const json* id = util::jfield(v, "id")) {
    q.hasId = true;
    q.id = *id;
  }
  const json* rpc = util::jfield(v, "jsonrpc");
  const json* method = util::jfield(v, "method");
  if ((rpc && !rpc->is_string() && !rpc->is_null()) || (method && !method->is_string() && !method->is_null())) return q;
  if (rpc && rpc->is_string()) q.jsonrpc = rpc->get<std::string>();
  if (method && method->is_string()) q.method = method->get<std::string>();
  if (const json* p = util::jfield(v, "params")) {
    q.hasParams = true;
    q.params = *p;
  }
  q.ok = true;
  return q;
}

// A loosely read argument: a member of another type counts as absent.
std::string argString(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fractions are cut, so 2.9 gives 2; 0.5, 200.5 and 201 are out of range and give 40 rather than
// the nearest limit. The range is checked before the cast because converting a double that does
// not fit an int is undefined.
int previewLines(const json& args) {
  auto it = args.find("lines");
  if (it == args.end() || !it->is_number()) return kDefaultPreviewLines;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 1 || v > 200) return kDefaultPreviewLines;
  return static_cast<int>(std::trunc(v));
}

// These member names are what clients see in the session list; session_id is the handle they pass
// back to preview and send.
json viewJSON(const mcpSessionView& v) {
  return json{{"session_id", v.session_id}, {"title", v.title},   {"provider", v.provider},
              {"workspace", v.workspace},   {"closed", v.closed}, {"archived", v.archived}};
}

// Checks the shape of the call, then handles the tool by name, each branch returning its own
// reply. The source's failures map to 502 for the list, 404 for a preview and 409 for a send.
void callTool(mcpSessionSource& src, net::ResponseWriter& w, net::Request& r, const json* id, bool modern,
              const RPCRequest& q) {
  // Used only for an unknown tool: legacy clients get that error under HTTP 200, modern ones under
  // 404.
  int notFound = modern ? 404 : 200;
  const json* params = q.hasParams ? &q.params : nullptr;
  if (!params || !params->is_object()) return mcpError(w, id, 400, -32602, "Invalid tool call");
  auto nameIt = params->find("name");
  auto argsIt = params->find("arguments");
  // Null passes here as if absent: a null name then fails as empty, while null arguments become an
  // empty object.
  if ((nameIt != params->end() && !nameIt->is_string() && !nameIt->is_null()) ||
      (argsIt != params->end() && !argsIt->is_object() && !argsIt->is_null()))
    return mcpError(w, id, 400, -32602, "Invalid tool call");
  std::string name = nameIt != params->end() && nameIt->is_string() ? nameIt->get<std::string>() : "";
  if (name.empty()) return mcpError(w, id, 400, -32602, "Invalid tool call");
  json args = argsIt != params->end() && argsIt->is_object() ? *argsIt : json::object();

  if (name == "tarvik.sessions.list") {
    auto list = src.List(r);
    // Only a failed lookup is an error; having no sessions is a normal result with an empty array.
    if (!list) return mcpError(w, id, 502, -32001, "Session host unavailable");
    json sessions = json::array();
    for (const auto& v : *list) sessions.push_back(viewJSON(v));
    return mcpResult(w, id, mcpTextResult(json{{"sessions", sessions}}));
  }
  if (name == "tarvik.sessions.preview") {
    std::string sid = argString(args, "session_id");
    auto text = src.Preview(r, sid, previewLines(args));
    if (!text) return mcpError(w, id, 404, -32602, "Unknown session_id");
    return mcpResult(w, id, mcpTextResult(json{{"session_id", sid}, {"preview", *text}}));
  }
  if (name == "tarvik.sessions.send") {
    // Tested on the call as well as in mcpTools, since a client may know the tool's name without
    // having seen it listed.
    if (!fabric::mcpWriteEnabled()) return mcpError(w, id, 403, -32601, "Write tools are disabled by the PC owner");
    std::string sid = argString(args, "session_id");
    auto sub = args.find("submit");
    // Only a JSON true presses Enter; "true" as a string, or 1, sends the text without it.
    bool submit = sub != args.end() && sub->is_boolean() && sub->get<bool>();
    if (!src.Send(r, sid, argString(args, "text"), submit))
      return mcpError(w, id, 409, -32602, "Session is not live or input is invalid");
    return mcpResult(w, id, mcpTextResult(json{{"session_id", sid}, {"accepted", true}, {"submitted", submit}}));
  }
  mcpError(w, id, notFound, -32602, "Unknown tool");
}

}  // namespace

// Yields "" as soon as a level is missing or has the wrong type, so callers may pass null or
// unchecked params. serveMCP takes "" to mean that no version was declared.
std::string mcpProtocolFromParams(const json* params) {
  if (!params || !params->is_object()) return "";
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return "";
  auto v = meta->find(kMetaVersionKey);
  if (v == meta->end() || !v->is_string()) return "";
  return std::string(util::trimSpace(v->get<std::string>()));
}

void mcpResult(net::ResponseWriter& w, const json* id, const json& result) {
  json out = replyBase(id);
  out["result"] = result;
  writeRPC(w, 200, out);
}

// The HTTP status and the JSON-RPC code are independent: a legacy request for an unknown method
// gets status 200 with code -32601. `data` appears in the error only when given.
void mcpError(net::ResponseWriter& w, const json* id, int status, int code, const std::string& message,
              const json* data) {
  json err{{"code", code}, {"message", message}};
  if (data) err["data"] = *data;
  json out = replyBase(id);
  out["error"] = std::move(err);
  writeRPC(w, status, out);
}

// The list is built anew for each request. Its schemas tell clients what to send, while callTool
// applies its own checks, so a limit such as the 200 lines has to be changed in previewLines too.
json mcpTools() {
  json readOnly{{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}};
  json tools = json::array();
  tools.push_back(
      json{{"name", "tarvik.sessions.list"},
           {"description",
            "List the user's Tarvik terminal sessions. Returns explicit session_id handles; it does not attach to or "
            "resize a PTY."},
           {"inputSchema", json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}},
           {"annotations", readOnly}});
  tools.push_back(json{
      {"name", "tarvik.sessions.preview"},
      {"description", "Read a plain-text preview of one Tarvik session by its explicit session_id handle."},
      {"inputSchema",
       json{{"type", "object"},
            {"properties",
             json{{"session_id", json{{"type", "string"}, {"description", "Handle returned by tarvik.sessions.list"}}},
                  {"lines", json{{"type", "integer"}, {"minimum", 1}, {"maximum", 200}, {"default", 40}}}}},
            {"required", json::array({"session_id"})},
            {"additionalProperties", false}}},
      {"annotations", readOnly}});
  // With writes off the tool is left out entirely, so clients see only the two read-only ones.
  if (fabric::mcpWriteEnabled()) {
    tools.push_back(json{
        {"name", "tarvik.sessions.send"},
        {"description",
         "Send text to a live Tarvik terminal session. Disabled unless the PC owner sets TARVIK_MCP_ALLOW_WRITE=1."},
        {"inputSchema", json{{"type", "object"},
                             {"properties", json{{"session_id", json{{"type", "string"}}},
                                                 {"text", json{{"type", "string"}, {"maxLength", 32768}}},
                                                 {"submit", json{{"type", "boolean"},
                                                                 {"default", false},
                                                                 {"description", "If true, also press Enter"}}}}},
                             {"required", json::array({"session_id", "text"})},
                             {"additionalProperties", false}}},
        {"annotations", json{{"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", false}}}});
  }
  return tools;
}

// Carries the same data twice, as encoded JSON in a text item and as structuredContent, so a
// client that reads only one of them loses nothing.
json mcpTextResult(const json& structured) {
  return json{{"resultType", "complete"},
              {"content", json::array({json{{"type", "text"}, {"text", util::jsonEncode(structured)}}})},
              {"structuredContent", structured},
              {"_meta", serverMeta()}};
}

// The mode is tested before the method, so when it is "off" a GET and a POST both get the same
// plain 404. An unreadable body is treated like an undecodable one and answered as Invalid
// Request.
void serveMCP(mcpSessionSource& src, net::ResponseWriter& w, net::Request& r) {
  std::string mode = fabric::mcpMode();
  if (mode == "off") return net::httpError(w, "404 page not found", 404);
  if (r.method != "POST") { return net::methodNotAllowed(w, "POST", "MCP uses POST"); }
  auto body = r.readBody(kMCPBodyCap);
  RPCRequest q = body ? decodeRPC(*body) : RPCRequest{};
  const json* id = q.hasId ? &q.id : nullptr;
  if (!q.ok || q.jsonrpc != "2.0" || q.method.empty()) return mcpError(w, id, 400, -32600, "Invalid Request");

  const json* params = q.hasParams ? &q.params : nullptr;
  std::string header(util::trimSpace(r.headers.get("MCP-Protocol-Version")));
  std::string metaVersion = mcpProtocolFromParams(params);
  // Clients of the legacy revision repeat the negotiated version in the
  // header on every request after initialize, so a header naming that
  // revision or an earlier one does not by itself make a request modern.
  bool modern = !metaVersion.empty() || q.method == "server/discover" || header > std::string(kMCPLegacyVersion);
  if (modern) {
    if (mode == "legacy") {
      json d = unsupported({kMCPLegacyVersion}, header);
      return mcpError(w, id, 400, -32022, "Unsupported protocol version", &d);
    }
    // A modern request must state its version in both places, server/discover included. Agreement
    // is tested before support: a mismatch gives -32602, while the same unknown version in both
    // gives -32022 with the supported list.
    if (header.empty() || metaVersion.empty() || header != metaVersion)
      return mcpError(w, id, 400, -32602, "MCP-Protocol-Version must match params._meta protocolVersion");
    if (header != kMCPModernVersion) {
      json d = unsupported({kMCPModernVersion, kMCPLegacyVersion}, header);
      return mcpError(w, id, 400, -32022, "Unsupported protocol version", &d);
    }
    if (!util::trimSpace(r.headers.get("Mcp-Session-Id")).empty())
      return mcpError(w, id, 400, -32600, "Mcp-Session-Id is not valid for 2026-07-28");
    // Set before the method is dispatched, so results and later errors carry the version, while
    // the refusals above do not.
    w.header().set("MCP-Protocol-Version", kMCPModernVersion);
  } else if (mode == "modern") {
    // A legacy request may name no version at all, so the word "legacy" stands in for the one
    // requested.
    json d = unsupported({kMCPModernVersion}, "legacy");
    return mcpError(w, id, 400, -32022, "Unsupported protocol version", &d);
  }

  const std::string& m = q.method;
  if (m == "initialize") {
    // Modern clients have no handshake; they learn versions and capabilities from server/discover.
    if (modern) return mcpError(w, id, 404, -32601, "Method not found");
    std::string asked;
    if (params && params->is_object()) {
      auto pv = params->find("protocolVersion");
      if (pv != params->end() && pv->is_string()) asked = pv->get<std::string>();
    }
    // An absent version, or one later than the legacy revision, is answered with the legacy
    // revision; one that sorts earlier is echoed as asked.
    std::string negotiated = asked.empty() || asked > std::string(kMCPLegacyVersion) ? kMCPLegacyVersion : asked;
    return mcpResult(w, id,
                     json{{"protocolVersion", negotiated},
                          {"capabilities", json{{"tools", json{{"listChanged", false}}}}},
                          {"serverInfo", serverIdentity()},
                          {"instructions", "Use explicit session_id handles."}});
  }
  // The ttlMs of 300000 is five minutes, so a client may go on showing an old list after the write
  // setting changes; the check in callTool still decides.
  if (m == "tools/list") {
    return mcpResult(w, id,
                     json{{"resultType", "complete"},
                          {"tools", mcpTools()},
                          {"_meta", serverMeta()},
                          {"ttlMs", 300000},
                          {"cacheScope", "private"}});
  }
  if (m == "server/discover") {
    return mcpResult(w, id,
                     json{{"resultType", "complete"},
                          {"supportedVersions", json::array({kMCPModernVersion, kMCPLegacyVersion})},
                          {"capabilities", json{{"tools", json::object()}}},
                          {"instructions",
                           "Read-only Tarvik session inspection. Application state is referenced only by explicit "
                           "session_id handles. Write is owner opt-in."},
                          {"ttlMs", 300000},
                          {"cacheScope", "private"},
                          {"_meta", serverMeta()}});
  }
  // A notification expects no JSON-RPC answer, so only the status is sent, with no body.
  if (m == "notifications/initialized") {
    w.writeHeader(202);
    return;
  }
  if (m == "tools/call") return callTool(src, w, r, id, modern, q);
  // Splits the status by revision just as callTool does for an unknown tool.
  mcpError(w, id, modern ? 404 : 200, -32601, "Method not found");
}

}  // namespace api

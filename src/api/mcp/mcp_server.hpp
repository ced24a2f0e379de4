#pragma once
// The MCP server at "/mcp": stateless JSON-RPC 2.0 over plain POSTs, one
// JSON reply per request, in the legacy ("2025-11-25") and the modern,
// stateless ("2026-07-28") protocol forms. Sessions are reached only
// through a session source, so the same code serves in the process that
// owns the sessions and in the ones that forward to it.
#include <string>
#include <vector>

#include "net/http.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace api {

// One session as the MCP tools show it.
struct mcpSessionView {
  std::string session_id;
  std::string title;
  std::string provider;
  std::string workspace;
  bool closed = false;
  bool archived = false;
};

// What the server sees of the sessions. Every operation gets the HTTP
// request of the MCP call (for the caller's address or headers).
class mcpSessionSource {
 public:
  virtual ~mcpSessionSource() = default;
  virtual util::Result<std::vector<mcpSessionView>> List(const net::Request& r) = 0;
  virtual util::Result<std::string> Preview(const net::Request& r, const std::string& id, int lines) = 0;
  virtual util::Status Send(const net::Request& r, const std::string& id, const std::string& text, bool submit) = 0;
};

inline constexpr const char* kMCPLegacyVersion = "2025-11-25";
inline constexpr const char* kMCPModernVersion = "2026-07-28";
inline constexpr size_t kMCPBodyCap = 262144;

// Serves one HTTP request at "/mcp".
void serveMCP(mcpSessionSource& src, net::ResponseWriter& w, net::Request& r);

// The tool descriptors as they stand now (the send tool only while writing
// is enabled).
json mcpTools();
// Wraps a structured tool result into the tool-call result object.
json mcpTextResult(const json& structured);
// `id` is the request's raw id, or nullptr when it had none.
void mcpResult(net::ResponseWriter& w, const json* id, const json& result);
void mcpError(net::ResponseWriter& w, const json* id, int status, int code, const std::string& message,
              const json* data = nullptr);
// The trimmed "io.modelcontextprotocol/protocolVersion" string of
// params._meta; "" when anything on the way is missing or of another type.
std::string mcpProtocolFromParams(const json* params);

}  // namespace api

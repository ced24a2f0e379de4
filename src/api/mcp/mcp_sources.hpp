#pragma once
// The two session sources of the MCP server: the process's own session
// manager, and the durable session host reached over loopback HTTP with the
// caller's own credentials.
#include <string>

#include "api/mcp/mcp_server.hpp"

namespace session {
class Manager;
}

namespace api {

inline constexpr size_t kMCPSendMaxBytes = 32768;

class managerMCPSource : public mcpSessionSource {
 public:
  explicit managerMCPSource(session::Manager* m) : m_(m) {}
  util::Result<std::vector<mcpSessionView>> List(const net::Request& r) override;
  util::Result<std::string> Preview(const net::Request& r, const std::string& id, int lines) override;
  util::Status Send(const net::Request& r, const std::string& id, const std::string& text, bool submit) override;

 private:
  session::Manager* m_;
};

class loopbackMCPSource : public mcpSessionSource {
 public:
  explicit loopbackMCPSource(std::string backend) : backend(std::move(backend)) {}
  util::Result<std::vector<mcpSessionView>> List(const net::Request& r) override;
  util::Result<std::string> Preview(const net::Request& r, const std::string& id, int lines) override;
  util::Status Send(const net::Request& r, const std::string& id, const std::string& text, bool submit) override;

  std::string backend;  // "host:port" of the durable session host
};

// The "/mcp" route of a process that owns its sessions.
void handleMCP(session::Manager& m, net::ResponseWriter& w, net::Request& r);

}  // namespace api

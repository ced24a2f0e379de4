#pragma once
// The `mcp-stdio` command: a child process for MCP clients that speak
// newline-delimited JSON-RPC over standard input and output. Each message is
// posted to the running agent's "/mcp" route with the owner token, and each
// reply written back as one line.
#include <iosfwd>
#include <string>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace agent {

inline constexpr size_t kMCPStdioMaxLine = 1u << 20;

// The owner token: the server's own (environment or token file), else the
// first non-blank of ".token" and "token" in `exeDir`; "" when none.
std::string localMCPTokenIn(const std::string& exeDir);
std::string localMCPToken();
// "host:port" of the agent. TARVIK_MCP_BACKEND must name a loopback host
// (the owner token goes over plain HTTP); an error says why it does not.
util::Result<std::string> localMCPBackend();
// One -32040 error line for the request `id` (nullptr: id null).
void writeMCPProxyError(std::ostream& out, const json* id, const std::string& reason);

// Forwards lines from `in` to `target` ("http://host:port/mcp") until `in`
// ends. Returns the exit status (always 0).
int runMCPStdioLoop(std::istream& in, std::ostream& out, std::ostream& err, const std::string& target,
                    const std::string& token, bool debug);
// The command: token, backend, then the loop over the process's stdio.
int runMCPStdioProxy();

}  // namespace agent

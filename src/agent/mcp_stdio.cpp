/*
 * Bridges JSON-RPC lines on standard input to an HTTP endpoint of the local agent. The proxy looks
 * up the token, then the backend address, and returns 1 if either fails; only then does the loop
 * start. The loop takes one line at a time through parse, post and reply before it reads the next,
 * so replies keep the order of the requests. Protocol lines go to the output stream alone and
 * diagnostics to the error stream, which keeps the output readable for the client.
 */
#include "agent/mcp_stdio.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "identity/auth.hpp"
#include "net/http_client.hpp"
#include "notify/client_token.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace agent {

namespace {

constexpr auto kBridgeTimeout = std::chrono::seconds(70);
constexpr size_t kReasonBodyBytes = 200;

std::string stripPrefix(std::string s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

// The host part of "host:port" (with or without a path after it).
std::string hostOf(std::string_view addr) {
  addr = addr.substr(0, addr.find('/'));
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:8080/mcp"
  // gives "::1", while "localhost:8080" falls through to the last colon and gives "localhost".
  if (addr.starts_with("[")) {
    auto end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = addr.rfind(':');
  // Without a colon, rfind gives npos and substr keeps the whole text.
  return std::string(addr.substr(0, colon));
}

enum class LineRead { Line, End, TooLong, Failed };

// Takes bytes straight from the stream buffer so that the size limit holds while the line grows;
// std::getline would gather it whole first. The newline is dropped. Input that ends without one
// still yields its last text as a Line, and the next call gives End.
LineRead readLine(std::istream& in, std::string& line) {
  line.clear();
  auto* buf = in.rdbuf();
  if (!buf) return LineRead::Failed;
  bool any = false;
  while (true) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) return any ? LineRead::Line : LineRead::End;
    any = true;
    if (c == '\n') return LineRead::Line;
    // Tested after the newline, so a line of exactly kMCPStdioMaxLine bytes still passes.
    if (line.size() >= kMCPStdioMaxLine) return LineRead::TooLong;
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace

std::string localMCPTokenIn(const std::string& exeDir) {
  if (std::string t = notify::findClientTokenIn(exeDir).token; !t.empty()) return t;
  // The bridge also takes a file named "token" beside the executable.
  if (exeDir.empty()) return "";
  auto raw = util::readFile(util::joinPath(exeDir, "token"), 1 << 16);
  return raw ? std::string(util::trimSpace(*raw)) : std::string();
}

std::string localMCPToken() {
  std::string exe = util::executablePath();
  return localMCPTokenIn(exe.empty() ? "" : util::dirName(exe));
}

util::Result<std::string> localMCPBackend() {
  std::string v(util::trimSpace(env::get("TARVIK_MCP_BACKEND")));
  if (!v.empty()) {
    v = stripPrefix(stripPrefix(v, "http://"), "https://");
    std::string host = hostOf(v);
    if (!identity::loopbackIP(host) && util::toLower(host) != "localhost")
      return util::fail("TARVIK_MCP_BACKEND must name a loopback address (the owner token is sent in clear): " + v);
    return v;
  }
  if (std::string s(util::trimSpace(env::get("TARVIK_SERVE_ADDR"))); !s.empty()) return s;
  return util::frontendAddr();
}

void writeMCPProxyError(std::ostream& out, const json* id, const std::string& reason) {
  json line{
      {"jsonrpc", "2.0"},
      {"id", id ? *id : json(nullptr)},
      {"error", json{{"code", -32040}, {"message", "Tarvik MCP unavailable"}, {"data", json{{"reason", reason}}}}}};
  out << util::jsonEncode(line) << '\n';
  out.flush();
}

int runMCPStdioLoop(std::istream& in, std::ostream& out, std::ostream& err, const std::string& target,
                    const std::string& token, bool debug) {
  std::string roomCap(util::trimSpace(env::get("TARVIK_ROOM_CAP")));
  std::string raw;
  LineRead rd;
  while ((rd = readLine(in, raw)) == LineRead::Line) {
    std::string line(util::trimSpace(raw));
    if (debug) err << "tarvik mcp: request bytes=" << line.size() << "\n";
    if (line.empty()) continue;
    auto decoded = util::jsonRead(line);
    // An object nested deeper than any message is still passed on: the agent
    // refuses it with its usual error, which the client then hears instead
    // of waiting. Its id cannot be known, so it reads null.
    bool tooDeep = !decoded && decoded.error() == util::kJsonTooDeep && line.front() == '{';
    if (!tooDeep && (!decoded || !decoded->is_object())) {
      if (debug) err << "tarvik mcp: invalid JSON-RPC request: not a JSON object\n";
      continue;
    }
    json msg = decoded ? std::move(*decoded) : json::object();
    auto idIt = msg.find("id");
    bool hasId = tooDeep || idIt != msg.end();
    json id = idIt != msg.end() ? *idIt : json(nullptr);
    // An id of 7 makes a request. A missing id or an explicit null does not, and the reply to such
    // a message is dropped below. A line nested too deep counts as a request, so that the agent's
    // refusal gets through.
    bool isRequest = tooDeep || (hasId && !id.is_null());

    net::ClientRequest req;
    req.method = "POST";
    req.url = target;
    req.timeout = kBridgeTimeout;
    // The line is sent as it came, not encoded again from `msg`, which is an empty object when the
    // line was nested too deep.
    req.body = line;
    req.headers.set("Authorization", "Bearer " + token);
    req.headers.set("Content-Type", "application/json");
    if (!roomCap.empty()) req.headers.set("X-Tarvik-Room-Cap", roomCap);
    auto res = net::httpDo(req);
    if (!res) {
      if (debug) err << "tarvik mcp: backend request failed: " << res.error() << "\n";
      writeMCPProxyError(out, hasId ? &id : nullptr, res.error());
      continue;
    }
    if (!isRequest) continue;
    // An object cut at the limit no longer parses, so an oversized reply reaches the client as an
    // error line and not as a fragment.
    std::string body = res->body.substr(0, kMCPStdioMaxLine);
    std::string trimmed(util::trimSpace(body));
    if (trimmed.empty()) {
      if (debug) err << "tarvik mcp: empty backend response status=" << res->status << "\n";
      writeMCPProxyError(out, &id, "empty HTTP response");
      continue;
    }
    // A refusal in plain text ("unauthorized") is no JSON-RPC reply; the
    // client would wait for its id forever.
    json reply = util::jsonParse(trimmed, util::kJsonOwnDocDepth);
    if (reply.is_discarded() || !reply.is_object()) {
      writeMCPProxyError(out, &id,
                         util::sprintf("HTTP %d: %s", res->status, trimmed.substr(0, kReasonBodyBytes).c_str()));
      continue;
    }
    out << trimmed << '\n';
    out.flush();
  }
  out.flush();
  // An overlong line ends the loop: its rest is still unread, so the next read would start in the
  // middle of a message.
  if (rd == LineRead::TooLong) {
    err << "tarvik mcp stdin: line longer than " << kMCPStdioMaxLine << " bytes\n";
  } else if (rd == LineRead::Failed) {
    err << "tarvik mcp stdin: read failed\n";
  } else if (debug) {
    err << "tarvik mcp: stdin EOF\n";
  }
  return 0;
}

int runMCPStdioProxy() {
  bool debug = util::trimSpace(env::get("TARVIK_MCP_DEBUG")) == "1";
  if (debug) {
    // Zeroed, so that a failed fstat prints mode 0 and not leftover memory.
    struct stat st {};
    int rc = ::fstat(0, &st);
    std::cerr << "tarvik mcp: stdin fd=0 stat=mode " << std::oct << st.st_mode << std::dec
              << " err=" << (rc == 0 ? "<nil>" : std::strerror(errno)) << "\n";
  }
  std::string token = localMCPToken();
  if (token.empty()) {
    std::cerr << "tarvik mcp: local owner token unavailable\n";
    return 1;
  }
  auto backend = localMCPBackend();
  if (!backend) {
    std::cerr << "tarvik mcp: " << backend.error() << "\n";
    return 1;
  }
  // Frees std::cin and std::cout from C stdio, so they may buffer on their own; the loop therefore
  // flushes after each reply it writes.
  std::ios::sync_with_stdio(false);
  return runMCPStdioLoop(std::cin, std::cout, std::cerr, "http://" + *backend + "/mcp", token, debug);
}

}  // namespace agent

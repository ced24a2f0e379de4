#pragma once
// The serving roles: the front end ("serve"), which proxies to the durable
// session host or serves in-process when no host can be had; the durable
// session host ("sessiond"); and the bare proxy ("proxy").
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "net/server.hpp"
#include "platform/port_free.hpp"
#include "util/result.hpp"

namespace session {
class Manager;
}

namespace agent {

struct Invocation;

// The durable host address a QUORVEL_BETA_SESSIOND value selects: "" for
// in-process serving ("off", "none", "false", "disabled", any case, blanks
// around); the default host address for "", "1", "on", "yes", "true",
// "default"; otherwise the trimmed value itself.
std::string sessiondTarget(std::string_view value);

// The host answers GET /health with 200 within 600 ms.
bool sessiondAlive(const std::string& addr);
// Starts "sessiond --addr <addr>" of this executable, detached, its output
// appended to "sessiond.log" beside the executable.
util::Status spawnSessiond(const std::string& addr);

// The steps of the host lookup (tests replace them).
struct SessiondLookup {
  std::function<bool(const std::string&)> alive = sessiondAlive;
  std::function<util::Status(const std::string&)> spawn = spawnSessiond;
  // The address can be bound now: nothing holds it, not even a host too
  // slow to answer (a second host would only replace its secret and fail).
  std::function<bool(const std::string&)> portFree = platform::tcpAddressFree;
  std::function<void(std::chrono::milliseconds)> sleep;  // default: a real sleep
  int probes = 120;
  std::chrono::milliseconds interval{100};
  FILE* out = stdout;
};
// Finds or starts the durable host; "" means serve in-process.
std::string resolveSessiond(const SessiondLookup& how = {});
std::string resolveSessiondFor(std::string_view settingValue, const SessiondLookup& how);

// Forwards every request to the host at `addr`, except "/api/pair/start" and
// "/mcp", which it answers itself after its own token check.
net::Handler proxyHandler(const std::string& addr);
// The server options of a hop that serves proxyHandler.
net::ServerOptions proxyServerOptions();

// Prints a line and flushes (serving roles' output often goes to a log).
void say(const std::string& line, FILE* out = stdout);

// The roles; each returns only on failure (the exit status).
int runServe(session::Manager& m, const std::string& listenAddr);
int runSessiond(session::Manager& m, const std::string& addr);
int runProxy(const std::string& listenAddr, const std::string& backendAddr);

// The words of the entry point (after its channel guard for "serve" and
// "sessiond").
int runServeWord(const Invocation& inv);
int runSessiondWord(const Invocation& inv);
int runProxyWord(const Invocation& inv);

}  // namespace agent

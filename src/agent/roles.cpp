#include "agent/roles.hpp"

#include <thread>

#include "agent/detach.hpp"
#include "agent/dispatch.hpp"
#include "agent/forward_secret.hpp"
#include "agent/state_upkeep.hpp"
#include "api/identity/pair_routes.hpp"
#include "api/mcp/mcp_sources.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/http_client.hpp"
#include "net/reverse_proxy.hpp"
#include "net/server.hpp"
#include "platform/open_files.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace agent {

void say(const std::string& line, FILE* out) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

namespace {

// The token check of the routes the proxy answers itself: lockout (429),
// then the bearer token, recorded for the address; a failure waits the
// failure delay and answers 401.
bool localAuth(net::ResponseWriter& w, net::Request& r) {
  std::string ip = identity::clientIP(r);
  if (identity::authLocked(ip)) {
    net::httpError(w, "too many attempts", 429);
    return false;
  }
  bool ok = identity::tokenOK(*identity::processStores()->devices, identity::httpTokenFromRequest(r));
  identity::authRecord(ip, ok);
  if (!ok) {
    identity::authTarpit(w);
    net::httpError(w, "unauthorized", 401);
    return false;
  }
  return true;
}

}  // namespace

std::string sessiondTarget(std::string_view value) {
  std::string trimmed(util::trimSpace(value));
  std::string lower = util::toLower(trimmed);
  if (lower == "off" || lower == "none" || lower == "false" || lower == "disabled") return "";
  if (lower.empty() || lower == "1" || lower == "on" || lower == "yes" || lower == "true" || lower == "default")
    return util::defaultSessiondAddr();
  return trimmed;
}

bool sessiondAlive(const std::string& addr) {
  auto res = net::httpGet("http://" + addr + "/health", std::chrono::milliseconds(600));
  return res && res->status == 200;
}

util::Status spawnSessiond(const std::string& addr) {
  std::string exe = util::executablePath();
  if (exe.empty()) return util::fail("cannot find the agent executable");
  std::string dir = util::dirName(exe);
  DetachedCommand cmd;
  // The running program itself, even when its file was replaced meanwhile.
  cmd.program = "/proc/self/exe";
  cmd.argv = {exe, "sessiond", "--addr", addr};
  // The host learns the clients the front end forwards from the front
  // end's secret (see forward_secret.hpp), never from a header a client
  // can write.
  cmd.env = env::environ();
  cmd.dir = dir;
  cmd.logPath = util::joinPath(dir, "sessiond.log");
  if (auto s = startDetached(cmd); !s) return s;
  say("sessiond auto-started (durable, detached): " + exe + " sessiond --addr " + addr + "\n");
  return {};
}

std::string resolveSessiondFor(std::string_view settingValue, const SessiondLookup& how) {
  std::string addr = sessiondTarget(settingValue);
  if (addr.empty()) return "";
  if (how.alive(addr)) return addr;
  if (how.portFree && !how.portFree(addr)) {
    // Something holds the port (a host paused or too busy to answer in
    // time): starting another would gain nothing, so wait for this one.
    say("sessiond at " + addr + " holds its port but did not answer yet; waiting for it\n", how.out);
  } else if (auto s = how.spawn(addr); !s) {
    say("sessiond auto-spawn failed, falling back to in-process: " + s.error() + "\n", how.out);
    return "";
  }
  for (int i = 0; i < how.probes; ++i) {
    if (how.alive(addr)) {
      say("sessiond is up at " + addr + " (durable; survives frontend restarts)\n", how.out);
      return addr;
    }
    if (how.sleep) how.sleep(how.interval);
    else std::this_thread::sleep_for(how.interval);
  }
  say("WARN: sessiond not healthy within ~12s at " + addr +
          " \xE2\x80\x94 serving IN-PROCESS this lifecycle; sessions created now are NOT durable. Restart this "
          "frontend to attach to the persistent host.\n",
      how.out);
  return "";
}

std::string resolveSessiond(const SessiondLookup& how) {
  return resolveSessiondFor(env::get("QUORVEL_BETA_SESSIOND"), how);
}

net::Handler proxyHandler(const std::string& addr) {
  // The host counts and sees each forwarded client as itself.
  net::ReverseProxyOptions po;
  po.forwardSecret = forwardSecretReader();
  // Without it a stopped host reads as an empty 502 to every client.
  po.unreachableText = "the session host (agent sessiond) is not answering at " + addr +
                       ": it was stopped or has crashed; restart this front end (make run) to start it again";
  net::Handler forward = net::reverseProxy(addr, po);
  return [forward, addr](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/api/pair/start") {
      if (!localAuth(w, r)) return;
      // Answered here: the front end may be the only process up while the
      // durable host restarts, and the claim meets it through the window file.
      net::whenBodyArrives(w, r, net::kBodyReadAhead, api::handlePairStart);
      return;
    }
    if (r.path == "/mcp") {
      if (!localAuth(w, r)) return;
      // Answered here, not forwarded: the sessions are read from the
      // durable host with the caller's own credentials.
      net::whenBodyArrives(w, r, net::kBodyReadAhead, [addr](net::ResponseWriter& w2, net::Request& r2) {
        api::loopbackMCPSource src(addr);
        api::serveMCP(src, w2, r2);
      });
      return;
    }
    // What the client wrote about itself goes no further: the host hears
    // of the client from this proxy alone.
    r.headers.remove("X-Forwarded-For");
    forward(w, r);
  };
}

net::ServerOptions proxyServerOptions() {
  // A hop in front of this one (`agent proxy` before the front end) that
  // proves its client with the host's secret is believed here too, so the
  // client it names is the one passed on, never this hop's own loopback.
  net::ServerOptions o;
  o.forwardSecretSource = forwardSecretReader();
  // The host judges each request (its token, its size) before the client's
  // body has come: a refusal reaches the client at once.
  o.handleAtHead = true;
  return o;
}

int runProxy(const std::string& listenAddr, const std::string& backendAddr) {
  prepareStateFolder();
  platform::raiseOpenFileLimit();
  // The banner comes after the bind and names the address really bound.
  auto srv = net::Server::start(listenAddr, proxyHandler(backendAddr), proxyServerOptions());
  util::Status st;
  if (srv) {
    say(util::sprintf("QUORVEL Beta proxy %s -> sessiond %s (sessions survive this process)\n", (*srv)->addr().c_str(),
                      backendAddr.c_str()));
    st = (*srv)->wait();
  } else st = util::fail(srv.error());
  say("proxy: " + (st ? std::string("server stopped") : st.error()) + "\n");
  return 1;
}

int runProxyWord(const Invocation& inv) { return runProxy(inv.listenAddr, inv.backendAddr); }

}  // namespace agent

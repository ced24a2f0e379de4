#include "agent/roles.hpp"

#include "agent/diagnostics.hpp"
#include "agent/dispatch.hpp"
#include "agent/forward_secret.hpp"
#include "agent/janitor_wiring.hpp"
#include "agent/signals.hpp"
#include "agent/state_upkeep.hpp"
#include "api/identity/anomaly.hpp"
#include "api/routes.hpp"
#include "fabric/fabric_store.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "mesh/lan_serve.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"
#include "platform/open_files.hpp"
#include "session/manager.hpp"
#include "session/persist.hpp"
#include "session/session.hpp"
#include "usage/usage.hpp"
#include "usage/usage_cache.hpp"
#include "util/env.hpp"
#include "util/thread_guard.hpp"

#include <functional>
#include <thread>

namespace agent {

namespace {
// A first run usually has no owner token: say so once, or every request's
// 401 is a mystery.
void warnWithoutOwnerToken(const std::string& role) {
  if (identity::expectedToken().empty())
    say(role +
        ": no owner token is set (QUORVEL_BETA_TOKEN or QUORVEL_BETA_TOKEN_FILE); requests without a device token "
        "answer 401\n");
}
// Binds `addr`, and only then prints the banner (which names the address
// really bound, so ":0" reports the port it got) and runs `afterBind`; serves
// until the listener ends. A failed bind prints why and nothing else.
util::Status serveAfterBanner(const std::string& addr, net::Handler h,
                              const std::function<std::string(const std::string& bound)>& banner,
                              const std::function<void(const std::string& bound)>& afterBind = {},
                              net::ServerOptions opts = {}) {
  auto srv = net::Server::start(addr, std::move(h), opts);
  if (!srv) return util::fail(srv.error());
  std::string bound = (*srv)->addr();
  say(banner(bound));
  if (afterBind) afterBind(bound);
  return (*srv)->wait();
}
// The fabric store is read as the host starts, on a thread of its own, so
// no request ever starts that read (one without credentials neither); a
// request that needs the store meanwhile waits for it.
void loadFabricStoreSoon() {
  std::thread(util::guarded("fabric load", [] { fabric::fabricStore(); })).detach();
}
}  // namespace

int runServe(session::Manager& m, const std::string& listenAddr) {
  warnWithoutOwnerToken("serve");
  prepareStateFolder();
  platform::raiseOpenFileLimit();
  std::string backend = resolveSessiond();
  bool lanOff = env::get("QUORVEL_BETA_LAN_OFF") == "1";
  // The LAN listener serves what loopback serves, on a thread of its own;
  // its failures only disable the LAN path.
  auto startLAN = [lanOff](net::Handler h) {
    if (lanOff) return;
    std::thread(util::guarded("lan serve", [h = std::move(h)] {
      try {
        mesh::runLANServe(h);
      } catch (const std::exception& e) { say(std::string("LAN-SERVE: ") + e.what() + "\n"); }
    })).detach();
  };
  util::Status st;
  if (!backend.empty()) {
    net::Handler h = proxyHandler(backend);
    st = serveAfterBanner(
        listenAddr, h,
        [&](const std::string& bound) {
          return "QUORVEL Beta proxy serving on " + bound + " -> sessiond " + backend + "\n";
        },
        [&](const std::string&) { startLAN(h); }, proxyServerOptions());
  } else {
    // In-process: these sessions are not persisted and do not outlive us.
    const identity::StoresPtr& stores = identity::processStores();
    startWiredJanitor(stores);
    usage::startUsageSeed();  // the saved usage cache, read before the first request needs it
    net::Mux mux = api::routes(m, {.fabric = nullptr, .identity = stores, .anomaly = api::processAnomalyCheck()});
    net::Handler h = withCrashDiagnostics(mux.handler());
    session::setHookBase(listenAddr);
    net::ServerOptions opts;
    opts.loops = &m.loops();
    // This process is the host here: `agent proxy` in front of it proves its
    // clients with this host's secret, as in front of the durable host, and
    // a client it names without the secret is refused, never taken for a
    // local one.
    ForwardSecretKeeper secret = forwardSecretKeeper();
    opts.forwardSecretSource = secret.source;
    st = serveAfterBanner(
        listenAddr, h, [](const std::string& bound) { return "QUORVEL Beta ptyd serving on " + bound + "\n"; },
        [&](const std::string& bound) {
          secret.publish();
          session::setHookBase(bound);  // the port really bound when ":0" was asked
          loadFabricStoreSoon();
          startLAN(h);
        },
        opts);
  }
  say("serve: " + (st ? std::string("server stopped") : st.error()) + "\n");
  return 1;
}

int runSessiond(session::Manager& m, const std::string& addr) {
  warnWithoutOwnerToken("sessiond");
  prepareStateFolder();
  platform::raiseOpenFileLimit();
  session::setHookBase(addr);  // before revival starts the restored sessions
  session::EnablePersistence(m);
  const identity::StoresPtr& stores = identity::processStores();
  startSignalFlush([&m, stores] {
    bool written = session::snapshotChanged(m, /*final=*/true);
    stores->shutdown();             // the audit log and last-seen data
    usage::persistTransferUsage();  // the counters of the last interval
    usage::persistRelayHealth();
    return written;
  });
  startWiredJanitor(stores);
  usage::startUsageSeed();  // the saved usage cache, read before the first request needs it
  net::Mux mux = api::routes(m, {.fabric = nullptr, .identity = stores, .anomaly = api::processAnomalyCheck()});
  // Connections share the consoles' loops: one pool for the whole host.
  // Clients our own front end forwards are counted as themselves.
  net::ServerOptions opts;
  opts.loops = &m.loops();
  // The secret is written for the front end only once the port is ours: a
  // second host that cannot bind leaves the running host's secret alone.
  ForwardSecretKeeper secret = forwardSecretKeeper();
  opts.forwardSecretSource = secret.source;
  util::Status st = serveAfterBanner(
      addr, mux.handler(),
      [](const std::string& bound) { return "QUORVEL Beta sessiond (durable session host) on " + bound + "\n"; },
      [&secret](const std::string& bound) {
        secret.publish();
        session::setHookBase(bound);
        loadFabricStoreSoon();
      },
      opts);
  say("sessiond: " + (st ? std::string("server stopped") : st.error()) + "\n");
  return 1;
}

int runServeWord(const Invocation& inv) { return runServe(*inv.manager, inv.listenAddr); }

int runSessiondWord(const Invocation& inv) { return runSessiond(*inv.manager, inv.hostAddr); }

}  // namespace agent

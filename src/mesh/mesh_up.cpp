/*
 * Starts a mesh node, retrying until an attempt succeeds or four have failed, and prints the
 * outcome and timing of each. Every attempt works out its control URL and login mode again and
 * asks for a new node; a failed one is closed before the pause. On success the running node moves
 * to the caller, who owns it from then on. Sleeping, node creation and printing can be replaced
 * through the options, so the loop can run without real waits or a network.
 */
#include "mesh/mesh_up.hpp"

#include <cstdio>
#include <thread>

#include "mesh/discovery.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_state.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace mesh {
namespace {

// Rounds to the nearest tenth of a second: 1249 ms gives 1200 and 1250 ms gives 1300.
std::string tenths(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return util::goDuration(std::chrono::milliseconds((ms + 50) / 100 * 100));
}

}  // namespace

util::Result<MeshUpResult> meshUp(const std::string& nodeName, const std::string& authKey, const MeshUpOptions& o) {
  auto sleep = o.sleep ? o.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto make = o.makeNode ? o.makeNode : newMeshNode;
  auto out = o.out ? o.out : [](const std::string& l) {
    std::fputs((l + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  std::string dir = stateDir(nodeName);
  auto start = util::steadyNow();
  // Carried in the node's configuration, never in the process environment
  // (other threads read the environment).
  bool forceLogin = false;
  std::chrono::milliseconds pause(3000);
  std::string lastErr;
  for (int attempt = 1; attempt <= 4; attempt++) {
    auto attemptStart = util::steadyNow();
    // Once set, the flag stays set for the remaining attempts, even if state has been written
    // meanwhile.
    if (!authKey.empty() && stateEmpty(dir)) forceLogin = true;
    std::string control = o.control ? *o.control : controlURL();
    if (attempt >= 3) {
      std::string standby(util::trimSpace(env::get("QUORVEL_CONTROL_FALLBACK")));
      if (!standby.empty()) {
        out(util::sprintf("MESH-UP: attempt %d falling over to standby control %s", attempt, standby.c_str()));
        // The standby replaces even a control URL given in the options; when it is blank, attempts
        // 3 and 4 keep the usual one.
        control = standby;
      }
    }
    auto node = make({nodeName, control, authKey, dir, forceLogin});
    auto st = node->up(o.attemptDeadline);
    if (st) {
      std::string ip = st->addresses.empty() ? "(none)" : st->addresses.front();
      // Saving the address is best effort: a failed write does not fail a node that is already up.
      if (o.saveAddress && ip != "(none)" && util::ensureDir(util::dirName(meshIPPath()), 0700))
        (void)util::writeFileAtomic(meshIPPath(), ip, 0600);
      out(node->describe());
      out(util::sprintf("MESH-UP-TIMING attempt=%d elapsed=%s result=ok ip=%s", attempt,
                        tenths(util::steadyNow() - attemptStart).c_str(), ip.c_str()));
      out(util::sprintf("MESH-UP-TIMING total=%s attempts=%d", tenths(util::steadyNow() - start).c_str(), attempt));
      return MeshUpResult{std::move(node), ip};
    }
    lastErr = st.error();
    out(util::sprintf("MESH-UP-TIMING attempt=%d elapsed=%s result=fail err=%s", attempt,
                      tenths(util::steadyNow() - attemptStart).c_str(), lastErr.c_str()));
    out(util::sprintf("MESH-UP-FAIL attempt %d/4: %s", attempt, lastErr.c_str()));
    node->close();
    // Saved state may be what failed, so the next attempt logs in afresh. Without a key that is
    // impossible, and the saved state is tried again.
    if (!authKey.empty()) forceLogin = true;
    sleep(pause);
    // Doubles 3 s to 6, 12 and 24; at 24 the limit is passed and growth stops.
    if (pause < std::chrono::seconds(20)) pause *= 2;
  }
  out("MESH-UP-FAIL (gave up after 4 attempts): " + lastErr);
  return util::fail(lastErr);
}

}  // namespace mesh

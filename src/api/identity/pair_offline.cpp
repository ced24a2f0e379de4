#include "api/identity/pair_offline.hpp"

#include <cstdio>

#include "identity/audit.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "mesh/agent_key.hpp"
#include "mesh/lan_cert.hpp"
#include "mesh/offline_payload.hpp"
#include "util/clock.hpp"
#include "util/timefmt.hpp"

namespace api {

int runPairOffline(const identity::Stores& stores, const std::vector<std::string>& args, std::string* out) {
  auto say = [out](const std::string& line) {
    if (out) {
      *out += line + "\n";
    } else {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  };
  std::string label = mesh::offlineLabel(args);
  auto cert = mesh::loadOrCreateLANCert();
  if (!cert) {
    say("pair-offline: cert load/create failed: " + cert.error());
    return 1;
  }
  // The payload hands the phone the agent's key to check discovery answers
  // against; without one there is nothing the phone could verify.
  std::string apub = mesh::agentPubB64();
  if (apub.empty()) {
    say("pair-offline: identity unavailable: the agent key could not be loaded (see the log)");
    return 1;
  }
  // Every check that can fail comes before the device is registered: a
  // failed run must leave no live device token behind.
  std::string ip = mesh::lanIPv4();
  if (ip.empty()) {
    say("pair-offline: no RFC1918 LAN IPv4 found — connect this PC to the LAN/Wi-Fi and retry");
    return 1;
  }
  identity::RegisterResult reg = stores.devices->Register("", label, "");
  if (!reg.err) {
    say("pair-offline: device store failed: " + reg.err.error());
    return 1;
  }
  mesh::offlinePayload p;
  p.ep = ip + ":" + mesh::lanPort();
  p.cert_sha256 = cert->fingerprint;
  p.tok = reg.token;
  p.apub = apub;
  p.exp = util::unixSeconds(util::now()) + 600;
  std::string text = mesh::encodeOfflinePayload(p);
  stores.audit->record("device.pair-offline", label + " " + p.ep, "");
  say("OFFLINE-PAYLOAD: " + text);
  say("LAN: https://" + p.ep + "/?t=" + p.tok);
  say("PIN: " + p.cert_sha256);
  say("TOKEN: " + p.tok);
  say("DEVICE: " + reg.device.ID + "  AGENT-PUB: " + apub);
  say("Offline LAN payload valid ~10m. Phone dials it on the SAME LAN; no internet/mesh needed.");
  return 0;
}

}  // namespace api

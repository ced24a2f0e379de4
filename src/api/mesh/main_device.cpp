/*
 * Shows and changes the fleet's main device in a store the caller passes in; the route itself uses
 * the one mainDevicePreference gives. A GET is answered before the admin check. A POST goes
 * through that check, the body checks, the store and the audit in this order, and answers with the
 * view read back from the store.
 */
#include "api/mesh/main_device.hpp"

#include <mutex>

#include "api/server_errors.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "mesh/agent_key.hpp"
#include "net/reply.hpp"
#include "util/json.hpp"

namespace api {

// `configured` tells a stored key from the fallback to this PC's own key, which look alike in
// `agent_pub`.
json mainDeviceView(const identity::mainDeviceStore& s) {
  auto rec = s.get();
  return json{{"agent_pub", rec.AgentPub.empty() ? mesh::agentPubB64() : rec.AgentPub},
              {"configured", !rec.AgentPub.empty()},
              {"updated", rec.Updated}};
}

void handleFleetMainDeviceStore(identity::mainDeviceStore& s, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") return net::writeJSON(w, mainDeviceView(s));
  if (r.method != "POST") { return net::methodNotAllowed(w, "GET, POST"); }
  if (!identity::callerMayAdminDevices(r)) return net::httpError(w, "device admin not permitted for main device", 403);
  auto body = r.readBody(2048);
  std::optional<json> doc;
  // A failed decode becomes null, which isn't an object, so it ends in the same 400 as a failed
  // read.
  if (body) doc = util::jsonDecodeFirst(*body).value_or(json());
  if (!doc || !doc->is_object()) return net::httpError(w, "bad request", 400);
  const json* pub = util::jfield(*doc, "agent_pub");
  if (pub && !pub->is_string() && !pub->is_null()) return net::httpError(w, "bad request", 400);
  // Missing, null and "" all become an empty key, which skips the format check below and goes to
  // the store as it is.
  const std::string agentPub = pub && pub->is_string() ? pub->get<std::string>() : "";
  // A key the client got wrong is its fault; any other failure is the
  // server's own files.
  if (!agentPub.empty() && !identity::validAgentPub(agentPub))
    return net::httpError(w, identity::kInvalidAgentPub, 400);
  auto rec = s.set(agentPub);
  if (!rec) return writeServerFailure(w, "fleet main device", rec.error());
  identity::auditOf(r).record("fleet.main_device", rec->AgentPub, identity::clientIP(r));
  net::writeJSON(w, mainDeviceView(s));
}

void handleFleetMainDevice(net::ResponseWriter& w, net::Request& r) {
  handleFleetMainDeviceStore(identity::mainDevicePreference(), w, r);
}

}  // namespace api

/*
 * Asks the broker for a fleet-join token on behalf of the tenant that this PC's key owns.
 * runFleetInvite loads the key, compares its tenant with the pinned one, signs the public key and
 * a timestamp, and posts them. The token is printed only when the broker's answer names the same
 * tenant, and each failure prints one line and returns 1.
 */
#include "mesh/fleet_invite.hpp"

#include <cstdio>

#include "mesh/agent_key.hpp"
#include "mesh/coordination.hpp"
#include "mesh/ed25519.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_state.hpp"
#include "net/http_client.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace mesh {

util::Result<std::string> loadAgentKeyNoCreate() {
  std::string path = agentKeyPath();
  auto data = util::readFile(path, 4096);
  if (!data)
    return util::fail(util::sprintf(
        "no agent key at %s (run on the PAIRED PC, with the same QUORVEL_BETA_AGENT_KEY as its running agent)",
        path.c_str()));
  if (data->size() != 64)
    return util::fail(util::sprintf("agent key at %s has size %zu, want %d", path.c_str(), data->size(), 64));
  return *data;
}

// The tenant is derived from the key itself, never from the pin, so a PC that joined another
// tenant gets an error here before anything is signed. An empty pin passes.
TenantCheck fleetInviteTenantCheck(const std::string& key64, const std::string& pinned) {
  TenantCheck c;
  c.own = tenantForPubkey(publicKeyText(key64));
  std::string p(util::trimSpace(pinned));
  if (!p.empty() && p != c.own)
    c.err = util::fail(util::sprintf(
        "this PC is pinned to tenant %s, but a fleet invite from it would target %s; run fleet-invite on the PC "
        "that OWNS %s",
        p.c_str(), c.own.c_str(), p.c_str()));
  return c;
}

int runFleetInvite(const std::vector<std::string>& args, std::string* out) {
  auto say = [out](const std::string& line) {
    if (out) {
      *out += line + "\n";
    } else {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  };
  std::optional<std::string> flag;
  // The bound leaves out the last word, so a trailing "--broker" without a value is ignored. With
  // "--broker a --broker b" the later value, b, wins.
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--broker") flag = args[i + 1];
  std::string base = brokerURL(flag);

  auto key = loadAgentKeyNoCreate();
  if (!key) {
    say("fleet-invite: " + key.error());
    return 1;
  }
  auto check = fleetInviteTenantCheck(*key, expectedMeshTenant());
  if (!check.err) {
    say("fleet-invite: " + check.err.error());
    return 1;
  }
  std::string pub = publicKeyText(*key);
  int64_t ts = util::unixSeconds(util::now());
  // The signature covers the same pub and ts that go into the body, so the two must not be
  // computed twice.
  auto sig = ed25519Sign(*key, fleetInviteMessage(pub, ts));
  if (!sig) {
    say("fleet-invite: " + sig.error());
    return 1;
  }
  if (auto s = checkBrokerURL(base); !s) {
    say("fleet/invite failed: " + s.error());
    return 1;
  }
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/fleet/invite";
  req.timeout = kCoordinationTimeout;
  req.maxBody = 1u << 20;
  req.headers.set("Content-Type", "application/json");
  // The signature is raw bytes, which JSON cannot carry, hence the base64.
  req.body = util::jsonEncode(json{{"AgentPubkey", pub}, {"Ts", ts}, {"Sig", util::base64Encode(*sig)}});
  auto res = net::httpDo(req);
  if (!res) {
    say("fleet/invite failed: " + res.error());
    return 1;
  }
  // Starts as an empty object so that a body that is not JSON still leads to the HTTP status line
  // below, with an empty error text.
  json doc = json::object();
  if (auto d = util::jsonDecodeFirst(res->body); d && d->is_object()) doc = std::move(*d);
  auto text = [&](const char* k) {
    const json* v = util::jfield(doc, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (res->status != 200) {
    say(util::sprintf("fleet/invite failed: HTTP %d %s", res->status, text("error").c_str()));
    return 1;
  }
  std::string tenant = text("tenant");
  // A token for another tenant would bring the second PC into the wrong fleet, so it is not shown.
  // A missing tenant is compared as "".
  if (tenant != check.own) {
    say("fleet-invite: broker answered tenant " + util::goQuote(tenant) + ", expected " + util::goQuote(check.own) +
        " \xE2\x80\x94 token withheld");
    return 1;
  }
  say("FLEET-JOIN: " + text("fleet_join"));
  say("TENANT: " + tenant);
  say("(2. PC'de 15dk i\xC3\xA7inde: agent pair --fleet-join <token>)");
  return 0;
}

}  // namespace mesh

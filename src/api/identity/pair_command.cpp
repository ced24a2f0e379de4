/*
 * Opens a pairing window from the command line, either by asking the agent already running on this
 * PC or by doing the whole exchange itself. In the second case the broker hands out a code and a
 * tenant, the mesh node is brought up to learn its address, the address is reported back, and the
 * window is armed locally before the code is printed. A tenant that conflicts with the node's
 * saved state stops the run or moves that state aside. A separate command only arms a window for a
 * given code.
 */
#include "api/identity/pair_command.hpp"

#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "api/identity/pair_routes.hpp"
#include "api/identity/qr_text.hpp"
#include "mesh/agent_key.hpp"
#include "mesh/coordination.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_state.hpp"
#include "mesh/mesh_up.hpp"
#include "mesh/org_files.hpp"
#include "mesh/pair_window.hpp"
#include "net/http_client.hpp"
#include "notify/client_token.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

// Appends to `out`, which it does not own, or writes to standard output when null. The flush shows
// each line at once, even while a later network step blocks.
struct Printer {
  std::string* out;
  void operator()(const std::string& text) const {
    if (out) {
      *out += text;
    } else {
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    }
  }
  void line(const std::string& text) const { (*this)(text + "\n"); }
};

void printWindow(const Printer& say, const std::string& code, const std::string& qrPayload, const std::string& ip,
                 const std::string& pub) {
  // The QR picture is optional: when none can be made, the text block still carries the payload.
  if (auto qr = qrText(qrPayload)) say("\n" + *qr + "\n");
  say(pairWindowBlock(code, qrPayload, ip, pub));
}

bool hasArg(const std::vector<std::string>& args, std::string_view a) {
  for (const auto& s : args)
    if (s == a) return true;
  return false;
}

// The value after the last "--broker" that has one.
std::optional<std::string> brokerFlag(const std::vector<std::string>& args) {
  std::optional<std::string> v;
  // Writing the bound as i + 1 < size keeps an empty list from underflowing and skips a trailing
  // flag with no value. Later matches overwrite earlier ones: "--broker a --broker b" gives b.
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--broker") v = args[i + 1];
  return v;
}

// The value after the first "--fleet-join" that has one, else QUORVEL_BETA_FLEET_JOIN.
std::string fleetJoinArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--fleet-join") return args[i + 1];
  return env::get("QUORVEL_BETA_FLEET_JOIN");
}

std::string localStamp() {
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::string errText(const std::string& e) { return e.empty() ? "<nil>" : e; }

}  // namespace

// Returns 0 to go on, 1 to move the old state aside, 2 to refuse. Saved "t1" against assigned "t2"
// gives 2, or 1 with a fleet token or --fresh. A blank on either side is no conflict and gives 0.
int pairTenantAction(const std::string& persisted, const std::string& assigned, bool fleetJoin, bool fresh) {
  std::string_view p = util::trimSpace(persisted), a = util::trimSpace(assigned);
  if (p.empty() || a.empty() || p == a) return 0;
  return (fleetJoin || fresh) ? 1 : 2;
}

std::string pairWindowBlock(const std::string& code, const std::string& qrPayload, const std::string& ip,
                            const std::string& pub) {
  // The ten minutes are fixed text and must match the 600 seconds runPair arms the window for.
  return "PAIR-CODE: " + code + "\nQR-PAYLOAD: " + qrPayload + "\nAGENT-IP: " + ip + "\nAGENT-PUB: " + pub +
         "\nWindow open 10m. Scan from the phone app.\n";
}

// Returns false without printing on any failure, such as no client token, no agent answering or an
// incomplete reply, which lets runPair fall back to its own exchange.
bool printRunningAgentPairWindow(std::string* out) {
  std::string token = notify::clientToken();
  if (token.empty()) return false;
  std::string url = env::get("QUORVEL_BETA_LOCAL_PAIR_URL");
  if (url.empty()) url = "http://" + util::frontendAddr() + "/api/pair/start?fresh=1";
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout = std::chrono::seconds(5);
  req.maxBody = 1u << 20;
  req.headers.set("Authorization", "Bearer " + token);
  auto res = net::httpDo(req);
  if (!res || res->status != 200) return false;
  auto doc = util::jsonDecodeFirst(res->body);
  if (!doc || !doc->is_object()) return false;
  auto text = [&](const char* k) {
    const json* v = util::jfield(*doc, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string code = text("code"), qr = text("qr_payload");
  // Only the code and the payload are required; a missing address or key is printed as an empty
  // field.
  if (code.size() != 6 || qr.empty()) return false;
  printWindow(Printer{out}, code, qr, text("agent_ip"), text("agent_pub"));
  return true;
}

int runPair(const std::vector<std::string>& args, std::string* out) {
  Printer say{out};
  const bool fresh = hasArg(args, "--fresh");
  // Any of the three flags asks for something the running agent is not told about, so they skip
  // this shortcut. The flag alone is enough, with or without a value.
  if (!hasArg(args, "--broker") && !hasArg(args, "--fleet-join") && !fresh && printRunningAgentPairWindow(out))
    return 0;
  std::string broker = mesh::brokerURL(brokerFlag(args));
  std::string fleetJoin = fleetJoinArg(args);

  auto client = mesh::CoordinationClient::create(broker);
  if (!client) {
    say.line("pair/start failed: " + client.error());
    return 1;
  }
  mesh::PairStartRequest req;
  req.AgentPubkey = mesh::agentPubB64();
  req.Hostname = osHostname();
  if (req.Hostname.empty()) req.Hostname = "qz-pc";
  req.Account = mesh::loadAccount();
  req.Invite = mesh::loadInviteToken();
  req.FleetJoin = fleetJoin;
  // The client reports the status inside its error text; a transport
  // failure has none.
  auto reply = client->pairStart(req);
  if (!reply) {
    say.line("pair/start failed: " + errText(reply.error()));
    return 1;
  }
  // Both are needed further on: pairing_id to report the address, and the code to arm the window.
  if (reply->code.empty() || reply->pairing_id.empty()) {
    say.line("pair/start: malformed response");
    return 1;
  }
  // The membership is saved before the mesh steps, so it remains even if one of them fails and the
  // command exits with 1.
  if (!reply->member_token.empty()) {
    mesh::saveMemberToken(reply->member_token);
    if (!reply->account.empty()) mesh::saveAccountFile(reply->account);
    say.line("Joined org as " + reply->role);
  }

  std::string ip = env::get("QUORVEL_BETA_PAIR_FAKE_IP");
  // A preset address replaces the entire mesh step: no tenant check, no node start and no saved
  // pairing.
  if (ip.empty()) {
    std::string node = mesh::nodeHostname();
    std::string dir = mesh::stateDir(node);
    std::string assigned(util::trimSpace(reply->tenant));
    std::string persisted;
    // With no state on disk `persisted` stays empty, so a first pairing never counts as a tenant
    // conflict.
    if (!mesh::stateEmpty(dir)) persisted = mesh::persistedMeshTenant(dir).value_or("");
    int action = pairTenantAction(persisted, assigned, !fleetJoin.empty(), fresh);
    if (action == 1) {
      std::string moved = dir + ".bak-" + localStamp();
      std::error_code ec;
      // This must succeed before meshUp, which would otherwise start on the old tenant's state.
      // Renaming keeps that state under a time-stamped name instead of deleting it.
      std::filesystem::rename(dir, moved, ec);
      if (ec) {
        say.line("pair: could not move old mesh state aside: " + ec.message());
        return 1;
      }
      say.line(util::sprintf("pair: old mesh state (tenant %s) moved to %s", persisted.c_str(), moved.c_str()));
    } else if (action == 2) {
      say.line(util::sprintf("PAIR-REFUSED: this PC's mesh node is in tenant %s but the broker assigned %s.",
                             persisted.c_str(), assigned.c_str()));
      say.line("Re-homing would orphan every phone paired to this PC. To move it on purpose run");
      say.line("  agent pair --fleet-join <token>   (join another PC's tenant)");
      say.line("  agent pair --fresh                (start over in this PC's own tenant)");
      // A status of its own lets a caller tell this refusal from an ordinary failure, which is 1.
      return 3;
    }
    // The control URL travels in the node's configuration: setting it in
    // the process environment would race the threads that read it.
    mesh::MeshUpOptions opts;
    opts.control = reply->control_url;
    // `say` is captured by value, which copies just the pointer to the caller's string.
    if (out) opts.out = [say](const std::string& l) { say.line(l); };
    auto up = mesh::meshUp(node, reply->agent_preauth_key, opts);
    if (!up) return 1;
    ip = up->ip;
    // Only the address is needed from here on, so the node does not stay up while the window is
    // open.
    up->node->close();
    // The broker's assignment wins, then the tenant saved earlier, then the expected one. The
    // state is read again below because a move aside or meshUp may have changed it since
    // `persisted` was read.
    std::string tenant = !assigned.empty() ? assigned : !persisted.empty() ? persisted : mesh::expectedMeshTenant();
    // The host's own overlay node logs in nowhere, so nothing else records
    // the tenant in its state: without it the tenant guard of mesh-serve and
    // the move-aside of a re-pair would never see this pairing.
    if (!tenant.empty() && mesh::persistedMeshTenant(dir).value_or("") != tenant) {
      if (auto s = mesh::writeMeshState(dir, tenant, ip); !s) {
        say.line("pair: could not save the mesh node state: " + s.error());
        return 1;
      }
    }
    mesh::savePairing(reply->control_url, tenant);
  }

  // The broker gets the address before the window is armed, and the code is printed only when both
  // have succeeded, so no code is shown that the phone could not use.
  if (auto s = client->agentReady(reply->pairing_id, ip); !s) {
    say.line("pair/agent-ready failed: " + errText(s.error()));
    return 1;
  }
  if (auto s = mesh::armPairWindow(reply->code, std::chrono::seconds(600)); !s) {
    say.line("arm window failed: " + s.error());
    return 1;
  }
  printWindow(say, reply->code, broker + "/q?code=" + reply->code, ip, mesh::agentPubB64());
  return 0;
}

int runPairArm(const std::vector<std::string>& args, std::string* out) {
  Printer say{out};
  if (args.empty()) {
    say.line("usage: agent pair-arm <code> [ttlSeconds]");
    return 2;
  }
  long long ttl = 600;
  if (args.size() > 1) {
    long long v = 0;
    const std::string& a = args[1];
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    // The whole argument must be a number of at least 1: "90" gives 90 seconds, while "90s", "0"
    // and "-5" keep 600. The line printed below shows the value in force.
    if (ec == std::errc() && p == a.data() + a.size() && v >= 1) ttl = v;
  }
  if (auto s = mesh::armPairWindow(args[0], std::chrono::seconds(ttl)); !s) {
    say.line("arm failed: " + s.error());
    return 1;
  }
  say.line(util::sprintf("pairing window armed: code=%s ttl=%llds", args[0].c_str(), ttl));
  say.line("agent_ed25519_pub=" + mesh::agentPubB64());
  return 0;
}

}  // namespace api

/*
 * Reports this PC to clients and runs a broadcast command in a new shell session. The report is
 * built anew for each request from host, key, session and workspace data. A broadcast is parsed,
 * then either planned or run; the plan path returns before anything is created or recorded, and
 * the session manager is asked for a session only after an explicit confirm.
 */
#include "api/mesh/fleet_routes.hpp"

#include <sys/utsname.h>

#include "api/identity/pair_routes.hpp"
#include "api/mesh/main_device.hpp"
#include "api/sessions/sessions_routes.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "mesh/agent_key.hpp"
#include "net/reply.hpp"
#include "runs/known_workspaces.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/shells.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/runtime_info.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace api {

std::string fleetRole() {
  std::string v(util::trimSpace(env::get("QUORVEL_BETA_FLEET_ROLE")));
  return v.empty() ? "host" : v;
}

// "x86_64" gives "amd64"; a failed uname gives "", and the badge in hostReport is then just
// "linux/".
std::string hostArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return m;
}

std::string broadcastTitle(const std::string& cmd) {
  std::string t = "broadcast: " + cmd;
  // Characters, not bytes: a cut inside a UTF-8 sequence would leave a
  // broken title.
  size_t chars = 0, cut = std::string::npos;
  for (size_t i = 0; i < t.size(); i++) {
    // Bytes of the form 10xxxxxx continue a character and aren't counted, so `cut` lands on the
    // first byte of character 61. The prefix takes 11 characters, which leaves 49 for the command;
    // a title of exactly 60 stays uncut.
    if (((unsigned char)t[i] & 0xC0) == 0x80) continue;
    if (chars == 60) {
      cut = i;
      break;
    }
    chars++;
  }
  if (cut == std::string::npos) return t;
  return t.substr(0, cut) + "\xE2\x80\xA6";
}

ordered_json hostReport(session::Manager& m) {
  ordered_json shells = ordered_json::array();
  for (const auto& s : session::windowsShells()) shells.push_back(session::shellInfoJSON(s));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(util::now() - util::processStartTime()).count();
  std::string arch = hostArch();
  ordered_json out;
  out["hostname"] = osHostname();
  out["label"] = session::hostLabel();
  out["channel"] = util::runtimeChannel();
  out["os"] = "linux";
  out["arch"] = arch;
  out["arch_badge"] = "linux/" + arch;
  out["version"] = util::kAgentVersion;
  out["agent_pub"] = mesh::agentPubB64();
  out["main_device"] = mainDeviceView(identity::mainDevicePreference());
  out["sessions"] = m.List().size();
  // A start time later than the current clock reading would give a negative age, which is reported
  // as 0.
  out["uptime_secs"] = secs < 0 ? 0 : secs;
  out["capabilities"] = session::capabilities();
  out["shells"] = shells;
  out["fleet_role"] = fleetRole();
  out["workspaces"] = runs::knownWorkspaces(m);
  return out;
}

void handleWhoami(session::Manager& m, net::ResponseWriter& w, net::Request& r) { net::writeJSON(w, hostReport(m)); }

void handleFleetBroadcast(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return net::methodNotAllowed(w, "POST");
  auto body = r.readBody(4096);
  std::optional<json> doc;
  if (body) {
    auto d = util::jsonDecodeFirst(*body);
    if (d && d->is_object()) doc = std::move(*d);
  }
  if (!doc) return net::httpError(w, "bad request", 400);
  const json* cmdv = util::jfield(*doc, "cmd");
  const json* dry = util::jfield(*doc, "dryRun");
  const json* conf = util::jfield(*doc, "confirm");
  // Null counts as absent, but another wrong type is refused rather than read as false, so a
  // "confirm" of "yes" gets 400 and no plan.
  if ((cmdv && !cmdv->is_string() && !cmdv->is_null()) || (dry && !dry->is_boolean() && !dry->is_null()) ||
      (conf && !conf->is_boolean() && !conf->is_null()))
    return net::httpError(w, "bad request", 400);
  std::string cmd(util::trimSpace(cmdv && cmdv->is_string() ? cmdv->get<std::string>() : ""));
  if (cmd.empty()) return net::httpError(w, "cmd required", 400);
  bool hasDry = dry && dry->is_boolean();
  bool dryRun = hasDry && dry->get<bool>();
  bool confirm = conf && conf->is_boolean() && conf->get<bool>();
  // Planning is the default: with neither flag, or with dryRun true even beside confirm true, the
  // run is only described. dryRun false without confirm gets the 400 below. The command runs when
  // confirm is true and dryRun is false or absent.
  if (dryRun || (!hasDry && !confirm)) {
    net::writeJSON(w,
                   json{{"plan", {{"host", osHostname()}, {"shell", "cmd"}, {"cwd", util::homeDir()}, {"cmd", cmd}}}});
    return;
  }
  if (!confirm) return net::httpError(w, "confirm required", 400);
  // Tested on the run path alone, so a plan is still given at the limit; with 32 sessions in the
  // list the next one is refused.
  if (m.List().size() >= kBroadcastSessionLimit) return net::httpError(w, "session limit reached", 429);
  // "cmd" names the user's shell on this system.
  auto s = m.Create("cmd", broadcastTitle(cmd), "", "", 120, 30);
  if (!s) return net::httpError(w, s.error(), 500);
  // Has to come before the command is written, so that a session turned away here never receives
  // it.
  if (!keepOrRefuse(m, *s, w)) return;
  (*s)->writeRaw(cmd + "\r");
  identity::auditOf(r).record("fleet.broadcast", (*s)->ID + " " + cmd, identity::clientIP(r));
  net::writeJSON(w, json{{"sessionId", (*s)->ID}});
}

}  // namespace api

/*
 * Builds one health report from the service status, the provider list and the running host's
 * diagnostics, and prints it as JSON or as a short table. collectDoctorJSON turns each finding
 * into a named check and clears `healthy` only for failures; fetchLocalDiag supplies the redacted
 * host document, whose absence is just a warning. runDoctor parses that same report text back, so
 * both output forms and the exit status agree.
 */
#include "ops/doctor.hpp"

#include "diag/diagnostics.hpp"
#include "mesh/mesh_node.hpp"
#include "net/http_client.hpp"
#include "notify/client_token.hpp"
#include "ops/cli_args.hpp"
#include "ops/providers.hpp"
#include "ops/status.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace ops {

namespace {

// `status` is "pass", "warn", "fail" or "not configured"; only "fail" makes the report unhealthy.
// An empty message is left out of the JSON.
struct doctorCheck {
  std::string name, status, message;
};

std::string pad(std::string_view s, size_t n) {
  std::string out(s);
  if (out.size() < n) out.resize(n, ' ');
  return out;
}

// The mesh node binds to the host's own overlay address: with no such
// address and no guard address set by hand, there is nothing to run.
bool overlayConfigured() {
  // A guard address set by hand is enough by itself; one made of blanks counts as unset.
  if (!util::trimSpace(env::get("QUORVEL_BETA_MESH_GUARD")).empty()) return true;
  return mesh::hostOverlayPresent();
}

}  // namespace

util::Result<std::string> fetchLocalDiag() {
  std::string base(util::trimSpace(env::get("QUORVEL_BETA_HOOK_URL")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = "http://" + util::defaultSessiondAddr();
  net::ClientRequest req;
  req.url = base + "/api/diag";
  req.timeout = std::chrono::seconds(3);
  // Bodies past the cap are cut, not refused: a cut document then fails to
  // decode below.
  req.maxBody = 64u << 20;
  if (std::string tok = notify::clientToken(); !tok.empty()) req.headers.set("Authorization", "Bearer " + tok);
  auto res = net::httpDo(req);
  if (!res) return util::fail(diag::redactDiagnostic(res.error(), redactionSecrets()));
  if (res->status == 401) return util::fail("status 401: " + notify::clientTokenHint());
  if (res->status != 200) return util::fail("status " + std::to_string(res->status));
  // Keeps the first 256 KiB. A longer document is cut mid-structure and is then normally reported
  // as invalid JSON by the next check.
  std::string body = res->body.substr(0, 262144);
  if (!util::jsonValid(body, util::kJsonOwnDocDepth)) return util::fail("invalid JSON response");
  std::string red = diag::redactDiagnostic(body, redactionSecrets());
  // Redaction edits plain text and could break the syntax, so the result is checked again before
  // collectDoctorJSON parses it into the report.
  if (!util::jsonValid(red, util::kJsonOwnDocDepth)) return util::fail("diagnostic response was not safe to encode");
  return red;
}

std::string collectDoctorJSON() {
  statusReport st = collectStatus();
  auto providers = collectProviders();
  bool healthy = true;
  std::vector<doctorCheck> checks;
  std::pair<const char*, const statusService*> services[] = {
      {"sessiond", &st.Sessiond}, {"serve", &st.Serve}, {"mesh_guard", &st.MeshGuard}};
  for (auto [name, svc] : services) {
    if (svc->up) {
      checks.push_back({name, "pass", svc->address});
    } else if (svc == &st.MeshGuard && !overlayConfigured()) {
      checks.push_back({name, "not configured", "no overlay interface (100.64.0.0/10) on this host"});
    } else {
      checks.push_back({name, "fail", svc->address + " is not listening"});
      healthy = false;
    }
  }
  if (!st.Paired) checks.push_back({"pairing", "warn", "this agent has not been paired"});
  for (const auto& p : st.Problems) {
    checks.push_back({"channel:" + p.check, "fail", "want " + util::goQuote(p.want) + ", got " + util::goQuote(p.got)});
    healthy = false;
  }
  // This variable hides the namespace of the same name, but `diag::` below still finds the
  // namespace, because lookup before `::` ignores variables.
  auto diag = fetchLocalDiag();
  if (diag) checks.push_back({"client_diag", "pass", ""});
  else checks.push_back({"client_diag", "warn", diag::redactDiagnostic(diag.error(), redactionSecrets())});

  ordered_json checksJSON = ordered_json::array();
  for (const auto& c : checks) {
    ordered_json o{{"name", c.name}, {"status", c.status}};
    if (!c.message.empty()) o["message"] = c.message;
    checksJSON.push_back(o);
  }
  ordered_json report{
      {"schema", 1},          {"generated_at", util::rfc3339(util::now())},
      {"healthy", healthy},   {"status", statusJSON(st)},
      {"checks", checksJSON}, {"providers", ordered_json::parse(util::jsonEncode(providersJSON(providers)))}};
  // The key is absent when the fetch failed; the "client_diag" check then carries the reason.
  if (diag) report["client_diagnostics"] = util::jsonParseOrdered(*diag, util::kJsonOwnDocDepth);
  return util::jsonEncode(report);
}

int runDoctor(const std::vector<std::string>& args) {
  std::string text = collectDoctorJSON();
  json r = json::parse(text);
  // Warnings still exit 0: an unpaired agent with no failed check counts as healthy.
  const int code = r["healthy"].get<bool>() ? 0 : 1;
  if (wantsJSON(args)) {
    writeOut(text + "\n");
    return code;
  }
  std::string out = std::string("Tarvik doctor: healthy=") + (r["healthy"].get<bool>() ? "true" : "false") +
                    " channel=" + r["status"]["channel"].get<std::string>() +
                    " paired=" + (r["status"]["paired"].get<bool>() ? "true" : "false") + "\n";
  for (const auto& c : r["checks"]) {
    std::string msg = c.contains("message") ? c["message"].get<std::string>() : "";
    // Fourteen columns just fit "NOT CONFIGURED"; a longer name is not cut and shifts its message
    // right.
    out += "  " + pad(util::toUpper(c["status"].get<std::string>()), 14) + " " + pad(c["name"].get<std::string>(), 20) +
           " " + msg + "\n";
  }
  out += "  providers: " + std::to_string(r["providers"].size()) + " discovered\n";
  writeOut(out);
  return code;
}

}  // namespace ops

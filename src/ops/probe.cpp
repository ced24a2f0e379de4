/*
 * Turns a probe kind into a JSON report and prints it raw or as aligned text. runProbe hands its
 * first argument to collectProbe, which asks the local status, the harness list or outside
 * endpoints; an endpoint with an address goes through probeHTTP and getFollowing. A missing server
 * address becomes a failed endpoint inside the report, while an unknown kind gives an error and no
 * report. The report's "ok" decides the exit code.
 */
#include "ops/probe.hpp"

#include "diag/diagnostics.hpp"
#include "mesh/coordination.hpp"
#include "mesh/mesh_state.hpp"
#include "net/http_client.hpp"
#include "ops/cli_args.hpp"
#include "ops/providers.hpp"
#include "ops/status.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace ops {

namespace {

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Leaves out the url, status code and error when they are empty or 0, so readers need defaults for
// those keys; name, ok and latency_ms are present in each object.
ordered_json endpointJSON(const endpointProbe& e) {
  ordered_json o{{"name", e.name}};
  if (!e.url.empty()) o["url"] = e.url;
  o["ok"] = e.ok;
  if (e.statusCode) o["status_code"] = e.statusCode;
  o["latency_ms"] = e.latencyMs;
  if (!e.error.empty()) o["error"] = e.error;
  return o;
}

std::string padTo(std::string s, size_t n) {
  while (s.size() < n) s += ' ';
  return s;
}

// Redirects are followed (up to ten hops), as a browser would.
util::Result<net::ClientResponse> getFollowing(std::string url, std::chrono::steady_clock::time_point deadline) {
  for (int hop = 0; hop < 10; ++hop) {
    net::ClientRequest req;
    req.url = url;
    req.maxBody = 64u << 20;
    // One deadline covers the whole chain: if the first hop takes 2 of 5 seconds, the next request
    // gets the remaining 3.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return util::fail("timeout");
    req.timeout = left;
    auto res = net::httpDo(req);
    if (!res) return res;
    std::string loc = res->headers.get("Location");
    // Only a 3xx with a Location leads on; 304 means not modified, so it is an answer in itself.
    if (res->status < 300 || res->status >= 400 || loc.empty() || res->status == 304) return res;
    if (loc.starts_with("/")) {
      size_t scheme = url.find("://");
      size_t pathStart = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
      url = (pathStart == std::string::npos ? url : url.substr(0, pathStart)) + loc;
    } else if (loc.starts_with("http://") || loc.starts_with("https://")) {
      url = loc;
    } else {
      return res;
    }
  }
  return util::fail("stopped after 10 redirects");
}

constexpr const char* kNoCoordination =
    "no coordination server is set: pair with `agent pair --broker <url>` (or QUORVEL_BETA_BROKER), or set "
    "QUORVEL_CONTROL";

// A probe that could not be made because there is nothing to ask.
endpointProbe unconfigured(const std::string& name) {
  endpointProbe e;
  e.name = name;
  e.error = kNoCoordination;
  return e;
}

}  // namespace

endpointProbe probeHTTP(const std::string& name, const std::string& url) {
  endpointProbe e;
  e.name = name;
  e.url = url;
  auto start = std::chrono::steady_clock::now();
  auto res = getFollowing(url, start + std::chrono::seconds(5));
  // Taken before the error check, so a failed probe reports its time too; followed redirects are
  // included.
  e.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!res) {
    e.error = diag::redactDiagnostic(res.error(), redactionSecrets());
    return e;
  }
  e.statusCode = res->status;
  // A 3xx can still arrive here, when getFollowing had nothing it could follow, and it counts as
  // reachable.
  e.ok = res->status >= 200 && res->status <= 399;
  return e;
}

util::Result<ordered_json> collectProbe(const std::string& kind) {
  ordered_json r{{"schema", 1}, {"generated_at", util::rfc3339(util::now())}, {"kind", kind}};
  std::vector<endpointProbe> endpoints;
  std::vector<providerSummary> providers;
  bool ok = false;
  // Unset means pairing was not asked about, which keeps "paired" out of the report; false is a
  // real answer.
  std::optional<bool> paired;
  if (kind == "pairing") {
    statusReport st = collectStatus();
    paired = st.Paired;
    std::string control = trimSlash(mesh::controlURL());
    endpoints.push_back(control.empty() ? unconfigured("control") : probeHTTP("control", control + "/health"));
    ok = st.Paired && endpoints.back().ok;
  } else if (kind == "providers") {
    providers = collectProviders();
    ok = true;
  } else if (kind == "relay") {
    std::string raw = env::get("TARVIK_RELAY_URLS");
    std::vector<std::string> urls;
    if (util::trimSpace(raw).empty()) {
      for (std::string base : {trimSlash(mesh::controlURL()), trimSlash(mesh::brokerURL(std::nullopt))})
        if (!base.empty()) urls.push_back(base + "/derp/probe");
      if (urls.empty()) endpoints.push_back(unconfigured("relay-1"));
    } else {
      // Blank items are skipped before numbering: "a, ,b" gives relay-1 for a and relay-2 for b. A
      // value of commas alone ends in the error below.
      for (auto& item : util::split(raw, ","))
        if (auto t = util::trimSpace(item); !t.empty()) urls.emplace_back(t);
      if (urls.empty()) return util::fail("no relay endpoints configured");
    }
    // Starts false when no address was found, and each probe can only lower it. The addresses are
    // tried in turn, even after one fails, so their waits add up.
    ok = urls.size() > 0;
    for (size_t i = 0; i < urls.size(); ++i) {
      endpoints.push_back(probeHTTP("relay-" + std::to_string(i + 1), urls[i]));
      ok = ok && endpoints.back().ok;
    }
  } else {
    return util::fail("unknown probe " + util::goQuote(kind) + " (use pairing, providers, or relay)");
  }
  r["ok"] = ok;
  if (!endpoints.empty()) {
    ordered_json arr = ordered_json::array();
    for (const auto& e : endpoints) arr.push_back(endpointJSON(e));
    r["endpoints"] = arr;
  }
  if (paired) r["paired"] = *paired;
  if (!providers.empty()) r["providers"] = ordered_json::parse(util::jsonEncode(providersJSON(providers)));
  return r;
}

int runProbe(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeErr("usage: agent probe pairing|providers|relay [--json]\n");
    return 2;
  }
  auto report = collectProbe(args[0]);
  if (!report) {
    writeErr("probe: " + report.error() + "\n");
    return 2;
  }
  // A probe that failed fails the command, in either form.
  const int rc = (*report)["ok"].get<bool>() ? 0 : 1;
  if (wantsJSON(args)) {
    writeOut(util::jsonEncode(*report) + "\n");
    return rc;
  }
  const ordered_json& r = *report;
  std::string out = "Tarvik " + args[0] + " probe: ok=" + (r["ok"].get<bool>() ? "true" : "false") + "\n";
  if (r.contains("endpoints")) {
    for (const auto& e : r["endpoints"]) {
      out += "  " + padTo(e["name"].get<std::string>(), 10) + " ok=" + (e["ok"].get<bool>() ? "true" : "false") +
             " status=" + std::to_string(e.value("status_code", 0)) +
             " latency=" + std::to_string(e["latency_ms"].get<int64_t>()) + "ms " + e.value("error", "") + "\n";
    }
  }
  if (r.contains("providers")) {
    for (const auto& p : r["providers"]) {
      std::string state;
      // The health state wins over the general status, which fills in when health is absent or has
      // no state.
      if (p.contains("health") && p["health"].is_object()) state = p["health"].value("state", "");
      if (state.empty()) state = p.value("status", "");
      out += "  " + padTo(p["id"].get<std::string>(), 16) + " " + state + "\n";
    }
  }
  writeOut(out);
  return rc;
}

}  // namespace ops

/*
 * Asks a local model server which models it offers and turns the answer into a state and a model
 * list. probeLocalCatalog checks the address, sends the request and leaves the body to fromBody.
 * localCatalog puts a cache behind a mutex in front of it: the first call for a key waits for the
 * probe, later ones get the stored value at once, and a stale value is renewed by a background
 * worker. hydrateLocalEndpoint copies the result into a manifest, while discoverOllamaCatalog
 * probes without the cache.
 */
#include "harness/local_catalog.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>

#include "harness/background.hpp"
#include "harness/local_endpoint.hpp"
#include "harness/model_flags.hpp"
#include "net/http_client.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace harness {

using namespace std::chrono_literals;

namespace {

constexpr size_t kProbeBodyCap = 1u << 20;

// Failed probes are stored as well, so an unreachable server is not dialled again on every call.
// `known` stays false until a first probe has finished.
struct CacheEntry {
  LocalProbe value;
  util::SteadyTime at{};
  bool known = false;
  bool refreshing = false;
};
std::mutex gMu;
std::unordered_map<std::string, CacheEntry>& cache() {
  // Never destroyed: a background probe may outlive the process's exit.
  static auto& m = *new std::unordered_map<std::string, CacheEntry>;
  return m;
}

// The kind ignores case but the address is only trimmed, so two spellings of one address get
// separate entries. The deadline is not part of the key.
std::string cacheKey(std::string_view kind, std::string_view base) {
  return util::toLower(util::trimSpace(kind)) + "|" + std::string(util::trimSpace(base));
}

// The answer of one address: (status, body) or no answer.
std::optional<net::ClientResponse> getOnce(const std::string& url, std::chrono::milliseconds deadline) {
  net::ClientRequest r;
  r.url = url;
  r.timeout = deadline;
  r.maxBody = kProbeBodyCap;
  auto res = net::httpDo(r);
  // A response with an error status still counts as an answer; nullopt means that the request
  // itself failed.
  if (!res) return std::nullopt;
  return *res;
}

// Reads both list shapes, "data" with "id" and "models" with "name" or "model", and joins them if
// both are present. A body that is not a JSON object counts as no server at all, while an object
// without usable models gives "no_models".
LocalProbe fromBody(const std::string& body, const std::string& endpoint) {
  LocalProbe p;
  p.endpoint = endpoint;
  json doc;
  try {
    doc = util::jsonRead(body).value();
  } catch (const std::exception&) {
    p.state = "daemon_unreachable";
    return p;
  }
  if (!doc.is_object()) {
    p.state = "daemon_unreachable";
    return p;
  }
  auto text = [](const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<std::string> candidates;
  if (auto d = doc.find("data"); d != doc.end() && d->is_array())
    for (const auto& e : *d)
      if (e.is_object()) candidates.push_back(text(e, "id"));
  if (auto ms = doc.find("models"); ms != doc.end() && ms->is_array())
    for (const auto& e : *ms) {
      if (!e.is_object()) continue;
      std::string name = text(e, "name");
      candidates.push_back(util::trimSpace(name).empty() ? text(e, "model") : name);
    }
  std::set<std::string> taken;
  for (const auto& c : candidates) {
    std::string id = safeModelID(c);
    // Duplicates are judged on the cleaned ID. The server's order is kept, which matters because
    // hydrateLocalEndpoint makes the first model the default.
    if (id.empty() || !taken.insert(id).second) continue;
    p.models.push_back(ModelOption{id, id, "", "", {}, ""});
    if (p.models.size() >= 256) break;
  }
  p.state = p.models.empty() ? "no_models" : "ready";
  return p;
}

}  // namespace

LocalProbe probeLocalCatalog(std::string_view kind, std::string_view base, std::chrono::milliseconds deadline) {
  LocalProbe p;
  auto addr = safeLocalBaseURL(base);
  if (!addr) {
    p.state = "address_rejected";
    return p;
  }
  p.endpoint = addr->endpoint;
  std::string path = util::equalFold(util::trimSpace(kind), "ollama") ? "/api/tags" : "/v1/models";
  // Dial the literal address that passed the check, never a name.
  std::vector<std::string> hosts;
  if (util::toLower(addr->host) == "localhost") hosts = {"127.0.0.1", "[::1]"};
  else if (addr->host.find(':') != std::string::npos) hosts = {"[" + addr->host + "]"};
  else hosts = {addr->host};
  std::optional<net::ClientResponse> res;
  // The first host that answers ends the loop, whatever its status. Each attempt has its own
  // deadline, so "localhost" can take about 2 x 350 = 700 ms by default when neither address
  // answers.
  for (const auto& h : hosts) {
    res = getOnce(addr->scheme + "://" + h + ":" + addr->port + path, deadline);
    if (res) break;
  }
  if (!res) {
    p.state = "daemon_unreachable";
    return p;
  }
  if (res->status == 401 || res->status == 403) {
    p.state = "auth_required";
    return p;
  }
  if (res->status != 200) {
    p.state = "daemon_unreachable";
    return p;
  }
  return fromBody(res->body, addr->endpoint);
}

LocalProbe localCatalog(std::string_view kind, std::string_view base, std::chrono::milliseconds deadline) {
  const std::string key = cacheKey(kind, base);
  {
    std::lock_guard lk(gMu);
    auto& e = cache()[key];
    if (e.known) {
      if (util::steadyNow() - e.at > 5s && !e.refreshing) {
        e.refreshing = true;
        // The worker may run after this call has returned, so it needs its own copies of what the
        // string views point to.
        std::string k(kind), b(base);
        bool started = startBackground([key, k, b, deadline] {
          LocalProbe fresh = probeLocalCatalog(k, b, deadline);
          std::lock_guard lk(gMu);
          // Looked up afresh, because the map may have been cleared while the probe ran.
          auto& e = cache()[key];
          e.value = std::move(fresh);
          e.at = util::steadyNow();
          e.known = true;
          e.refreshing = false;
        });
        if (!started) e.refreshing = false;
      }
      return e.value;
    }
  }
  // The lock is released during this probe so that callers for other servers can go on. Callers
  // with the same key that arrive meanwhile each probe too, and the last to finish sets the entry.
  LocalProbe fresh = probeLocalCatalog(kind, base, deadline);
  std::lock_guard lk(gMu);
  auto& e = cache()[key];
  e.value = fresh;
  e.at = util::steadyNow();
  e.known = true;
  return fresh;
}

// "ready" and unknown states give "". A rejected address has no endpoint, so its message speaks of
// "the configured address".
std::string localEndpointMessage(std::string_view state, std::string_view endpoint) {
  std::string e(util::trimSpace(endpoint));
  if (e.empty()) e = "the configured address";
  if (state == "no_models") return e + " answers, but offers no model";
  if (state == "auth_required") return e + " answers, but requires a key";
  if (state == "address_rejected") return e + " is not an address Tarvik will dial";
  if (state == "daemon_unreachable") return "Nothing is answering at " + e;
  return "";
}

void hydrateLocalEndpoint(HarnessAdapterManifest& m) {
  if (!harnessIsLocalEndpoint(m)) return;
  LocalProbe p = localCatalog(m.ServerKind, m.BaseURL);
  // Without models the manifest keeps the list and default it already had; health and status are
  // still replaced.
  if (!p.models.empty()) {
    m.Models = p.models;
    m.DefaultModel = p.models.front().ID;
    m.ModelCatalogSource = "local-endpoint";
    m.ModelCatalogSynced = true;
  }
  HarnessHealth h;
  // A server that demands a key or offers no model still counts as installed, though m.Status
  // below becomes "custom" for both.
  h.Installed = p.state != "daemon_unreachable" && p.state != "address_rejected";
  h.Authed = p.state != "auth_required";
  h.AuthMode = "provider_config";
  h.State = p.state;
  h.Endpoint = p.endpoint;
  h.Message = localEndpointMessage(p.state, p.endpoint);
  m.Health = h;
  m.Status = p.state == "ready" ? "installed" : "custom";
}

LocalProbe discoverOllamaCatalog() {
  LocalProbe p = probeLocalCatalog("ollama", ollamaDefaultBase());
  // A default address outside this PC and the private networks is not
  // dialled: to a launch it is a server that does not answer.
  if (p.state == "address_rejected" || p.state == "auth_required") p.state = "daemon_unreachable";
  if (p.state == "daemon_unreachable") p.models.clear();
  return p;
}

void resetLocalCatalogForTest() {
  std::lock_guard lk(gMu);
  cache().clear();
}

}  // namespace harness

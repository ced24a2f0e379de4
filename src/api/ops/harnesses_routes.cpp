/*
 * Lists, installs and probes harnesses, lists Hermes models, and connects the harness registry to
 * the session code. The two listing handlers may put off their reply: they pass themselves as the
 * handler to run again once the first Hermes list is there or the wait is over. Install and probe
 * check their input before they act, and both write an audit entry.
 */
#include "api/ops/harnesses_routes.hpp"

#include <optional>

#include "api/server_errors.hpp"
#include "harness/custom_harnesses.hpp"
#include "harness/hermes_catalog.hpp"
#include "harness/local_catalog.hpp"
#include "harness/local_endpoint.hpp"
#include "harness/registry.hpp"
#include "harness/registry_host.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/event_loop.hpp"
#include "net/reply.hpp"
#include "net/worker_pool.hpp"
#include "session/session.hpp"
#include "session/shells.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace api {

namespace {
constexpr size_t kInstallBodyCap = 65536;
constexpr size_t kProbeBodyCap = 4096;

// While Hermes' very first provider list is being built, a reply that shows
// it comes when the build ends (or, past the wait, says it still loads)
// and no worker waits meanwhile. True when the reply was handed over that
// way (`again` then answers it later, on a worker).
bool answerAfterHermesList(net::ResponseWriter& w, net::Request& r, net::Handler again) {
  // A null here is the sole way to a false return, after which the caller answers by itself.
  // `again` is that same handler, so on its rerun it enters here once more and must find null to
  // get to its own answer.
  std::shared_ptr<net::DeferredReply> deferred = w.deferReply();
  if (!deferred) return false;
  // A copy, because the put-off answer can run after the caller's request is gone.
  auto req = std::make_shared<net::Request>(r);
  auto answer = [deferred, req, again](bool late) {
    net::WorkerPool::shared().submit([deferred, req, again, late] {
      // Declared outside the inner lambda so that, for a late answer, it lasts while the handler
      // runs inside complete.
      std::optional<harness::HermesNoWait> noWait;
      if (late) noWait.emplace();
      deferred->complete([&](net::ResponseWriter& out) { again(out, *req); });
    });
  };
  // With no wait to come, the reply is finished right here; `r` is still alive, so the copy isn't
  // needed.
  if (!harness::hermesAwaitFirstList([answer] { answer(false); })) {
    deferred->complete([&](net::ResponseWriter& out) { again(out, r); });
    return true;
  }
  // The callback holds `timer` so that it lasts until it fires. It isn't cancelled when the list
  // comes first, so complete can be called twice on one reply and has to allow for that.
  auto timer = net::LoopTimer::create(deferred->loop());
  timer->after(std::chrono::duration_cast<std::chrono::milliseconds>(harness::kHermesFirstListWait),
               [timer, answer](bool) { answer(true); });
  return true;
}
}  // namespace

// Hands over callbacks rather than values, so the shell list is asked for at each call and not
// fixed at start-up.
void installHarnessHost() {
  harness::RegistryHost h;
  h.aiTools = [] { return session::probeAICLIs(); };
  h.shells = [] {
    std::vector<harness::ShellEntry> out;
    for (const auto& s : session::windowsShells()) out.push_back({s.name, s.label, s.path, s.kind});
    return out;
  };
  h.envKeyAllowed = [](std::string_view k) { return session::sessionEnvKeyAllowed(k); };
  harness::setRegistryHost(std::move(h));
}

void handleHarnesses(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  if (answerAfterHermesList(w, r, handleHarnesses)) return;
  ordered_json list = ordered_json::array();
  for (const auto& m : harness::allHarnesses())
    if (!harness::hiddenFromListing(m.ID)) list.push_back(harness::manifestJSON(m));
  ordered_json out = ordered_json::object();
  out["harnesses"] = std::move(list);
  net::writeJSON(w, out);
}

void handleHarnessInstall(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto body = r.readBody(kInstallBodyCap);
  if (!body) {
    net::httpError(w, "bad request", 400);
    return;
  }
  harness::HarnessAdapterManifest m;
  // A blank body skips decoding and leaves a default manifest for normalizeHarnessManifest to
  // judge.
  if (!util::trimSpace(*body).empty()) {
    auto doc = util::jsonDecodeFirst(*body);
    if (!doc || !doc->is_object()) {
      net::httpError(w, "bad request", 400);
      return;
    }
    auto decoded = harness::manifestFromJSON(*doc);
    if (!decoded) {
      net::httpError(w, "bad request", 400);
      return;
    }
    m = std::move(*decoded);
  }
  // Comes before the install, the audit and the reply, which all use `m` as this step leaves it.
  // Its errors count as the client's (400); those of the install go out as server failures.
  if (auto st = harness::normalizeHarnessManifest(m); !st) {
    net::httpError(w, st.error(), 400);
    return;
  }
  if (auto st = harness::installCustomHarness(m); !st) return writeServerFailure(w, "harness install", st.error());
  identity::auditOf(r).record("harness.install", m.ID, identity::clientIP(r));
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["harness"] = harness::manifestJSON(m);
  net::writeJSON(w, out);
}

void handleHarnessProbe(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto body = r.readBody(kProbeBodyCap);
  if (!body) {
    net::httpError(w, "bad request", 400);
    return;
  }
  std::string kind, base;
  if (!util::trimSpace(*body).empty()) {
    auto doc = util::jsonDecodeFirst(*body);
    if (!doc || !doc->is_object()) {
      net::httpError(w, "bad request", 400);
      return;
    }
    try {
      kind = util::jstr(*doc, "server_kind").value_or("");
      base = util::jstr(*doc, "base_url").value_or("");
    } catch (const util::JsonTypeError&) {
      net::httpError(w, "bad request", 400);
      return;
    }
  }
  // " Ollama " becomes "ollama", and a blank kind falls back to "openai-compat".
  kind = util::toLower(util::trimSpace(kind));
  if (kind.empty()) kind = "openai-compat";
  if (kind != "openai-compat" && kind != "ollama") {
    net::httpError(w, "unknown server kind", 400);
    return;
  }
  // The probe gets the address this check returns, not the raw `base`, so what was checked is what
  // is contacted.
  auto addr = harness::safeLocalBaseURL(base);
  if (!addr) {
    net::httpError(w, addr.error(), 400);
    return;
  }
  // Recorded before the probe, so the attempt is on record whatever comes of it.
  identity::auditOf(r).record("harness.probe", kind + " " + addr->endpoint, identity::clientIP(r));
  harness::LocalProbe p = harness::probeLocalCatalog(kind, addr->baseURL);
  ordered_json out = ordered_json::object();
  out["state"] = p.state;
  out["endpoint"] = p.endpoint;
  out["base_url"] = addr->baseURL;
  // An empty model list is sent as null, not as []. The outcome of the probe is told by state and
  // message, not by an HTTP error.
  if (p.models.empty()) {
    out["models"] = nullptr;
  } else {
    ordered_json models = ordered_json::array();
    for (const auto& m : p.models) models.push_back(harness::modelJSON(m));
    out["models"] = std::move(models);
  }
  out["message"] = harness::localEndpointMessage(p.state, p.endpoint);
  net::writeJSON(w, out);
}

void handleHermesModels(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  if (answerAfterHermesList(w, r, handleHermesModels)) return;
  ordered_json list = ordered_json::array();
  // Filled in by hermesProviderModels, so it can be read only after that call.
  bool loading = false;
  for (const auto& g : harness::hermesProviderModels(&loading)) list.push_back(harness::hermesGroupJSON(g));
  ordered_json out = ordered_json::object();
  out["providers"] = std::move(list);
  if (loading) out["loading"] = true;  // an empty list here means "not read yet", not "none"
  net::writeJSON(w, out);
}

}  // namespace api

/*
 * Decides whether a harness counts as installed and signed in, in two stages. harnessHealth builds
 * a first record from the manifest, its probes and the environment; a reconciler then corrects
 * that record with what the tool's own command reports, reached through a replaceable hook. Check
 * results travel as AuthAnswer values, and each cache has its own mutex, which is not held while a
 * tool runs. The reconcilers need m.Health filled in first and return at once when it is empty or
 * says not installed. The remaining functions choose the credential variables of a launch request
 * and look up providers in the Hermes credentials file.
 */
#include "harness/health.hpp"

#include <mutex>

#include "harness/background.hpp"
#include "harness/cli_run.hpp"
#include "harness/install_status.hpp"
#include "harness/registry_host.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {

using namespace std::chrono_literals;

// Gives the record the reconcilers start from. A matching auth probe outranks an environment key
// when the mode is chosen. For example, an installed harness with one environment key and no auth
// probe is "pc_environment" and ready while that variable is non-blank, and "required" with state
// "auth_required" while it is not.
HarnessHealth harnessHealth(const HarnessAdapterManifest& m) {
  std::string install = m.HealthCheck ? m.HealthCheck->InstallProbe : "";
  std::string auth = m.HealthCheck ? m.HealthCheck->AuthProbe : "";
  // A manifest already marked "installed" does not run the install probe, and a blank probe counts
  // as no match.
  bool installed = m.Status == "installed" || (!util::trimSpace(install).empty() && probeMatches(install));
  bool authProbe = installed && !util::trimSpace(auth).empty() && probeMatches(auth);
  // Naming an auth probe or an environment key is enough to make sign-in required; a manifest with
  // neither is ready as soon as it is installed.
  bool required = !util::trimSpace(auth).empty() || !m.EnvKeys.empty();
  bool envCred = false;
  if (installed) {
    for (const auto& k : m.EnvKeys) {
      std::string_view name = util::trimSpace(k);
      if (name.empty()) continue;
      if (!util::trimSpace(env::get(name)).empty()) {
        envCred = true;
        break;
      }
    }
  }
  HarnessHealth h;
  h.Installed = installed;
  h.Authed = installed && (authProbe || !required || envCred);
  if (!installed) h.AuthMode = "";
  else if (authProbe) h.AuthMode = "cli_login";
  else if (envCred) h.AuthMode = "pc_environment";
  else if (required) h.AuthMode = "required";
  else h.AuthMode = "not_required";
  if (!installed) {
    h.State = "missing";
    h.Message = m.Name + " is not installed on this PC";
  } else if (h.Authed) {
    h.State = "ready";
  } else {
    h.State = "auth_required";
    h.Message = m.Name + " needs sign-in on this PC";
  }
  return h;
}

namespace {

// A one-entry cache of a sign-in check.
struct AuthCache {
  std::mutex mu;
  // The tool path the answer belongs to; a lookup for another path is a miss.
  std::string path;
  AuthAnswer answer;
  // When the answer was stored, on the steady clock, so changing the PC's time does not alter its
  // age.
  util::SteadyTime at{};
  bool checked = false;
  bool running = false;  // Gemini only
  void reset() {
    std::lock_guard lk(mu);
    path.clear();
    answer = {};
    at = {};
    checked = false;
    running = false;
  }
};

AuthCache& codexCache() {
  static auto& c = *new AuthCache;  // never destroyed: background workers may outlive exit
  return c;
}
AuthCache& geminiCache() {
  static auto& c = *new AuthCache;  // never destroyed: background workers may outlive exit
  return c;
}
AuthCache& openclawCache() {
  static auto& c = *new AuthCache;  // never destroyed: background workers may outlive exit
  return c;
}
AuthCache& cursorCache() {
  static auto& c = *new AuthCache;  // never destroyed: background workers may outlive exit
  return c;
}

std::mutex gChecksMu;
AuthChecks gChecks;

// Returns a copy, so a hook runs outside gChecksMu and stays alive even if setAuthChecks replaces
// the set during the call.
AuthChecks checks() {
  std::lock_guard lk(gChecksMu);
  return gChecks;
}

// Maps a finished process to an answer. With good = {0, 2}, exit code 2 gives signed in and known,
// exit code 1 gives signed out but still known. A process that never started or ended by a signal
// decides nothing.
AuthAnswer exitAnswer(const util::ProcessResult& r, std::initializer_list<int> good) {
  // Tested before the signal, so a run stopped at its limit counts as unfinished even if it also
  // carries a signal number.
  if (r.started && r.timedOut) return {false, false, true};
  if (!r.started || r.signal != 0) return {};
  bool in = false;
  for (int g : good) in = in || r.exitCode == g;
  return {in, true};
}

// Codex and OpenClaw: the cached answer while fresh (30 s after a known
// signed-in answer, else 3 s), else the check on this thread.
AuthAnswer cachedSyncCheck(AuthCache& c, const std::string& path, const std::function<AuthAnswer()>& run) {
  {
    std::lock_guard lk(c.mu);
    if (c.checked && c.path == path) {
      auto fresh = c.answer.known && c.answer.signedIn ? 30s : 3s;
      if (util::steadyNow() - c.at < fresh) return c.answer;
    }
  }
  // Runs without the lock, so a slow tool does not block other users of the cache. Two callers
  // that both miss may each run the tool; the later one to finish leaves its answer.
  AuthAnswer a = run();
  std::lock_guard lk(c.mu);
  c.path = path;
  c.answer = a;
  // Age counts from the end of the check, so the time the tool took does not use up the answer's
  // lifetime.
  c.at = util::steadyNow();
  c.checked = true;
  return a;
}

// Rewrites all the sign-in fields together so they cannot disagree. `mode` is ignored when `in` is
// false, and `message` is dropped when it is true.
void setSignedIn(HarnessHealth& h, bool in, const std::string& mode, const std::string& message) {
  h.Authed = in;
  h.AuthMode = in ? mode : "required";
  h.State = in ? "ready" : "auth_required";
  h.Message = in ? "" : message;
}

// A check that has not finished decides nothing: health the probes found
// ready stays so, any other becomes unknown, which no run is refused for.
void setUnknown(HarnessHealth& h, const std::string& message) {
  if (h.Authed) return;
  h.AuthMode = "required";
  h.State = kAuthUnknownState;
  h.Message = message;
}

std::string uncheckedMessage(const HarnessAdapterManifest& m) {
  return m.Name + " sign-in could not be checked on this PC yet";
}

}  // namespace

AuthAnswer probeCodexLoginStatus(const std::string& rawPath, std::chrono::milliseconds limit) {
  std::string path(util::trimSpace(rawPath));
  if (path.empty() || path.starts_with("wsl:")) return {};
  // Capturing by reference is fine here because cachedSyncCheck calls the function before it
  // returns and does not keep it.
  return cachedSyncCheck(codexCache(), path, [&] {
    return exitAnswer(runHarnessCLI(path, {"login", "status"}, limit), {0});
  });
}

AuthAnswer runGeminiLoginStatus(const std::string& path, std::chrono::milliseconds limit) {
  return exitAnswer(runHarnessCLI(path, {"--list-sessions"}, limit), {0});
}

// Does not wait for the tool: a fresh answer comes from the cache, otherwise a background worker
// is started and the caller is told the check is unfinished. A later call picks up the stored
// result.
AuthAnswer probeGeminiLoginStatusAsync(const std::string& rawPath, std::chrono::milliseconds limit) {
  std::string path(util::trimSpace(rawPath));
  if (path.empty() || path.starts_with("wsl:")) return {};
  auto& c = geminiCache();
  {
    std::lock_guard lk(c.mu);
    if (c.path == path && c.checked) {
      // A known signed-out answer expires sooner than the others, so a new sign-in is noticed
      // within about 10 seconds instead of 30.
      auto fresh = c.answer.known && !c.answer.signedIn ? 10s : 30s;
      if (util::steadyNow() - c.at < fresh) return c.answer;
    }
    // While a check runs its earlier answer stands; before any, the answer
    // is still to come.
    if (c.path == path && c.running) return c.checked ? c.answer : AuthAnswer{false, false, true};
    // An answer for another path says nothing about this tool and is dropped; for the same path it
    // is kept, to be served while the refresh runs.
    if (c.path != path) {
      c.answer = {};
      c.checked = false;
    }
    c.path = path;
    // Set before the lock is released, so a second caller cannot start another worker for the same
    // path.
    c.running = true;
  }
  // Path and limit are captured by value because the worker outlives this call.
  auto work = [path, limit] {
    AuthAnswer a;
    // An exception leaves the default, undecided answer, which is still stored below. That way
    // `running` is cleared and later probes are not stuck waiting.
    try {
      a = runGeminiLoginStatus(path, limit);
    } catch (const std::exception& e) { util::logf("harness: Gemini sign-in check: %s", e.what()); }
    auto& c = geminiCache();
    std::lock_guard lk(c.mu);
    if (c.path != path) return;  // replaced meanwhile: this answer is for no one
    c.answer = a;
    c.at = util::steadyNow();
    c.checked = true;
    c.running = false;
  };
  // Without a worker nobody would clear `running`, and later calls for this path would keep
  // reporting a check in progress.
  if (!startBackground(work)) {
    std::lock_guard lk(c.mu);
    c.running = false;
    return {};
  }
  return {false, false, true};
}

AuthAnswer probeOpenClawStatus(const std::string& rawPath, std::chrono::milliseconds limit) {
  std::string path(util::trimSpace(rawPath));
  if (path.empty()) return {};
  return cachedSyncCheck(openclawCache(), path, [&] {
    return exitAnswer(runHarnessCLI(path, {"models", "status", "--json", "--check"}, limit), {0, 2});
  });
}

// Weighs the output as well as the exit code. Exit 0 with "Not logged in" is known and signed out;
// exit 1 without either phrase decides nothing; a timeout after "Authentication required" is known
// and signed out, not unfinished.
AuthAnswer probeCursorStatus(const std::string& rawPath, std::chrono::milliseconds limit) {
  std::string path(util::trimSpace(rawPath));
  if (path.empty()) return {};
  auto r = runHarnessCLI(path, {"status"}, limit, true);
  std::string out = util::toLower(r.out);
  bool notIn = out.find("not logged in") != std::string::npos;
  bool ended = r.started && !r.timedOut && r.signal == 0;
  bool exit0 = ended && r.exitCode == 0;
  AuthAnswer a;
  // A check cut off at its limit may still have said enough.
  a.known = r.started && (exit0 || notIn || out.find("authentication required") != std::string::npos);
  // The phrases can only prove a sign-out; being signed in takes a normal exit with code 0 as
  // well.
  a.signedIn = a.known && exit0 && !notIn;
  a.unfinished = !a.known && r.started && r.timedOut;
  return a;
}

void forgetSignInAnswer(std::string_view harnessID) {
  if (harnessID == "codex") codexCache().reset();
  else if (harnessID == "openclaw") openclawCache().reset();
  else if (harnessID == "cursor-agent") cursorCache().reset();
  else if (harnessID == "gemini") {
    // A check under way keeps running and its answer is dropped: the next
    // probe starts a new one.
    auto& c = geminiCache();
    std::lock_guard lk(c.mu);
    c.path.clear();
    c.answer = {};
    c.checked = false;
    c.running = false;
  }
}

void setAuthChecks(AuthChecks c) {
  std::lock_guard lk(gChecksMu);
  gChecks = std::move(c);
}

// A known answer overrides the probes in both directions. An unfinished one goes through
// setUnknown, and one that is neither leaves the record as it was.
void reconcileCodexAuth(HarnessAdapterManifest& m) {
  if (m.ID != "codex" || !m.Health || !m.Health->Installed) return;
  auto f = checks().codex;
  AuthAnswer a = f ? f(m.Path) : probeCodexLoginStatus(m.Path);
  if (a.unfinished) return setUnknown(*m.Health, uncheckedMessage(m));
  if (!a.known) return;
  setSignedIn(*m.Health, a.signedIn, "cli_login", m.Name + " needs sign-in on this PC");
}

void reconcileGeminiAuth(HarnessAdapterManifest& m) {
  if (m.ID != "gemini" || !m.Health || !m.Health->Installed) return;
  auto f = checks().gemini;
  AuthAnswer a = f ? f(m.Path) : probeGeminiLoginStatusAsync(m.Path);
  if (a.unfinished && !a.known) return setUnknown(*m.Health, uncheckedMessage(m));
  setSignedIn(*m.Health, a.known && a.signedIn, "cli_login", m.Name + " needs sign-in on this PC");
}

void reconcileOpenClawHealth(HarnessAdapterManifest& m) {
  if (m.ID != "openclaw" || !m.Health || !m.Health->Installed) return;
  auto f = checks().openclaw;
  AuthAnswer a = f ? f(m.Path) : probeOpenClawStatus(m.Path);
  if (a.known) {
    setSignedIn(*m.Health, a.signedIn, "provider_config", "OpenClaw needs setup or a usable model sign-in on this PC");
  } else if (a.unfinished) {
    // setUnknown leaves a record alone while Authed is set, so it is cleared first; otherwise a
    // harness the probes found ready would stay ready without a verified setup.
    m.Health->Authed = false;
    setUnknown(*m.Health, "OpenClaw setup could not be verified on this PC; retry or open setup");
  } else {
    // Stricter than Codex and Cursor: a check that could not decide ends as sign-in required. The
    // mode is empty because setSignedIn does not use it here.
    setSignedIn(*m.Health, false, "", "OpenClaw setup could not be verified on this PC; retry or open setup");
  }
}

// The cache sits here and not in the probe, so answers from a replacement hook are kept for 5
// seconds too, undecided ones included.
void reconcileCursorHealth(HarnessAdapterManifest& m) {
  if (m.ID != "cursor-agent" || !m.Health || !m.Health->Installed) return;
  auto& c = cursorCache();
  AuthAnswer a;
  bool cached = false;
  {
    std::lock_guard lk(c.mu);
    if (c.checked && c.path == m.Path && util::steadyNow() - c.at < 5s) {
      a = c.answer;
      cached = true;
    }
  }
  if (!cached) {
    std::string path(util::trimSpace(m.Path));
    auto f = checks().cursor;
    a = f ? f(path) : probeCursorStatus(path);
    std::lock_guard lk(c.mu);
    // Stored untrimmed, because the lookup above compares with the untrimmed m.Path.
    c.path = m.Path;
    c.answer = a;
    c.at = util::steadyNow();
    c.checked = true;
  }
  if (a.unfinished) return setUnknown(*m.Health, uncheckedMessage(m));
  if (!a.known) return;
  setSignedIn(*m.Health, a.signedIn, "cli_login",
              "Cursor Agent needs sign-in; Cursor desktop alone is not the Agent CLI login");
}

bool requestCarriesHarnessAuth(const std::map<std::string, std::string>& env, const HarnessAdapterManifest& m) {
  if (env.empty()) return false;
  for (const auto& k : m.EnvKeys) {
    std::string name(util::trimSpace(k));
    if (name.empty()) continue;
    auto it = env.find(name);
    if (it != env.end() && !util::trimSpace(it->second).empty()) return true;
  }
  return false;
}

// Walks the manifest's keys, not the request, so a variable the manifest does not name cannot get
// through.
std::map<std::string, std::string> filterHarnessEnv(const std::map<std::string, std::string>& requested,
                                                    const HarnessAdapterManifest& m,
                                                    bool (*keyAllowed)(std::string_view)) {
  std::map<std::string, std::string> out;
  if (requested.empty()) return out;
  for (const auto& raw : m.EnvKeys) {
    std::string key(util::trimSpace(raw));
    if (key.empty() || !(keyAllowed ? keyAllowed(key) : envKeyAllowed(key))) continue;
    auto it = requested.find(key);
    if (it == requested.end()) continue;
    const std::string& v = it->second;
    // A value that breaks the rule is left out silently, not shortened: 4096 bytes pass, 4097 do
    // not. Blanks count as content here, since the value is not trimmed.
    if (v.empty() || v.size() > 4096 || v.find('\0') != std::string::npos) continue;
    out[key] = v;
  }
  return out;
}

namespace {

// A recorded relogin_required rules the entry out before its tokens are looked at. Otherwise one
// non-empty access or refresh token is enough, either under "tokens" or directly in the entry.
bool usableEntry(const json& e) {
  if (!e.is_object()) return false;
  if (auto it = e.find("last_auth_error"); it != e.end() && it->is_object()) {
    auto r = it->find("relogin_required");
    if (r != it->end() && r->is_boolean() && r->get<bool>()) return false;
  }
  auto nonEmpty = [](const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() && !it->get<std::string>().empty();
  };
  if (auto t = e.find("tokens"); t != e.end() && t->is_object())
    if (nonEmpty(*t, "access_token") || nonEmpty(*t, "refresh_token")) return true;
  return nonEmpty(e, "access_token") || nonEmpty(e, "refresh_token");
}

}  // namespace

// The first file that can be read decides alone. Later candidates are tried only when the earlier
// ones could not be read, so a malformed first file means false even if another one holds the
// provider.
bool hermesProviderAuthed(std::string_view provider) {
  std::vector<std::string> candidates;
  if (std::string l(util::trimSpace(env::get("LOCALAPPDATA"))); !l.empty())
    candidates.push_back(util::joinPath(util::joinPath(l, "hermes"), "auth.json"));
  if (std::string home = util::homeDir(); !home.empty()) {
    candidates.push_back(util::joinPath(home, ".config/hermes/auth.json"));
    candidates.push_back(util::joinPath(home, ".local/share/hermes/auth.json"));
  }
  for (const auto& c : candidates) {
    auto raw = util::readFile(c, 2u << 20);
    if (!raw) continue;
    json doc;
    try {
      doc = util::jsonRead(*raw).value();
    } catch (const std::exception&) { return false; }
    if (!doc.is_object()) return false;
    std::string p(provider);
    if (auto ps = doc.find("providers"); ps != doc.end() && ps->is_object()) {
      if (auto e = ps->find(p); e != ps->end() && usableEntry(*e)) return true;
    }
    if (auto pool = doc.find("credential_pool"); pool != doc.end() && pool->is_object()) {
      if (auto l = pool->find(p); l != pool->end() && l->is_array())
        for (const auto& e : *l)
          if (usableEntry(e)) return true;
    }
    return false;
  }
  return false;
}

void resetAuthCachesForTest() {
  codexCache().reset();
  geminiCache().reset();
  openclawCache().reset();
  cursorCache().reset();
}

bool geminiCheckRunningForTest() {
  auto& c = geminiCache();
  std::lock_guard lk(c.mu);
  return c.running;
}

}  // namespace harness

/*
 * Relays status, frame and input requests to the daemon through trevaskDevJSON, which works out
 * the base URL and bearer token afresh for each call. Control leases live in a process-wide map
 * guarded by leaseMu: the control route creates and releases them, and the input route demands one
 * before it reads the body. Changes to the leases are followed by a notice to the daemon, sent
 * from a detached thread after the lock is released. Leases are held in memory, so a restart
 * forgets them and callers must ask again.
 */
#include "api/companion/trevask_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/http_client.hpp"
#include "net/reply.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace api {

namespace {

constexpr const char* kDefaultBase = "http://127.0.0.1:8771";
constexpr auto kLeaseLife = std::chrono::minutes(5);
// Bytes of the health reply that get parsed: 64 << 10 is 65536.
constexpr size_t kHealthBodyCap = 64 << 10;
constexpr size_t kFrameCap = 5242880;
constexpr size_t kInputReplyCap = 16384;

// One grant of remote control, stored under its random lease id. Use does not extend it: expires
// is set once, when the lease is created.
struct trevaskControlLease {
  std::string owner;  // SHA-256 of the caller's token
  util::WallTime expires;
};

std::mutex leaseMu;
// Returns the shared map without locking, so callers must hold leaseMu for as long as they use the
// reference or an iterator into it.
std::map<std::string, trevaskControlLease>& leases() {
  static std::map<std::string, trevaskControlLease> m;
  return m;
}

std::string trevaskControlOwner(const net::Request& r) { return util::sha256(identity::httpTokenFromRequest(r)); }

// One daemon request; `body`, when given, goes as JSON.
util::Result<net::ClientResponse> trevaskDevJSON(std::chrono::milliseconds deadline, const std::string& method,
                                                 const std::string& path, const json* body, size_t maxBody) {
  net::ClientRequest req;
  req.method = method;
  req.url = trevaskDevBaseURL() + path;
  req.timeout = deadline;
  req.maxBody = maxBody;
  if (std::string tok = trevaskDevAuthToken(); !tok.empty()) req.headers.set("Authorization", "Bearer " + tok);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = util::jsonEncode(*body);
  }
  return net::httpDo(req);
}

// Tells the daemon whether remote control is on, on a thread of its own so
// no reply waits for the daemon; the outcome does not matter.
std::mutex notifyMu;
std::condition_variable notifyCv;
// Notices still in flight, guarded by notifyMu.
int notifying = 0;

void trevaskNotifyRemoteControl(bool active) {
  {
    // Counted before the thread starts; counted inside it, a waiter could see zero while a notice
    // was still about to be sent.
    std::lock_guard lk(notifyMu);
    ++notifying;
  }
  std::thread(util::guarded("trevask notify", [active] {
    // Everything thrown is swallowed so that the decrement below is reached whether or not the
    // daemon answered.
    try {
      json b{{"active", active}};
      (void)trevaskDevJSON(std::chrono::milliseconds(2000), "POST", "/v1/remote_control", &b, 1 << 16);
    } catch (...) {}
    std::lock_guard lk(notifyMu);
    --notifying;
    notifyCv.notify_all();
  })).detach();
}

// The caller must hold leaseMu. A lease whose expiry equals now is kept, which matches the test in
// trevaskControlLeaseOK.
void removeExpiredLocked(util::WallTime now) {
  auto& m = leases();
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.expires < now) it = m.erase(it);
    else ++it;
  }
}

// Checks the lease id in the request header against the map: it must exist, be unexpired and
// belong to the caller's token. An empty header fails at once, without touching the map or
// notifying the daemon.
bool trevaskControlLeaseOK(const net::Request& r) {
  std::string id(util::trimSpace(r.headers.get("X-Tarvik-Control-Lease")));
  if (id.empty()) return false;
  std::string owner = trevaskControlOwner(r);
  size_t left;
  {
    std::lock_guard lk(leaseMu);
    auto& m = leases();
    auto it = m.find(id);
    if (it != m.end() && !(it->second.expires < util::now()) && util::constantTimeEqual(it->second.owner, owner))
      return true;
    m.erase(id);
    // The count is taken under the lock and used after it, so starting the notice thread does not
    // hold up other lease checks.
    left = m.size();
  }
  trevaskNotifyRemoteControl(left > 0);
  return false;
}

// Reads a decimal query value and returns 0 for anything missing, signed, non-numeric or longer
// than nine digits. Nine digits reach at most 999999999, so the sum cannot overflow a 32-bit int.
// Callers treat 0 as out of range and use their default.
int queryCount(const net::Request& r, const char* name) {
  std::string v = r.query(name);
  if (v.empty() || v.size() > 9) return 0;
  int out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    out = out * 10 + (c - '0');
  }
  return out;
}

// Percent-encodes all but the unreserved URL characters, byte by byte: '/' is 0x2F, so it becomes
// "%2F". The unsigned char matters, since isalnum is undefined for negative values and the shift
// must yield an index from 0 to 15.
std::string escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Gives nullopt alike for an unreadable body, invalid JSON and JSON that is not an object, so
// callers can use find on the result without further checks.
std::optional<json> readJSONBody(net::Request& r, size_t cap) {
  auto body = r.readBody(cap);
  if (!body) return std::nullopt;
  json v = util::jsonParse(*body);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// On false the 405 reply has already been written, and the handler must return without writing
// more.
bool allowOnly(net::ResponseWriter& w, const net::Request& r, const char* method) {
  if (r.method == method) return true;
  net::methodNotAllowed(w, method, "method not allowed");
  return false;
}

}  // namespace

std::string trevaskDevBaseURL() {
  std::string v(util::trimSpace(env::get("TARVIK_TREVASK_URL")));
  std::string lower = util::toLower(v);
  std::string scheme;
  if (lower.starts_with("http://")) scheme = "http";
  else if (lower.starts_with("https://")) scheme = "https";
  else return kDefaultBase;
  std::string rest = v.substr(scheme.size() + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return kDefaultBase;
  std::string host, port;
  // An IPv6 host needs brackets so its colons are not taken for the port separator: "[::1]:8771"
  // splits into host "::1" and port "8771".
  if (authority.starts_with("[")) {
    auto end = authority.find(']');
    if (end == std::string::npos) return kDefaultBase;
    host = authority.substr(1, end - 1);
    std::string after = authority.substr(end + 1);
    if (!after.empty() && !after.starts_with(":")) return kDefaultBase;
    port = after.empty() ? "" : after.substr(1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    // A second colon means an unbracketed IPv6 address, where host and port cannot be told apart.
    if (port.find(':') != std::string::npos) return kDefaultBase;
  }
  for (char c : port)
    if (c < '0' || c > '9') return kDefaultBase;
  // trevaskDevJSON sends the bearer token to this address, so a host beyond loopback would receive
  // it.
  if (util::toLower(host) != "localhost" && (host.empty() || !identity::loopbackIP(host))) return kDefaultBase;
  return scheme + "://" + authority;
}

std::string trevaskDevAuthToken() {
  if (std::string t(util::trimSpace(env::get("TREVASK_AUTH_TOKEN"))); !t.empty()) return t;
  std::string path(util::trimSpace(env::get("TARVIK_TREVASK_AUTH_TOKEN_FILE")));
  if (path.empty()) {
    std::string base = env::get("XDG_CONFIG_HOME");
    if (base.empty()) base = util::joinPath(env::get("HOME"), ".config");
    path = util::joinPath(base, "trevask/.auth_token");
  }
  std::error_code ec;
  // The type is checked before reading, because opening something like a named pipe could block
  // the request.
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return "";
  auto size = std::filesystem::file_size(path, ec);
  // An oversized file counts as no token, instead of yielding one cut off at 8192 bytes.
  if (ec || size < 1 || size > 8192) return "";
  auto raw = util::readFile(path, 8192);
  return raw ? std::string(util::trimSpace(*raw)) : std::string();
}

void handleTrevaskDevStatus(net::ResponseWriter& w, net::Request& r) {
  if (!allowOnly(w, r, "GET")) return;
  // Daemon trouble is reported as a JSON state with a reason, not through httpError, so a client
  // can tell it from a failure of this API.
  auto offline = [&](const char* reason) {
    net::writeJSONNoStore(w, json{{"ready", false}, {"status", "offline"}, {"reason", reason}});
  };
  auto res = trevaskDevJSON(std::chrono::seconds(8), "GET", "/health", nullptr, 16u << 20);
  if (!res) return offline("trevaskd_unreachable");
  if (res->status != 200) return offline("trevaskd_http_error");
  // An object longer than the cap loses its closing brace here, fails to parse and is reported as
  // trevaskd_bad_health.
  json h = util::jsonParse(res->body.substr(0, kHealthBodyCap));
  if (h.is_discarded() || !h.is_object()) return offline("trevaskd_bad_health");
  json out{{"ready", true}, {"status", "ok"}};
  // Only these keys are passed on; anything else in the daemon's health reply stays on this side.
  for (const char* k : {"state", "mode", "brain", "brain_mode", "brain_model", "brain_up", "gemma_up", "english_only"})
    if (h.contains(k)) out[k] = h[k];
  net::writeJSONNoStore(w, out);
}

void handleTrevaskFrame(net::ResponseWriter& w, net::Request& r) {
  if (!allowOnly(w, r, "GET")) return;
  int width = queryCount(r, "w"), quality = queryCount(r, "q");
  // Values out of range fall back to the default and are not clamped: w=2000 gives 960, not 1600.
  if (width < 320 || width > 1600) width = 960;
  if (quality < 30 || quality > 80) quality = 55;
  auto res = trevaskDevJSON(std::chrono::seconds(4), "GET", util::sprintf("/frame?w=%d&q=%d", width, quality), nullptr,
                            64u << 20);
  // The reply is checked before any header is set, so a failure can still go out as a plain 502.
  if (!res || res->status != 200 || !res->headers.get("Content-Type").starts_with("image/jpeg"))
    return net::httpError(w, "Trevask frame unavailable", 502);
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(200);
  w.write(std::string_view(res->body).substr(0, kFrameCap));
}

// With "enable" true this issues a new lease and ignores any "lease" in the body; otherwise it
// releases the lease named there. Null counts as absent, while any other wrong type is a 400.
void handleTrevaskControlLease(net::ResponseWriter& w, net::Request& r) {
  if (!allowOnly(w, r, "POST")) return;
  auto body = readJSONBody(r, 4096);
  bool enable = false;
  std::string leaseId;
  if (body) {
    auto e = body->find("enable");
    auto l = body->find("lease");
    if ((e != body->end() && !e->is_boolean() && !e->is_null()) ||
        (l != body->end() && !l->is_string() && !l->is_null()))
      body.reset();
    else {
      enable = e != body->end() && e->is_boolean() && e->get<bool>();
      if (l != body->end() && l->is_string()) leaseId = l->get<std::string>();
    }
  }
  if (!body) return net::httpError(w, "bad request", 400);
  std::string owner = trevaskControlOwner(r);
  util::WallTime now = util::now();
  if (enable) {
    std::string raw;
    try {
      raw = util::randomBytes(24);
    } catch (...) {}
    // Catches both a throwing and a short random source, so no lease gets a weaker id. The 24
    // bytes become 48 hex digits.
    if (raw.size() != 24) return net::httpError(w, "lease unavailable", 500);
    std::string id = util::hexEncode(raw);
    util::WallTime expires = now + kLeaseLife;
    {
      std::lock_guard lk(leaseMu);
      removeExpiredLocked(now);
      leases()[id] = {owner, expires};
    }
    trevaskNotifyRemoteControl(true);
    return net::writeJSONNoStore(w, json{{"enabled", true}, {"lease", id}, {"expires_at", util::rfc3339Nano(expires)}});
  }
  size_t left;
  {
    std::lock_guard lk(leaseMu);
    removeExpiredLocked(now);
    auto it = leases().find(leaseId);
    // An unknown id or one owned by another token removes nothing, yet the reply is the same, so
    // it does not reveal whether the id exists.
    if (it != leases().end() && util::constantTimeEqual(it->second.owner, owner)) leases().erase(it);
    left = leases().size();
  }
  // Control stays on at the daemon while other leases remain.
  trevaskNotifyRemoteControl(left > 0);
  net::writeJSONNoStore(w, json{{"enabled", false}});
}

void handleTrevaskInput(net::ResponseWriter& w, net::Request& r) {
  if (!allowOnly(w, r, "POST")) return;
  if (!trevaskControlLeaseOK(r)) return net::httpError(w, "control lease required", 403);
  auto body = readJSONBody(r, 8192);
  if (!body) return net::httpError(w, "bad request", 400);
  auto a = body->find("action");
  auto x = body->find("x");
  auto y = body->find("y");
  auto dyIt = body->find("dy");
  // Accepts a missing or null field, which later becomes "" or 0. Since dy is tested as an
  // integer, 1.5 is refused there but accepted as a type for x and y.
  auto typeOK = [&](auto it, bool (json::*is)() const noexcept) {
    return it == body->end() || it->is_null() || ((*it).*is)();
  };
  if (!typeOK(a, &json::is_string) || !typeOK(x, &json::is_number) || !typeOK(y, &json::is_number) ||
      !typeOK(dyIt, &json::is_number_integer))
    return net::httpError(w, "bad request", 400);
  std::string action = a != body->end() && a->is_string() ? a->get<std::string>() : "";
  double xv = x != body->end() && x->is_number() ? x->get<double>() : 0;
  double yv = y != body->end() && y->is_number() ? y->get<double>() : 0;
  int64_t dy = dyIt != body->end() && dyIt->is_number_integer() ? dyIt->get<int64_t>() : 0;
  bool known = action == "move" || action == "click" || action == "dclick" || action == "rclick" || action == "scroll";
  // x and y are fractions from 0 to 1, both ends included. Negating the range test also turns away
  // NaN, which compares false with everything.
  if (!known || !(xv >= 0 && xv <= 1) || !(yv >= 0 && yv <= 1)) return net::httpError(w, "invalid input", 400);
  dy = std::clamp<int64_t>(dy, -240, 240);
  // A click at x 0.5, y 0.25 without dy gives "/input?action=click&dy=0&x=0.50000&y=0.25000".
  std::string path = "/input?action=" + escape(action) + "&dy=" + std::to_string(dy) +
                     "&x=" + util::sprintf("%.5f", xv) + "&y=" + util::sprintf("%.5f", yv);
  auto res = trevaskDevJSON(std::chrono::milliseconds(2500), "POST", path, nullptr, 16u << 20);
  if (!res) return net::httpError(w, "input unavailable", 502);
  if (res->status != 200) return net::httpError(w, "input rejected", 502);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(std::string_view(res->body).substr(0, kInputReplyCap));
}

void registerSuperRoutes(net::Mux& mux, const identity::StoresPtr& stores) {
  // withStores is the outer wrapper, so the stores are in place before the token check runs.
  auto guard = [&](net::Handler h) { return identity::withStores(stores, identity::requireToken(std::move(h))); };
  mux.handle("/api/trevask/status", guard(handleTrevaskDevStatus));
  mux.handle("/api/trevask/frame", guard(handleTrevaskFrame));
  mux.handle("/api/trevask/control", guard(handleTrevaskControlLease));
  mux.handle("/api/trevask/input", guard(handleTrevaskInput));
}

void trevaskWaitNotifiesForTest() {
  std::unique_lock lk(notifyMu);
  notifyCv.wait_for(lk, std::chrono::seconds(5), [] { return notifying == 0; });
}

void trevaskResetLeasesForTest() {
  std::lock_guard lk(leaseMu);
  leases().clear();
}

}  // namespace api

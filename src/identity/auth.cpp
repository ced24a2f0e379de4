/*
 * Decides by its token whether an HTTP request or a WebSocket upgrade may go on, and slows down
 * guessing. A request is first reduced to one client address, and a locked address gets a 429
 * before its token is looked at. Otherwise the token is compared with the owner token, then with
 * the device registry, and the outcome feeds two failure counts: one per address, whose locks
 * grow, and one for the whole process. Settings, address records and the global window each have
 * their own mutex, and no two of these are held together.
 */
#include "identity/auth.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <mutex>

#include "identity/audit.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace identity {
namespace {

using namespace std::chrono_literals;

// With these values the locks of one address run 60, 120, 240, 480 and 960 s; the sixth would be
// 60 * 32 = 1920 s and is cut to 1800.
constexpr int kLockAfter = 8;
constexpr auto kLockBase = 60s;
constexpr auto kLockMax = 1800s;
constexpr int kLockShiftCap = 5;
constexpr size_t kSweepAbove = 256;
constexpr auto kSweepAge = 600s;
constexpr auto kGlobalWindow = 60s;
constexpr int kGlobalLimit = 60;

// Settings read once per process (tests reset them).
struct Settings {
  bool allowQuery = false;
  bool trustXFF = false;
  std::chrono::milliseconds delay{250};
};
std::mutex gSettingsMu;
std::optional<Settings> gSettings;

// Hands out a copy, so callers use the values without the lock. A later change of the environment
// has no effect until the reset for tests.
Settings settings() {
  std::lock_guard lk(gSettingsMu);
  if (!gSettings) {
    Settings s;
    s.allowQuery = env::get("QUORVEL_BETA_ALLOW_TOKEN_QUERY") == "1";
    s.trustXFF = env::get("QZ_TRUST_XFF") == "1";
    s.delay = parseAuthDelay(env::get("QUORVEL_BETA_AUTH_DELAY_MS"));
    gSettings = s;
  }
  return *gSettings;
}

// `n` counts failures since the last lock, while `lockStreak` counts the locks themselves and
// survives them, which is what makes each new lock longer.
struct failState {
  int n = 0;
  util::SteadyTime until{};  // zero: never locked
  util::SteadyTime seen{};
  int lockStreak = 0;
};
std::mutex gFailMu;
std::map<std::string, failState> gFailures;

std::mutex gWindowMu;
bool gWindowStarted = false;
util::SteadyTime gWindowStart{};
int gWindowCount = 0;

// The caller holds gWindowMu. The window is fixed, not sliding: the first call more than 60 s
// after its start sets the count back to 0 in one step.
void rollWindowLocked() {
  auto now = util::steadyNow();
  if (!gWindowStarted || now - gWindowStart > kGlobalWindow) {
    gWindowStarted = true;
    gWindowStart = now;
    gWindowCount = 0;
  }
}

// Splits "host:port" / "[v6]:port" into the host; nullopt when it is not in
// that form.
std::optional<std::string> splitHost(std::string_view hp) {
  if (hp.empty()) return std::nullopt;
  // "[::1]:8080" gives "::1"; a bracketed address with no port after it is refused.
  if (hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    return std::string(hp.substr(1, close - 1));
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (hp.find(':') != colon) return std::nullopt;  // bare IPv6 without brackets
  return std::string(hp.substr(0, colon));
}

std::string peerHost(const net::Request& r) {
  if (auto h = splitHost(r.remoteAddr)) return *h;
  return r.remoteAddr;
}

}  // namespace

std::chrono::milliseconds parseAuthDelay(std::string_view value) {
  auto v = util::parseInt(util::trimSpace(value));
  // Text that is no number, or a negative one, falls back to 250 ms; "0" is accepted and turns the
  // delay off.
  if (!v || *v < 0) return 250ms;
  return std::chrono::milliseconds(*v);
}

std::chrono::milliseconds authDelay() { return settings().delay; }

void authTarpit(net::ResponseWriter& w) { net::delayReply(w, authDelay()); }

bool loopbackIP(std::string_view addr) {
  if (addr == "localhost") return true;
  std::string a(util::trimSpace(addr));
  if (a.empty()) return false;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, a.c_str(), buf) == 1) return buf[0] == 127;
  // A zone suffix ("::1%lo") is not part of the address.
  if (::inet_pton(AF_INET6, a.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, one)) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address mapped into IPv6 keeps its four bytes at 12 to 15, so byte 12 is the one
    // that must be 127.
    if (std::equal(buf, buf + 12, mapped)) return buf[12] == 127;
  }
  return false;
}

std::string clientIP(const net::Request& r) {
  std::string peer = peerHost(r);
  // A client our own front end forwarded is the address it vouched for;
  // what that client wrote into the header is its own word.
  if (settings().trustXFF && !r.forwarded && loopbackIP(peer)) {
    auto lines = r.headers.values("X-Forwarded-For");
    if (!lines.empty() && !lines.front().empty()) {
      auto parts = util::split(lines.front(), ",");
      // Each proxy appends the address it saw, so the last element comes from the nearest one: "a,
      // b" gives "b". A blank last element falls through to the peer.
      std::string last(util::trimSpace(parts.back()));
      if (!last.empty()) return last;
    }
  }
  return peer;
}

bool globalLocked() {
  std::lock_guard lk(gWindowMu);
  rollWindowLocked();
  return gWindowCount >= kGlobalLimit;
}

void globalFail() {
  std::lock_guard lk(gWindowMu);
  rollWindowLocked();
  ++gWindowCount;
}

// Loopback is exempt from both locks, so local use goes on while remote clients are held off. The
// global lock covers every other address, even one that has never failed.
bool authLocked(const std::string& addr) {
  bool loop = loopbackIP(addr);
  if (!loop && globalLocked()) return true;
  if (loop) return false;
  std::lock_guard lk(gFailMu);
  auto it = gFailures.find(addr);
  return it != gFailures.end() && util::steadyNow() < it->second.until;
}

// Call it once per checked attempt. Success wipes the address's record, its lock streak included,
// but takes nothing off the global count.
void authRecord(const std::string& addr, bool ok) {
  if (!ok) globalFail();
  std::lock_guard lk(gFailMu);
  auto now = util::steadyNow();
  if (gFailures.size() > kSweepAbove) {
    // Old records go, but never one whose lock is still running: that would
    // end a lockout early just because many addresses failed.
    for (auto it = gFailures.begin(); it != gFailures.end();) {
      if (now - it->second.seen > kSweepAge && now >= it->second.until) it = gFailures.erase(it);
      else ++it;
    }
  }
  if (ok) {
    gFailures.erase(addr);
    return;
  }
  auto& st = gFailures[addr];
  ++st.n;
  st.seen = now;
  if (st.n >= kLockAfter) {
    // The shift is capped before the multiplication, so a long streak cannot overflow it.
    auto lock = kLockBase * (1LL << std::min(st.lockStreak, kLockShiftCap));
    if (lock > kLockMax) lock = kLockMax;
    st.until = now + lock;
    // Counting starts afresh, so after the lock ends it takes another 8 failures to lock again,
    // then for longer.
    st.n = 0;
    ++st.lockStreak;
  }
}

// A variable that is blank after trimming counts as unset, and a file that cannot be read gives an
// empty token, which isOwnerToken never accepts.
std::string expectedToken() {
  std::string t(util::trimSpace(env::get("QUORVEL_BETA_TOKEN")));
  if (!t.empty()) return t;
  std::string file = env::get("QUORVEL_BETA_TOKEN_FILE");
  if (!file.empty()) {
    auto data = util::readFile(file, 1 << 20);
    if (data) return std::string(util::trimSpace(*data));
  }
  return "";
}

bool isOwnerToken(std::string_view token) {
  if (token.empty()) return false;
  std::string owner = expectedToken();
  if (owner.empty()) return false;
  return util::constantTimeEqual(util::sha256(owner), util::sha256(token));
}

bool tokenOK(IdentityStore& store, std::string_view token) {
  if (token.empty()) return false;
  if (isOwnerToken(token)) return true;
  auto id = store.TokenDevice(token);
  if (!id) return false;
  // Only device tokens leave a last-seen mark; the owner token returns before the registry is
  // asked.
  store.markSeen(*id);
  return true;
}

std::string httpTokenFromRequest(const net::Request& r) {
  std::string h = r.headers.get("Authorization");
  // A Bearer header settles the matter even when its token is blank: the query is not tried then.
  if (h.starts_with("Bearer ")) return std::string(util::trimSpace(std::string_view(h).substr(7)));
  if (settings().allowQuery) return r.query("token");
  return "";
}

WsToken wsTokenFromRequest(const net::Request& r) {
  static constexpr std::string_view kPrefix = "quorvel-token.";
  for (const auto& line : r.headers.values("Sec-WebSocket-Protocol")) {
    for (const auto& part : util::split(line, ",")) {
      std::string entry(util::trimSpace(part));
      // The whole entry is kept beside the token because the handshake must echo it:
      // "quorvel-token.abc" yields "abc" and the full text.
      if (entry.starts_with(kPrefix)) return WsToken{entry.substr(kPrefix.size()), entry};
    }
  }
  if (settings().allowQuery) {
    std::string q = r.query("token");
    if (!q.empty()) return WsToken{q, ""};
  }
  return {};
}

std::optional<WsToken> wsAuthorize(net::ResponseWriter& w, const net::Request& r, bool headerToo) {
  const std::string addr = clientIP(r);
  // A refused attempt returns before authRecord, so retrying during a lock does not lengthen it.
  if (authLocked(addr)) {
    net::httpError(w, "too many attempts", 429);
    return std::nullopt;
  }
  WsToken tok = wsTokenFromRequest(r);
  if (headerToo && tok.token.empty()) tok = WsToken{httpTokenFromRequest(r), ""};
  const bool ok = tokenOK(devicesOf(r), tok.token);
  authRecord(addr, ok);
  if (!ok) {
    // The delay has to be set on the writer before the answer is written.
    authTarpit(w);
    net::httpError(w, "unauthorized", 401);
    return std::nullopt;
  }
  return tok;
}

bool checkToken(net::ResponseWriter& w, const net::Request& r) {
  std::string addr = clientIP(r);
  if (authLocked(addr)) {
    net::httpError(w, "too many attempts", 429);
    return false;
  }
  bool ok = tokenOK(devicesOf(r), httpTokenFromRequest(r));
  authRecord(addr, ok);
  if (ok) return true;
  authTarpit(w);
  net::httpError(w, "unauthorized", 401);
  return false;
}

net::Handler requireToken(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (checkToken(w, r)) next(w, r);
  };
}

bool callerMayAdminDevices(const net::Request& r) {
  std::string tok = httpTokenFromRequest(r);
  if (tok.empty()) return false;
  if (isOwnerToken(tok)) return true;
  auto dev = devicesOf(r).Snapshot(tok);
  // Snapshot finds the id and then reads the device in a second step, so a revocation in between
  // shows up only here.
  return dev && !dev->Revoked && dev->Trusted;
}

void resetAuthStateForTest() {
  {
    std::lock_guard lk(gSettingsMu);
    gSettings.reset();
  }
  {
    std::lock_guard lk(gFailMu);
    gFailures.clear();
  }
  std::lock_guard lk(gWindowMu);
  gWindowStarted = false;
  gWindowCount = 0;
}

}  // namespace identity

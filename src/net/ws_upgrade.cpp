// The checks every WebSocket upgrade goes through before the connection is
// taken from the server (it then runs on a pool loop, loop_websocket.cpp).
#include <fnmatch.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/hijack.hpp"
#include "net/ws_upgrade.hpp"
#include "util/strings.hpp"

namespace net {

namespace {

// Joins every line of the header into one list, since a list header may be repeated or
// comma-separated. Each line is split at commas, trimmed, and blank parts are dropped, so "a, , b"
// gives "a" and "b". Case is kept.
std::vector<std::string> headerList(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (auto& line : h.values(name))
    for (auto& part : util::split(line, ",")) {
      auto t = std::string(util::trimSpace(part));
      if (!t.empty()) out.push_back(t);
    }
  return out;
}

// Compares whole list elements without regard to case: "keep-alive, Upgrade" holds "upgrade", but
// an element with parameters after a ";" does not equal its bare name.
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (auto& t : headerList(h, name))
    if (util::equalFold(t, token)) return true;
  return false;
}

// An `ok` result may still have an empty host; callers must test both.
struct OriginParts {
  std::string scheme, host;
  bool ok = false;
};

OriginParts parseOrigin(std::string_view origin) {
  OriginParts p;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) {
    // Not an absolute URL (for example "null"): no host.
    p.ok = origin.find_first_of(" \t\r\n") == std::string_view::npos;
    // Scheme and host stay empty here, so in wsOriginAllowed such an origin can pass only through
    // a pattern.
    return p;
  }
  p.scheme = util::toLower(origin.substr(0, sep));
  auto rest = origin.substr(sep + 3);
  // Without a path, query or fragment `end` is npos, and substr then takes all that is left.
  auto end = rest.find_first_of("/?#");
  p.host = std::string(rest.substr(0, end));
  // User information ends at the last "@" and must go, or the host would not equal the Host
  // header.
  auto at = p.host.rfind('@');
  if (at != std::string::npos) p.host = p.host.substr(at + 1);
  p.ok = true;
  return p;
}

// Both sides are lowered because fnmatch is case-sensitive. With FNM_PATHNAME a "*" does not cross
// a "/", but it does cross dots: "*.lan" matches "a.b.lan".
bool globMatch(const std::string& pattern, const std::string& target) {
  return fnmatch(util::toLower(pattern).c_str(), util::toLower(target).c_str(), FNM_PATHNAME) == 0;
}

// Serialises the request header again so Beast can run the handshake from
// the bytes (followed by anything the client already sent after it).
std::string rawRequestHeader(const Request& r) {
  // The blank line at the end closes the header, so leftover client bytes can be appended directly
  // behind it.
  std::string s = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (auto& [k, v] : r.headers.all()) s += k + ": " + v + "\r\n";
  s += "\r\n";
  return s;
}

}  // namespace

// A cheap test of method and headers only; version, key and origin are checked in takeUpgrade.
bool isWebSocketUpgrade(const Request& r) {
  return r.method == "GET" && headerHasToken(r.headers, "Connection", "upgrade") &&
         headerHasToken(r.headers, "Upgrade", "websocket");
}

bool wsOriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns) {
  // Browsers send Origin with a WebSocket handshake; a client that sends none is let through here
  // without looking at the patterns.
  if (origin.empty()) return true;
  auto u = parseOrigin(origin);
  if (!u.ok) return false;
  // Ports count in this comparison: "box:8443" does not equal "box". The emptiness test stops a
  // hostless origin from matching an empty Host.
  if (!u.host.empty() && util::equalFold(u.host, host)) return true;
  for (auto& pat : patterns) {
    std::string target = pat.find("://") != std::string::npos ? u.scheme + "://" + u.host : u.host;
    if (globMatch(pat, target)) return true;
  }
  return false;
}

// The request checks run before the connection is taken, while `w` can still carry an error
// answer, and the first one that fails decides the status. Most of `up` is filled only after the
// takeover has succeeded.
bool detail::takeUpgrade(ResponseWriter& w, Request& r, const WsAcceptOptions& opts, detail::WsUpgrade& up,
                         bool keepCounted) {
  if (!headerHasToken(r.headers, "Connection", "upgrade")) {
    // These headers tell the client which protocol the 426 asks for; they must be set before
    // httpError writes the answer.
    w.header().set("Connection", "Upgrade");
    w.header().set("Upgrade", "websocket");
    httpError(w,
              util::sprintf("WebSocket protocol violation: Connection header %s does not contain Upgrade",
                            util::goQuote(r.headers.get("Connection")).c_str()),
              426);
    return false;
  }
  if (!headerHasToken(r.headers, "Upgrade", "websocket")) {
    w.header().set("Connection", "Upgrade");
    w.header().set("Upgrade", "websocket");
    httpError(w,
              util::sprintf("WebSocket protocol violation: Upgrade header %s does not contain websocket",
                            util::goQuote(r.headers.get("Upgrade")).c_str()),
              426);
    return false;
  }
  if (r.method != "GET") {
    w.header().set("Allow", "GET");
    httpError(w,
              util::sprintf("WebSocket protocol violation: handshake request method is not GET but %s",
                            util::goQuote(r.method).c_str()),
              405);
    return false;
  }
  if (r.headers.get("Sec-WebSocket-Version") != "13") {
    // Names the version the server speaks, so that a client can retry with it.
    w.header().set("Sec-WebSocket-Version", "13");
    httpError(w,
              util::sprintf("unsupported WebSocket protocol version (only 13 is supported): %s",
                            util::goQuote(r.headers.get("Sec-WebSocket-Version")).c_str()),
              400);
    return false;
  }
  if (r.headers.get("Sec-WebSocket-Key").empty()) {
    httpError(w, "WebSocket protocol violation: missing Sec-WebSocket-Key", 400);
    return false;
  }
  if (!opts.insecureSkipVerify) {
    std::string origin = r.headers.get("Origin");
    if (!wsOriginAllowed(origin, r.host, opts.originPatterns)) {
      // Parsed again only to choose the message: "null" has no host and gets the first text, a
      // foreign host the second. Both answer 403.
      auto u = parseOrigin(origin);
      if (u.host.empty())
        httpError(w, util::sprintf("request Origin %s is not a valid URL with a host", util::goQuote(origin).c_str()),
                  403);
      else
        httpError(w,
                  util::sprintf("request Origin %s is not authorized for Host %s", util::goQuote(origin).c_str(),
                                util::goQuote(r.host).c_str()),
                  403);
      return false;
    }
  }
  std::string chosen;
  auto offered = headerList(r.headers, "Sec-WebSocket-Protocol");
  // The server's order wins: with options "b", "a" and an offer of "a, b", "b" is chosen. Names
  // are compared with case. No common name leaves `chosen` empty and the upgrade goes on.
  for (auto& sp : opts.subprotocols) {
    if (std::find(offered.begin(), offered.end(), sp) != offered.end()) {
      chosen = sp;
      break;
    }
  }

  auto* hh = static_cast<detail::HijackHandle*>(w.hijackHandle());
  if (!hh) {
    httpError(w, "websocket: response does not implement http.Hijacker", 500);
    return false;
  }
  // Receives what was already read from the client past the request header; it has to reach up.raw
  // or those first bytes would be lost.
  std::string leftover;
  if (hh->tls()) {
    up.tls = hh->takeTls(leftover, up.tlsLoop);
    if (!up.tls) {
      httpError(w, "websocket: failed to hijack connection", 500);
      return false;
    }
  } else {
    int fd = hh->take(leftover);
    if (fd < 0) {
      httpError(w, "websocket: failed to hijack connection", 500);
      return false;
    }
    // Zeroed first, so if getsockname fails the family is not AF_INET6 and up.ipv6 stays false.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    up.fd = fd;
    up.ipv6 = ss.ss_family == AF_INET6;
  }
  // Without keepCounted, releaseSlot is left as the caller passed it, so it must be tested before
  // it is called.
  if (keepCounted) up.releaseSlot = hh->keepCounted();
  up.raw = rawRequestHeader(r) + leftover;
  up.subprotocol = chosen;
  // This finds only an offer without parameters; the loop below cuts each element at its ";" and
  // compares again.
  up.deflate = opts.compression && headerHasToken(r.headers, "Sec-WebSocket-Extensions", "permessage-deflate");
  if (!up.deflate && opts.compression) {
    // The extension offer may carry parameters ("permessage-deflate; ...").
    for (auto& e : headerList(r.headers, "Sec-WebSocket-Extensions"))
      if (util::equalFold(util::trimSpace(e.substr(0, e.find(';'))), "permessage-deflate")) up.deflate = true;
  }
  // A readLimit of 0 means the default, not unlimited.
  up.readLimit = opts.readLimit ? opts.readLimit : kWsDefaultReadLimit;
  up.maxQueuedBytes = opts.maxQueuedBytes;
  up.closeAnswerWait = opts.closeAnswerWait;
  up.closeWriteWait = opts.closeWriteWait;
  up.compression = opts.compression;
  return true;
}

}  // namespace net

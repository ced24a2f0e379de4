/*
 * Decides which addresses a local model server may have and brings manifests that use one into a
 * standard form. safeLocalBaseURL takes a URL apart, has localEndpointHostAllowed judge its host,
 * and returns the pieces that callers dial and display. normalizeLocalHarness relies on it to
 * rewrite a manifest's address or to pass on the reason for refusal. No name is resolved anywhere
 * here: apart from "localhost", a host must be a literal IP address.
 */
#include "harness/local_endpoint.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "util/env.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace harness {

// The environment value is returned without any check of its address, so callers must pass it
// through safeLocalBaseURL, as probeLocalCatalog does. A blank value, or one made only of slashes,
// gives the default.
std::string ollamaDefaultBase() {
  const std::string raw = env::get("QUORVEL_BETA_OLLAMA_URL");
  std::string_view v = util::trimSpace(raw);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return "http://127.0.0.1:11434";
  return std::string(v);
}

namespace {

// Takes the four bytes in network order, as inet_pton writes them.
bool v4Allowed(const unsigned char a[4]) {
  if (a[0] == 127 || a[0] == 10) return true;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
  if (a[0] == 192 && a[1] == 168) return true;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;  // 100.64.0.0/10
  return false;
}

}  // namespace

bool localEndpointHostAllowed(std::string_view host) {
  std::string_view h = util::trimSpace(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string s = util::toLower(h);
  if (s == "localhost") return true;
  unsigned char a4[4];
  // inet_pton accepts just the full dotted form, so a short form such as "127.1" is refused, as is
  // any other name.
  if (::inet_pton(AF_INET, s.c_str(), a4) == 1) return v4Allowed(a4);
  unsigned char a6[16];
  if (::inet_pton(AF_INET6, s.c_str(), a6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a6, loop, 16) == 0) return true;
    if ((a6[0] & 0xFE) == 0xFC) return true;  // fc00::/7
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a6, mapped, 12) == 0) return v4Allowed(a6 + 12);
  }
  return false;
}

util::Result<LocalAddress> safeLocalBaseURL(std::string_view raw) {
  std::string_view t = util::trimSpace(raw);
  if (t.empty()) return util::fail("address required");
  if (t.size() > 200) return util::fail("address is too long");
  size_t sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0) return util::fail("address is not a URL");
  for (char c : t)
    if ((unsigned char)c <= 0x20 || c == 0x7F) return util::fail("address is not a URL");
  std::string scheme = util::toLower(t.substr(0, sep));
  for (char c : scheme)
    if (!std::isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') return util::fail("address is not a URL");
  if (scheme != "http" && scheme != "https") return util::fail("address must start with http:// or https://");
  std::string_view rest = t.substr(sep + 3);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  // substr throws when its start lies past the end, so a URL without a tail needs its own case.
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (authority.find('@') != std::string_view::npos) return util::fail("address must not carry a username or password");
  if (tail.find_first_of("?#") != std::string_view::npos)
    return util::fail("address must not carry a query or fragment");
  std::string_view path = util::trimSpace(tail);
  if (!path.empty() && path != "/") return util::fail("enter the server root only, without /v1 or any other path");
  // Host and port.
  std::string host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return util::fail("address is not a URL");
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return util::fail("address is not a URL");
      port = std::string(after.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      // More than one colon outside brackets is refused, since it would be unclear where an IPv6
      // address ends and the port begins.
      if (authority.find(':') != colon) return util::fail("address is not a URL");
      host = std::string(authority.substr(0, colon));
      port = std::string(authority.substr(colon + 1));
    } else {
      host = std::string(authority);
    }
  }
  for (char c : port)
    if (c < '0' || c > '9') return util::fail("address is not a URL");
  // With digits only and at most five of them, stoi can neither throw nor overflow; 99999 still
  // reaches the range check and fails.
  if (port.size() > 5 || (!port.empty() && std::stoi(port) > 65535)) return util::fail("address is not a URL");
  if (host.empty()) return util::fail("address has no host");
  if (!localEndpointHostAllowed(host)) return util::fail("address must be on this PC or your own private network");
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  LocalAddress out;
  std::string base = scheme + "://" + std::string(authority);
  while (!base.empty() && base.back() == '/') base.pop_back();
  out.baseURL = base;
  out.endpoint = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  out.scheme = scheme;
  out.host = host;
  out.port = port;
  return out;
}

bool harnessIsLocalEndpoint(const HarnessAdapterManifest& m) {
  return !util::trimSpace(m.ServerKind).empty() && !util::trimSpace(m.BaseURL).empty();
}

// On a refused address the function returns early: ServerKind is already trimmed and lowercased,
// but BaseURL and the later fields are as they came.
util::Status normalizeLocalHarness(HarnessAdapterManifest& m) {
  m.ServerKind = util::toLower(util::trimSpace(m.ServerKind));
  // An unknown kind is no error; both fields are emptied, so harnessIsLocalEndpoint is false for
  // the manifest from then on.
  if (m.ServerKind != "ollama" && m.ServerKind != "openai-compat") {
    m.ServerKind.clear();
    m.BaseURL.clear();
  }
  if (!m.ServerKind.empty()) {
    auto addr = safeLocalBaseURL(m.BaseURL);
    if (!addr) return util::fail(addr.error());
    m.BaseURL = addr->baseURL;
    if (util::trimSpace(m.Provider).empty()) m.Provider = "local";
  } else {
    m.BaseURL.clear();
  }
  m.StartCommand = std::string(util::cutUTF8(util::trimSpace(m.StartCommand), 256));
  // The start command fills in only for a missing entry point, and an "interactive" template that
  // already has text is kept.
  if (!m.ServerKind.empty() && m.EntryPoint.empty() && !m.StartCommand.empty()) {
    m.EntryPoint = m.StartCommand;
    if (!m.CommandTemplates) m.CommandTemplates.emplace();
    auto& it = (*m.CommandTemplates)["interactive"];
    if (util::trimSpace(it).empty()) it = m.StartCommand;
  }
  return {};
}

}  // namespace harness

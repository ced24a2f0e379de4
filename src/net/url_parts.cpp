#include "net/url_parts.hpp"

#include "util/strings.hpp"

namespace net {

std::expected<UrlParts, UrlError> splitURL(std::string_view s, std::string_view plain, std::string_view secure) {
  UrlParts u;
  auto scheme = s.find("://");
  if (scheme == std::string_view::npos) return std::unexpected(UrlError::Scheme);
  if (s.substr(0, scheme) == plain) {
    u.port = "80";
  } else if (s.substr(0, scheme) == secure) {
    u.tls = true;
    u.port = "443";
  } else {
    return std::unexpected(UrlError::Scheme);
  }
  s.remove_prefix(scheme + 3);
  auto end = s.find_first_of("/?#");
  u.hostPort = std::string(s.substr(0, end));
  // The last "@" ends the credentials, so one inside a password does not cut the host short.
  if (auto at = u.hostPort.rfind('@'); at != std::string::npos) {
    u.credentials = true;
    u.hostPort = u.hostPort.substr(at + 1);
  }
  std::string rest = end == std::string_view::npos ? "" : std::string(s.substr(end));
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (rest.empty() || rest[0] == '?') rest = "/" + rest;
  u.target = rest;
  const std::string& hp = u.hostPort;
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    if (close == std::string::npos) return std::unexpected(UrlError::Host);
    u.host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') u.port = hp.substr(close + 2);
  } else if (auto colon = hp.rfind(':'); colon != std::string::npos) {
    u.host = hp.substr(0, colon);
    u.port = hp.substr(colon + 1);
  } else {
    u.host = hp;
  }
  // Checked before the port, so ":0" reports NoHost.
  if (u.host.empty()) return std::unexpected(UrlError::NoHost);
  auto p = util::parseInt(u.port);
  if (!p || *p <= 0 || *p > 65535) return std::unexpected(UrlError::Port);
  return u;
}

}  // namespace net

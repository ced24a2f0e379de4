#pragma once
// A client's URL taken apart ("scheme://[user@]host[:port][/path][?query]"),
// shared by the HTTP client and the WebSocket dial.
#include <expected>
#include <string>
#include <string_view>

namespace net {

struct UrlParts {
  bool tls = false;          // the secure scheme of the two
  std::string host;          // without brackets
  std::string port;          // the scheme's default when none is written
  std::string hostPort;      // as written, without credentials (Host header, errors)
  std::string target;        // path and query, at least "/" (no fragment)
  bool credentials = false;  // "user@" was written (and dropped)
};

enum class UrlError { Scheme, Host, NoHost, Port };

// Splits `url` of scheme `plain` (port 80) or `secure` (port 443), e.g.
// "http" and "https".
std::expected<UrlParts, UrlError> splitURL(std::string_view url, std::string_view plain, std::string_view secure);

}  // namespace net

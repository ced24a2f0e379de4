/*
 * Builds and checks pieces of HTTP/1.1 messages as plain strings, with no I/O and no state kept
 * between calls. On the request side it splits the target, judges the body framing and checks the
 * host value, reporting a refusal through the return value. On the response side both head
 * builders take their reason phrase from one helper, and a body without a type is classified by
 * its leading bytes.
 */
#include "net/http_wire.hpp"

#include <boost/beast/http/status.hpp>

#include <cctype>

#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace net::detail {

namespace bhttp = boost::beast::http;

namespace {

std::string reasonOf(int status) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  // The library has no phrase for an unlisted code, so 299 goes out as "status code 299".
  if (reason.empty() || reason == "<unknown-status>") reason = "status code " + std::to_string(status);
  return reason;
}

}  // namespace

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string sniffType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::string lower = util::toLower(head.substr(0, std::min<size_t>(head.size(), 64)));
  size_t i = 0;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\r' || lower[i] == '\n')) ++i;
  std::string_view l(lower);
  // Leading blanks are skipped for the markup tests only; the signatures further down must sit at
  // byte 0 of the body.
  l.remove_prefix(i);
  if (l.starts_with("<!doctype html") || l.starts_with("<html") || l.starts_with("<head") || l.starts_with("<body"))
    return "text/html; charset=utf-8";
  if (l.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (head.starts_with("\x89PNG")) return "image/png";
  if (head.starts_with("%PDF-")) return "application/pdf";
  bool binary = false;
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) binary = true;
  if (!binary && util::validUTF8(head.substr(0, util::cutUTF8(head, head.size()).size())))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool splitTarget(std::string_view target, Request& r) {
  std::string_view t = target;
  if (!t.starts_with("/")) {
    // Absolute form "http://host/path?q" (proxies) or "*" (OPTIONS).
    auto scheme = t.find("://");
    if (t == "*") {
      r.rawPath = "*";
      r.path = "*";
      return true;
    }
    if (scheme == std::string_view::npos) return false;
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  r.rawPath = std::string(t.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  // A fragment is dropped from the query: "a=1#top" is kept as "a=1".
  auto hash = r.rawQuery.find('#');
  if (hash != std::string::npos) r.rawQuery.resize(hash);
  // rawPath keeps its escapes and path gets the decoded text. On a bad escape the raw fields are
  // already filled, so r is only complete when this returns true.
  auto d = percentDecode(r.rawPath, false);
  if (!d) return false;
  r.path = *d;
  return true;
}

int transferEncodingRefusal(const std::vector<std::string>& codings, bool hasLength, bool http10) {
  if (codings.empty()) return 0;
  // A message of HTTP/1.0 with a coding, or with both framings, is framed
  // in a way another server may read differently.
  if (http10 || hasLength) return 400;
  std::vector<std::string> list;
  for (auto& field : codings)
    for (auto& part : util::split(field, ","))
      if (auto t = util::trimSpace(part); !t.empty()) list.push_back(util::toLower(t));
  // Chunked must come last, since it alone marks where the body ends. "gzip, chunked" has a known
  // end but needs undoing, giving 501; "chunked, gzip" gives 400.
  if (list.empty() || list.back() != "chunked") return 400;
  return list.size() == 1 ? 0 : 501;
}

bool validHost(std::string_view host) {
  std::string_view name = host, port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    // The second test refuses empty brackets, "[]".
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    name = {};
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves "a:b" as the name in "a:b:80", and the name loop then
    // refuses its colon.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // A registered name or an IPv4 address: unreserved characters, escapes
  // and sub-delimiters only.
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::string simpleAnswer(int status, std::string_view text) {
  // The newline is added before the length is taken, so "no" is announced as 3 bytes.
  std::string body = std::string(text) + "\n";
  return util::sprintf("HTTP/1.1 %d ", status) + reasonOf(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string responseHead(int status, bool http10, const Headers& headers) {
  std::string out = util::sprintf("HTTP/1.%d %d ", http10 ? 0 : 1, status) + reasonOf(status) + "\r\n";
  for (auto& [k, v] : headers.all()) {
    // Works on a copy because the headers are const. Each CR or LF becomes a space, so a value
    // cannot begin a header line of its own.
    std::string val = v;
    for (auto& c : val)
      if (c == '\r' || c == '\n') c = ' ';
    out += k + ": " + val + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace net::detail

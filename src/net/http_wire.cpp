#include "net/http_wire.hpp"

#include <boost/beast/http/status.hpp>

#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace net::detail {

namespace bhttp = boost::beast::http;

namespace {

std::string reasonOf(int status) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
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
  auto hash = r.rawQuery.find('#');
  if (hash != std::string::npos) r.rawQuery.resize(hash);
  auto d = percentDecode(r.rawPath, false);
  if (!d) return false;
  r.path = *d;
  return true;
}

std::string simpleAnswer(int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  return util::sprintf("HTTP/1.1 %d ", status) + reasonOf(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string responseHead(int status, bool http10, const Headers& headers) {
  std::string out = util::sprintf("HTTP/1.%d %d ", http10 ? 0 : 1, status) + reasonOf(status) + "\r\n";
  for (auto& [k, v] : headers.all()) {
    std::string val = v;
    for (auto& c : val)
      if (c == '\r' || c == '\n') c = ' ';
    out += k + ": " + val + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace net::detail

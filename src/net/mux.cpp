/*
 * Keeps a table of parsed patterns and sends a request to the handler of the best match. A pattern
 * is split into segments once, at registration. Serving first redirects a path that is not in
 * clean form, then splits the raw path, decodes its segments, scans the table and stores the
 * winner's wildcard segments as path values on the request. The table is shared by pointer and has
 * no lock, so registration must be over before several threads serve from it.
 */
#include "net/mux.hpp"

#include <stdexcept>
#include <vector>

#include "util/strings.hpp"

namespace net {

namespace {

struct Route {
  std::string pattern;
  std::vector<std::string> segs;  // literal text, or "{name}" wildcards
  bool prefix = false;            // pattern ended in "/"
  Handler h;
};

bool isWildcard(const std::string& s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }

// Returns at least one segment: "" gives one empty segment, and "a/" gives "a" and an empty one.
// Prefix matching in find() relies on this.
std::vector<std::string> splitSegments(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(p.substr(start));
      return out;
    }
    out.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
}

// True when `a` is more specific than `b` (both match the same path).
bool moreSpecific(const Route& a, const Route& b) {
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.prefix && a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    bool wa = isWildcard(a.segs[i]), wb = isWildcard(b.segs[i]);
    // The first differing place decides: for /x/list, the pattern /x/{id} beats /{kind}/list.
    if (wa != wb) return !wa;
  }
  return false;
}

}  // namespace

struct Mux::Table {
  std::vector<Route> routes;

  // Matches decoded segments; fills path values of the winner.
  const Route* find(const std::vector<std::string>& segs) const {
    const Route* best = nullptr;
    for (auto& rt : routes) {
      if (rt.prefix) {
        // At least one segment must follow the prefix, though it may be empty: the pattern /a/
        // matches the path /a/ (two segments) but not /a (one).
        if (segs.size() < rt.segs.size() + 1) continue;
      } else if (segs.size() != rt.segs.size()) {
        continue;
      }
      bool ok = true;
      for (size_t i = 0; i < rt.segs.size() && ok; ++i) {
        if (isWildcard(rt.segs[i])) ok = !segs[i].empty();
        else ok = rt.segs[i] == segs[i];
      }
      if (!ok) continue;
      // On a tie the route registered first stays, since moreSpecific() is then false.
      if (!best || moreSpecific(rt, *best)) best = &rt;
    }
    return best;
  }
};

Mux::Mux() : t_(std::make_shared<Table>()) {}

void Mux::handle(std::string pattern, Handler h) {
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("mux: invalid pattern " + pattern);
  for (auto& rt : t_->routes)
    if (rt.pattern == pattern) throw std::invalid_argument("mux: pattern registered twice: " + pattern);
  Route rt;
  rt.pattern = pattern;
  rt.prefix = pattern.back() == '/';
  std::string_view body(pattern);
  body.remove_prefix(1);
  // For "/" nothing is left here, so segs stays empty and the prefix matches every path.
  if (rt.prefix) body.remove_suffix(body.empty() ? 0 : 1);
  if (!body.empty()) rt.segs = splitSegments(body);
  for (auto& s : rt.segs)
    if (s.empty()) throw std::invalid_argument("mux: empty segment in pattern " + pattern);
  rt.h = std::move(h);
  // Added last, so a pattern rejected above leaves the table as it was.
  t_->routes.push_back(std::move(rt));
}

size_t Mux::size() const { return t_->routes.size(); }

// Splits before decoding, so an encoded slash stays inside its segment: /a%2Fb gives the single
// segment "a/b". A segment that fails to decode is matched as it was sent.
static std::vector<std::string> requestSegments(std::string_view rawPath) {
  if (!rawPath.empty() && rawPath[0] == '/') rawPath.remove_prefix(1);
  auto segs = splitSegments(rawPath);
  for (auto& s : segs) {
    if (s.find('%') == std::string::npos) continue;
    if (auto d = percentDecode(s, false)) s = *d;
  }
  return segs;
}

std::string Mux::match(std::string_view rawPath) const {
  auto* rt = t_->find(requestSegments(rawPath));
  return rt ? rt->pattern : "";
}

void Mux::serve(ResponseWriter& w, Request& r) const {
  std::string clean = cleanPath(r.path);
  if (clean != r.path) {
    std::string loc = escapePath(clean);
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    redirect(w, r, loc, 301);
    return;
  }
  auto segs = requestSegments(r.rawPath.empty() ? r.path : r.rawPath);
  auto* rt = t_->find(segs);
  if (!rt) {
    httpError(w, "404 page not found", 404);
    return;
  }
  // find() has checked the lengths, so segs[i] exists for every pattern segment; a prefix route
  // ignores the rest.
  for (size_t i = 0; i < rt->segs.size(); ++i)
    if (isWildcard(rt->segs[i])) r.setPathValue(rt->segs[i].substr(1, rt->segs[i].size() - 2), segs[i]);
  rt->h(w, r);
}

Handler Mux::handler() const {
  // The copy holds the table pointer, so the handler still works after this Mux is gone.
  auto self = *this;
  return [self](ResponseWriter& w, Request& r) { self.serve(w, r); };
}

// Lexical path cleaning in the manner of Go's path.Clean.
static std::string lexicalClean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to drop vanishes in a rooted path: /a/../../b ends as /b.
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(seg);
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string s(p);
  if (s[0] != '/') s = "/" + s;
  std::string np = lexicalClean(s);
  // lexicalClean() drops a trailing slash, so it is put back: /a//b/ becomes /a/b, then /a/b/. The
  // root already ends in one.
  if (s.back() == '/' && np != "/") {
    if (s.size() == np.size() + 1 && s.compare(0, np.size(), np) == 0) np = s;
    else np += '/';
  }
  return np;
}

std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give valid indexes into hex: 0xC3 becomes %C3.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find((char)c) != std::string_view::npos;
    if (keep) {
      out += (char)c;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

static std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  w.header().set("Location", std::string(location));
  // Must be read before the default type is set, because the HTML body is written only if the
  // caller had set no type. HEAD gets the type but no body.
  bool hadType = w.header().has("Content-Type");
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    const char* text = status == 301   ? "Moved Permanently"
                       : status == 302 ? "Found"
                       : status == 307 ? "Temporary Redirect"
                       : status == 308 ? "Permanent Redirect"
                                       : "See Other";
    w.write("<a href=\"" + htmlEscape(location) + "\">" + text + "</a>.\n\n");
  }
}

}  // namespace net

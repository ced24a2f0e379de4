/*
 * Turns a request path into one allow-listed file under the web root and sends it, compressed
 * where the client and the file type allow. Control runs through nested handlers: gzipStatic may
 * swap the writer, secureStatic and noStore set headers, internalDocGuard refuses names, and
 * staticFileServer finds the file. Headers have to be set before the next handler runs, since that
 * one may send them. The last stage recognises a gzipResponseWriter by its type and then tries the
 * cache first, so the stages between must hand on the writer unchanged.
 */
#include "api/static_web.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "net/file_server.hpp"
#include "net/mux.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace api {

namespace {

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const std::set<std::string>& staticAllowlist() {
  static const std::set<std::string> names = [] {
    std::set<std::string> s = {
        "index.html",
        "app.html",
        "app.js",
        "app.css",
        "sw.js",
        "manifest.webmanifest",
        "terminal.html",
        "terminal.bundle.js",
        "terminal.bundle.css",
        "terminal.enhance.js",
        "terminal.shell.js",
        "terminal.chat.js",
        "tarvik.png",
        "tarvik_v2.png",
        "tarvik-ui-mark.png",
        "logo8bit.png",
        "tarvik-ring.png",
        "joystick_snake.png",
        "img-datacenter.png",
        "sel-wisp.png",
        "tarvik_loading.webp",
        "tarvik_loading.webm",
        "favicon.ico",
        "robots.txt",
        "tarvik.apk",
        "tarvik.json",
    };
    for (int i = 1; i <= 53; ++i) s.insert(util::sprintf("tarvik-bg-%02d.webp", i));
    return s;
  }();
  return names;
}

// Windows' reading of a name: a colon begins a stream name, trailing dots
// and blanks are ignored.
std::string reduceSegment(std::string_view seg) {
  // The colon is cut first, so that dots before it are trimmed too: "app.js.:x" becomes "app.js".
  // A lone ".." ends up empty, which staticAssetName refuses.
  auto colon = seg.find(':');
  if (colon != std::string_view::npos) seg = seg.substr(0, colon);
  while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
  return std::string(seg);
}

// Finds `name` (segments separated by "/") under `root`, taking each segment
// as it is when it exists and otherwise the one entry whose name matches it
// without regard to case (as the Windows file system would). "" when absent.
std::string locate(const std::string& root, const std::string& name) {
  std::string cur = root;
  for (auto& seg : util::split(name, "/")) {
    std::string exact = util::joinPath(cur, seg);
    struct stat st {};
    // lstat sees a link itself, even a dangling one, so a link is accepted here and insideRoot
    // decides later where it leads.
    if (::lstat(exact.c_str(), &st) == 0) {
      cur = exact;
      continue;
    }
    // Names from staticAssetName are lower case, so a file stored as "Inter.woff2" is found by
    // this scan; among several matches the first one readdir returns wins.
    DIR* d = ::opendir(cur.c_str());
    if (!d) return "";
    std::string found;
    while (auto* e = ::readdir(d)) {
      if (util::equalFold(e->d_name, seg)) {
        found = e->d_name;
        break;
      }
    }
    ::closedir(d);
    if (found.empty()) return "";
    cur = util::joinPath(cur, found);
  }
  return cur;
}

// True when `path`, with every symbolic link resolved, lies inside `root`.
bool insideRoot(const std::string& root, const std::string& path) {
  char rb[PATH_MAX], pb[PATH_MAX];
  if (!::realpath(root.c_str(), rb) || !::realpath(path.c_str(), pb)) return false;
  std::string r(rb), p(pb);
  if (r == "/") return true;
  // The slash after the prefix keeps siblings out: with root "/srv/web", "/srv/web-old/a.js"
  // shares the prefix but has "-" there. The size test comes first so that the index is in range;
  // the root itself does not count as inside.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

bool compressiblePath(std::string_view p) {
  if (p == "/") return true;
  for (const char* ext : {".js", ".css", ".html", ".json", ".svg", ".map", ".webmanifest"})
    if (p.ends_with(ext)) return true;
  return false;
}

}  // namespace

std::string webrootDir() {
  if (auto v = env::get("QUORVEL_BETA_WEBROOT"); !v.empty()) return v;
  std::string exeDir = util::executableDir();
  if (!exeDir.empty()) {
    std::string beside = util::joinPath(exeDir, "webroot");
    if (isDir(beside)) return beside;
  }
  for (const char* p : {"/usr/share/tarvik/webroot", "/usr/local/share/tarvik/webroot"})
    if (isDir(p)) return p;
  return "webroot";
}

std::optional<std::string> staticAssetName(std::string_view path) {
  // Names are taken decoded; a NUL or a backslash never names a file here.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
  std::string clean = net::cleanPath("/" + std::string(path));
  std::string rel = clean.substr(1);
  if (rel.empty() || rel == ".") return std::string();
  std::vector<std::string> segs;
  for (auto& seg : util::split(util::toLower(rel), "/")) {
    std::string s = reduceSegment(seg);
    if (s.empty() || s == "..") return std::nullopt;
    segs.push_back(std::move(s));
  }
  if (segs.size() == 1) {
    if (staticAllowlist().count(segs[0])) return segs[0];
    return std::nullopt;
  }
  if (segs.size() == 2 && segs[0] == "fonts" && segs[1].ends_with(".woff2")) return "fonts/" + segs[1];
  return std::nullopt;
}

bool staticAssetAllowed(std::string_view path) { return staticAssetName(path).has_value(); }

std::string contentSecurityPolicy(std::string_view cleanPath) {
  bool entry = cleanPath == "/" || cleanPath == "/index.html" || cleanPath == "/app.html";
  bool terminal = cleanPath == "/terminal.html";
  return std::string(
             "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
             "img-src 'self' data:; font-src 'self'; connect-src ") +
         (entry ? "'self' https: http://127.0.0.1:* ws: wss:" : "'self' ws: wss:") +
         "; frame-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors " + (terminal ? "'self'" : "'none'");
}

gzipResponseWriter::gzipResponseWriter(net::ResponseWriter& inner)
    : w_(inner), gz_(std::make_unique<net::GzipCompressor>([this](std::string_view b) { return w_.write(b); })) {}

gzipResponseWriter::~gzipResponseWriter() { close(); }

// Only the first call counts. Content-Length gave the size before compression, so it has to go
// before the inner writer sends the headers.
void gzipResponseWriter::writeHeader(int status) {
  if (wroteHeader_ || bypassed_) return;
  wroteHeader_ = true;
  w_.header().remove("Content-Length");
  w_.writeHeader(status);
}

bool gzipResponseWriter::write(std::string_view data) {
  if (bypassed_) return false;
  if (!wroteHeader_) writeHeader(200);
  // Set even when the compressor then fails: from here on detachStream and serveKept refuse, as
  // part of the body may have gone out or sit in the compressor.
  wroteBody_ = true;
  return !detached_ && gz_->write(data);
}

bool gzipResponseWriter::flush() {
  if (bypassed_) return false;
  if (!wroteHeader_) writeHeader(200);
  // The compressor is flushed first, which hands its held bytes to the inner writer; the other
  // order would leave them waiting there.
  return !detached_ && gz_->flush() && w_.flush();
}

std::shared_ptr<net::ResponseStream> gzipResponseWriter::detachStream() {
  // A body begun here stays here: its compressor holds part of it.
  if (detached_ || wroteBody_ || bypassed_) return nullptr;
  // The status goes out before the stream is taken. If the inner writer has none to give,
  // detached_ stays false and the caller can still use write.
  if (!wroteHeader_) writeHeader(200);
  auto inner = w_.detachStream();
  if (!inner) return nullptr;
  detached_ = true;
  return net::gzipStream(std::move(inner));
}

void gzipResponseWriter::close() {
  if (bypassed_) return;
  // A handler that wrote nothing still gets a 200 and a finished, empty gzip body.
  if (!wroteHeader_) writeHeader(200);
  if (!detached_) gz_->close();
}

bool gzipResponseWriter::serveKept(net::Request& r, const std::string& path, net::GzipCache& cache) {
  if (wroteHeader_ || wroteBody_ || detached_) return false;
  // While this is set, write, flush and close do nothing, so after a kept answer close cannot add
  // a second gzip ending. It is cleared on failure so that the caller can send the file through
  // write.
  bypassed_ = true;
  if (net::serveGzipFile(w_, r, path, cache)) return true;
  bypassed_ = false;
  return false;
}

net::Handler gzipStatic(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    auto enc = r.headers.values("Accept-Encoding");
    bool gzip = !enc.empty() && enc[0].find("gzip") != std::string::npos;
    if (!compressiblePath(r.path) || !gzip) return next(w, r);
    // The whole body, always: a range or a 304 of compressed bytes would not
    // match what the client holds.
    r.headers.remove("Range");
    r.headers.remove("If-Modified-Since");
    r.headers.remove("If-None-Match");
    w.header().set("Content-Encoding", "gzip");
    w.header().add("Vary", "Accept-Encoding");
    gzipResponseWriter gw(w);
    next(gw, r);
    gw.close();
  };
}

net::Handler secureStatic(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    std::string clean = net::cleanPath(r.path);
    auto& h = w.header();
    h.set("X-Frame-Options", clean == "/terminal.html" ? "SAMEORIGIN" : "DENY");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Content-Security-Policy", contentSecurityPolicy(clean));
    next(w, r);
  };
}

net::Handler noStore(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    w.header().set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    w.header().set("Pragma", "no-cache");
    w.header().set("Expires", "0");
    next(w, r);
  };
}

net::Handler internalDocGuard(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (!staticAssetAllowed(r.path)) return net::httpError(w, "404 page not found", 404);
    next(w, r);
  };
}

net::Handler staticFileServer(std::string root, std::shared_ptr<net::GzipCache> cache) {
  return [root = std::move(root), cache = std::move(cache)](net::ResponseWriter& w, net::Request& r) {
    auto name = staticAssetName(r.path);
    if (!name) return net::httpError(w, "404 page not found", 404);
    // The target is relative, so the redirect also holds under a path prefix. The test is on the
    // path as requested: "/INDEX.HTML" does not match and is served as index.html.
    if (r.path.ends_with("/index.html")) return net::redirect(w, r, "./", 301);
    std::string want = name->empty() ? "index.html" : *name;
    std::string file = locate(root, want);
    if (file.empty() || !insideRoot(root, file)) return net::httpError(w, "404 page not found", 404);
    // A compressed answer is made once per version of the file.
    if (auto* gw = dynamic_cast<gzipResponseWriter*>(&w); gw && cache && gw->serveKept(r, file, *cache)) return;
    // Reached without a gzipResponseWriter, without a cache, or when serveKept declined; in that
    // last case the bytes are compressed as they pass through the writer.
    net::serveFile(w, r, file);
  };
}

net::Handler staticWebClient(std::string root, std::shared_ptr<net::GzipCache> cache) {
  // Made once here and captured by the handler, so the requests of this chain share it.
  if (!cache) cache = std::make_shared<net::GzipCache>();
  return gzipStatic(secureStatic(noStore(internalDocGuard(staticFileServer(std::move(root), std::move(cache))))));
}

}  // namespace api

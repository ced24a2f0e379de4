#include "net/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "net/gzip_cache.hpp"
#include "net/http_date.hpp"
#include "net/pulled_body.hpp"
#include "util/crypto.hpp"
#include "util/strings.hpp"

namespace net {

namespace {

struct ByteRange {
  int64_t start, length;
};

// Parses a "bytes=" Range header against a size. nullopt: malformed or
// unsatisfiable (416); an empty list: no usable ranges (serve everything).
// A range of another unit is no range of ours: ignored, as a server that
// knows no such unit must.
std::optional<std::vector<ByteRange>> parseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.size() < 6 || !util::equalFold(s.substr(0, 6), "bytes=")) return out;
  bool noOverlap = false;
  for (auto& part : util::split(s.substr(6), ",")) {
    std::string ra(util::trimSpace(part));
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a(util::trimSpace(ra.substr(0, dash))), b(util::trimSpace(ra.substr(dash + 1)));
    ByteRange r{};
    if (a.empty()) {
      // Suffix range "-N": the last N bytes.
      if (b.empty() || b[0] == '-') return std::nullopt;
      auto n = util::parseInt(b);
      if (!n || *n < 0) return std::nullopt;
      if (*n > size) *n = size;
      r.start = size - *n;
      r.length = size - r.start;
    } else {
      auto i = util::parseInt(a);
      if (!i || *i < 0) return std::nullopt;
      if (*i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *i;
      if (b.empty()) {
        r.length = size - r.start;
      } else {
        auto j = util::parseInt(b);
        if (!j || *j < r.start) return std::nullopt;
        if (*j >= size) *j = size - 1;
        r.length = *j - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return std::nullopt;
  return out;
}

// A descriptor of the served file that the body's source owns, so the
// body may go on after the handler returned.
struct OwnFd {
  int fd;
  explicit OwnFd(int from) : fd(::fcntl(from, F_DUPFD_CLOEXEC, 0)) {}
  ~OwnFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnFd(const OwnFd&) = delete;
  OwnFd& operator=(const OwnFd&) = delete;
};

// Reads up to `max` bytes of `fd` at `at` (EINTR retried).
std::optional<std::string> readAt(int fd, int64_t at, size_t max) {
  std::string piece(max, '\0');
  ssize_t n;
  do n = ::pread(fd, piece.data(), piece.size(), at);
  while (n < 0 && errno == EINTR);
  // A file that shrank: the body falls short of its length and the
  // connection closes, as when a read fails midway.
  if (n <= 0) return std::nullopt;
  piece.resize(static_cast<size_t>(n));
  return piece;
}

// The body of one range of the file (or all of it), read as the client
// takes it.
PullPiece rangeSource(const std::shared_ptr<OwnFd>& f, int64_t start, int64_t length) {
  return [f, at = start, left = length](size_t max) mutable -> std::optional<std::string> {
    if (left <= 0) return std::string();
    auto piece = readAt(f->fd, at, static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(max))));
    if (!piece) return std::nullopt;
    at += static_cast<int64_t>(piece->size());
    left -= static_cast<int64_t>(piece->size());
    return piece;
  };
}

// A multipart/byteranges body: each part's head, then its bytes, then the
// closing boundary.
PullPiece partsSource(const std::shared_ptr<OwnFd>& f, std::vector<std::pair<std::string, ByteRange>> parts,
                      std::string closing) {
  return [f, parts = std::move(parts), closing = std::move(closing), i = size_t(0), inPart = false,
          body = PullPiece()](size_t max) mutable -> std::optional<std::string> {
    for (;;) {
      if (inPart) {
        auto piece = body(max);
        if (!piece || !piece->empty()) return piece;
        inPart = false;
        ++i;
      }
      if (i == parts.size()) return std::exchange(closing, std::string());
      inPart = true;
      body = rangeSource(f, parts[i].second.start, parts[i].second.length);
      return parts[i].first;
    }
  };
}

// A body this large goes out from the connection's loop, read from the
// file a piece at a time on a worker as the client takes it: a client that
// reads slowly (or not at all) holds no thread, only what is queued for it.
// A smaller one goes with the response.
constexpr int64_t kPumpFrom = 256 * 1024;

void sendFileBody(ResponseWriter& w, int64_t length, PullPiece source, PullOn where = PullOn::Worker) {
  if (length < kPumpFrom) writePulled(w, source);
  else sendPulled(w, std::move(source), where);
}

// A body held in memory, a piece at a time.
PullPiece memorySource(GzipCache::Body body) {
  return [body = std::move(body), at = size_t(0)](size_t max) mutable -> std::optional<std::string> {
    size_t n = std::min(max, body->size() - at);
    std::string piece = body->substr(at, n);
    at += n;
    return piece;
  };
}

// The file a request names, opened for reading; a missing one answers 404,
// a forbidden one 403, any other failure 500 (fd is then -1).
struct OpenedFile {
  int fd;
  OpenedFile(ResponseWriter& w, const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd >= 0) return;
    if (errno == ENOENT || errno == ENOTDIR) httpError(w, "404 page not found", 404);
    else if (errno == EACCES || errno == EPERM) httpError(w, "403 Forbidden", 403);
    else httpError(w, "500 Internal Server Error", 500);
  }
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
};

// If-Unmodified-Since (without If-Match) against a file modified at `mtime`.
bool unmodifiedSinceFails(const Request& r, std::time_t mtime) {
  if (!r.headers.get("If-Match").empty()) return false;
  auto t = parseHttpDate(r.headers.get("If-Unmodified-Since"));
  return t && mtime > *t;
}

std::string sniffFile(int fd) {
  char head[512];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  std::string_view h(head, static_cast<size_t>(n));
  std::string lower = util::toLower(h.substr(0, 64));
  if (lower.find("<html") != std::string::npos || lower.find("<!doctype html") != std::string::npos)
    return "text/html; charset=utf-8";
  for (unsigned char c : h)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

void writeNotModified(ResponseWriter& w) {
  w.header().remove("Content-Type");
  w.header().remove("Content-Length");
  w.header().remove("Content-Encoding");
  w.writeHeader(304);
}

}  // namespace

std::string mimeTypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = util::toLower(name.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webm", "video/webm"},
      {".mp4", "video/mp4"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".apk", "application/vnd.android.package-archive"},
  };
  for (auto& [e, t] : table)
    if (ext == e) return t;
  return "";
}

void serveFile(ResponseWriter& w, Request& r, const std::string& fsPath) {
  OpenedFile f(w, fsPath);
  if (f.fd >= 0) serveOpenFile(w, r, f.fd, fsPath);
}

bool serveGzipFile(ResponseWriter& w, Request& r, const std::string& fsPath, GzipCache& cache) {
  // Anything but a regular file to keep is the caller's to answer (its
  // errors compressed like any other body).
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } f{::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !cache.keeps(st)) return false;
  if (unmodifiedSinceFails(r, st.st_mtime)) {
    w.writeHeader(412);
    return true;
  }
  if (!w.header().has("Content-Type")) {
    std::string ct = mimeTypeByExtension(fsPath);
    w.header().set("Content-Type", ct.empty() ? sniffFile(f.fd) : ct);
  }
  w.header().set("Last-Modified", httpDate(st.st_mtime));
  const bool head = r.method == "HEAD";
  auto answer = [head](ResponseWriter& out, const GzipCache::Body& body) {
    if (!body) {
      // The file could not be read: a plain answer.
      out.header().remove("Content-Encoding");
      return httpError(out, "500 Internal Server Error", 500);
    }
    out.header().set("Content-Length", std::to_string(body->size()));
    out.writeHeader(200);
    if (!head) sendFileBody(out, static_cast<int64_t>(body->size()), memorySource(body), PullOn::Loop);
  };

  // Another request may be compressing this version: the form then comes
  // from there, and this request is answered once it is made, with no
  // worker waiting for it (when the writer can hand the answer over).
  struct Later {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<DeferredReply> reply;
    Headers headers;
    std::optional<GzipCache::Body> body;
  };
  auto later = std::make_shared<Later>();
  auto answerLater = [answer](const std::shared_ptr<DeferredReply>& d, const Headers& h, const GzipCache::Body& b) {
    auto fill = [&](ResponseWriter& out) {
      out.header() = h;
      answer(out, b);
    };
    if (!b || b->size() < kPumpFrom) return (void)d->complete(fill);
    if (auto out = d->completeStream([&](ResponseWriter& o) {
          o.header() = h;
          o.header().set("Content-Length", std::to_string(b->size()));
          o.writeHeader(200);
        }))
      pumpInto(std::move(out), memorySource(b), PullOn::Loop);
  };
  auto body = cache.get(fsPath, f.fd, st, [later, answerLater](GzipCache::Body b) {
    std::unique_lock lk(later->mu);
    if (!later->reply) {
      later->body = std::move(b);
      later->cv.notify_all();
      return;
    }
    lk.unlock();
    answerLater(later->reply, later->headers, b);
  });
  if (body) {
    answer(w, body);
    return true;
  }
  auto reply = w.deferReply();
  std::unique_lock lk(later->mu);
  if (!reply) {
    // This writer cannot answer later: the wait is here.
    later->cv.wait(lk, [&] { return later->body.has_value(); });
    auto b = *later->body;
    lk.unlock();
    answer(w, b);
    return true;
  }
  if (later->body) {
    auto b = *later->body;
    lk.unlock();
    answerLater(reply, w.header(), b);
    return true;
  }
  later->headers = w.header();
  later->reply = std::move(reply);
  return true;
}

void serveOpenFile(ResponseWriter& w, Request& r, int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return httpError(w, "500 Internal Server Error", 500);
  if (!S_ISREG(st.st_mode)) return httpError(w, "404 page not found", 404);
  // The body's own descriptor: it may go on after this returns.
  auto own = std::make_shared<OwnFd>(fd);
  if (own->fd < 0) return httpError(w, "500 Internal Server Error", 500);
  const int64_t size = st.st_size;
  const std::time_t mtime = st.st_mtime;

  // Conditional requests (no entity tags are produced, so only dates apply).
  bool isGetHead = r.method == "GET" || r.method == "HEAD";
  if (unmodifiedSinceFails(r, mtime)) {
    w.writeHeader(412);
    return;
  }
  bool inmHandled = false;
  if (auto inm = r.headers.get("If-None-Match"); !inm.empty()) {
    inmHandled = true;
    if (util::trimSpace(inm) == "*") {
      if (isGetHead) writeNotModified(w);
      else w.writeHeader(412);
      return;
    }
  }
  if (!inmHandled && isGetHead) {
    if (auto ims = r.headers.get("If-Modified-Since"); !ims.empty()) {
      if (auto t = parseHttpDate(ims); t && mtime <= *t) {
        w.header().set("Last-Modified", httpDate(mtime));
        writeNotModified(w);
        return;
      }
    }
  }

  if (!w.header().has("Content-Type")) {
    std::string ct = mimeTypeByExtension(name);
    w.header().set("Content-Type", ct.empty() ? sniffFile(fd) : ct);
  }
  w.header().set("Last-Modified", httpDate(mtime));
  w.header().set("Accept-Ranges", "bytes");

  std::string rangeHeader = isGetHead ? r.headers.get("Range") : "";
  if (!rangeHeader.empty()) {
    // If-Range with a date: ranges only when the file is unchanged since.
    if (auto ir = r.headers.get("If-Range"); !ir.empty()) {
      auto t = parseHttpDate(ir);
      if (!t || mtime > *t) rangeHeader.clear();
    }
  }
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    w.header().set("Content-Range", util::sprintf("bytes */%lld", (long long)size));
    httpError(w, "invalid range: failed to overlap", 416);
    return;
  }
  int64_t sum = 0;
  for (auto& rg : *ranges) sum += rg.length;
  if (sum > size) ranges->clear();  // more than the file: send it whole

  if (ranges->size() == 1) {
    auto& rg = (*ranges)[0];
    w.header().set("Content-Range", util::sprintf("bytes %lld-%lld/%lld", (long long)rg.start,
                                                  (long long)(rg.start + rg.length - 1), (long long)size));
    w.header().set("Content-Length", std::to_string(rg.length));
    w.writeHeader(206);
    if (r.method != "HEAD") sendFileBody(w, rg.length, rangeSource(own, rg.start, rg.length));
    return;
  }
  if (ranges->size() > 1) {
    std::string boundary = util::hexEncode(util::randomBytes(12));
    std::string ctype = w.header().get("Content-Type");
    std::string body;
    std::vector<std::pair<std::string, ByteRange>> parts;
    int64_t total = 0;
    for (auto& rg : *ranges) {
      std::string ph = "\r\n--" + boundary + "\r\nContent-Range: " +
                       util::sprintf("bytes %lld-%lld/%lld", (long long)rg.start, (long long)(rg.start + rg.length - 1),
                                     (long long)size) +
                       "\r\nContent-Type: " + ctype + "\r\n\r\n";
      total += static_cast<int64_t>(ph.size()) + rg.length;
      parts.emplace_back(std::move(ph), rg);
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    total += static_cast<int64_t>(closing.size());
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.header().set("Content-Length", std::to_string(total));
    w.writeHeader(206);
    if (r.method != "HEAD") sendFileBody(w, total, partsSource(own, std::move(parts), std::move(closing)));
    return;
  }
  w.header().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (r.method != "HEAD") sendFileBody(w, size, rangeSource(own, 0, size));
}

}  // namespace net

#include "net/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "net/http_date.hpp"
#include "net/worker_pool.hpp"
#include "util/crypto.hpp"
#include "util/strings.hpp"

namespace net {

namespace {

struct ByteRange {
  int64_t start, length;
};

// Parses a "bytes=" Range header against a size. nullopt: malformed or
// unsatisfiable (416); an empty list: no usable ranges (serve everything).
std::optional<std::vector<ByteRange>> parseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return std::nullopt;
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

// Large reads: per-call costs, not copying, bound the speed of big files.
constexpr int64_t kCopyChunk = 512 * 1024;

bool copyRange(ResponseWriter& w, int fd, int64_t start, int64_t length) {
  std::string buf;
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kCopyChunk));
    buf.resize(want);
    ssize_t n = ::pread(fd, buf.data(), want, start);
    if (n <= 0) return false;
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    start += n;
    length -= n;
  }
  return true;
}

// A body this large goes out from the connection's loop, read from the
// file a piece at a time on a worker as the client takes it: a client that
// reads slowly (or not at all) holds no thread, only what is queued for it.
constexpr int64_t kPumpFrom = 256 * 1024;
constexpr size_t kPumpPiece = 256 * 1024;
constexpr size_t kPumpQueued = 768 * 1024;  // reading pauses above this

class FilePump : public std::enable_shared_from_this<FilePump> {
 public:
  FilePump(std::shared_ptr<ResponseStream> out, int fd, int64_t start, int64_t length)
      : out_(std::move(out)), fd_(fd), at_(start), left_(length) {}
  ~FilePump() { ::close(fd_); }

  // Any thread: reads the next piece on a worker and queues it.
  void next() {
    if (out_->closed()) return;
    if (left_ <= 0) return out_->finish();
    WorkerPool::shared().submitBackground([self = shared_from_this()] { self->readPiece(); });
  }

 private:
  void readPiece() {
    std::string piece(static_cast<size_t>(std::min<int64_t>(left_, kPumpPiece)), '\0');
    ssize_t n = ::pread(fd_, piece.data(), piece.size(), at_);
    // A file that shrank: the body falls short of its length and the
    // connection closes, as when a read fails midway.
    if (n <= 0) return out_->finish();
    piece.resize(static_cast<size_t>(n));
    at_ += n;
    left_ -= n;
    if (!out_->send(std::move(piece))) return;
    if (out_->queuedBytes() >= kPumpQueued)
      out_->whenBelow(kPumpQueued / 3, [self = shared_from_this()] { self->next(); });
    else next();
  }

  std::shared_ptr<ResponseStream> out_;
  int fd_;
  int64_t at_, left_;
};

// Sends `length` bytes of `fd` from `start` as the whole body (the header
// is set): a large one from the loop, paced by the client (the connection
// closes after it); else here.
bool sendRange(ResponseWriter& w, int fd, int64_t start, int64_t length) {
  if (length >= kPumpFrom) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
      if (auto out = w.detachStream()) {
        std::make_shared<FilePump>(std::move(out), own, start, length)->next();
        return true;
      }
      ::close(own);
    }
  }
  return copyRange(w, fd, start, length);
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
  int fd = ::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return httpError(w, "404 page not found", 404);
    if (errno == EACCES || errno == EPERM) return httpError(w, "403 Forbidden", 403);
    return httpError(w, "500 Internal Server Error", 500);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  serveOpenFile(w, r, fd, fsPath);
}

void serveOpenFile(ResponseWriter& w, Request& r, int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return httpError(w, "500 Internal Server Error", 500);
  if (!S_ISREG(st.st_mode)) return httpError(w, "404 page not found", 404);
  const int64_t size = st.st_size;
  const std::time_t mtime = st.st_mtime;

  // Conditional requests (no entity tags are produced, so only dates apply).
  bool isGetHead = r.method == "GET" || r.method == "HEAD";
  if (auto ius = r.headers.get("If-Unmodified-Since"); !ius.empty() && r.headers.get("If-Match").empty()) {
    if (auto t = parseHttpDate(ius); t && mtime > *t) {
      w.writeHeader(412);
      return;
    }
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
    if (r.method != "HEAD") sendRange(w, fd, rg.start, rg.length);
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
    if (r.method == "HEAD") return;
    for (auto& [ph, rg] : parts) {
      if (!w.write(ph) || !copyRange(w, fd, rg.start, rg.length)) return;
    }
    w.write(closing);
    return;
  }
  w.header().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (r.method != "HEAD") sendRange(w, fd, 0, size);
}

}  // namespace net

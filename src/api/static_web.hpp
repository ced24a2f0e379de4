#pragma once
// The static web client: every path no API route takes ends here. A chain of
// four stages (compression, security headers, no-store, the allow-list
// guard) stands in front of the file server over the web root. Only the
// allow-listed top-level files and fonts/*.woff2 are ever served.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/gzip.hpp"
#include "net/gzip_cache.hpp"
#include "net/http.hpp"

namespace api {

// The web root folder: QUORVEL_BETA_WEBROOT when set, else "webroot" beside
// the executable, "/usr/share/tarvik/webroot", "/usr/local/share/tarvik/webroot"
// (the first that is a folder), else "webroot" in the working folder.
std::string webrootDir();

// The guard's reduction of a request path to the name it stands for:
// "" for the root, "app.js" for "/APP.JS", "/app.js." or "/app.js::$DATA",
// "fonts/inter.woff2" for "/fonts/Inter.WOFF2"; nullopt when refused (not on
// the allow-list, "..", NUL or backslash, three or more segments).
std::optional<std::string> staticAssetName(std::string_view path);
bool staticAssetAllowed(std::string_view path);

// The Content-Security-Policy of a clean request path.
std::string contentSecurityPolicy(std::string_view cleanPath);

// The writer gzipStatic hands on: the status passes on once (dropping
// Content-Length), and every body byte goes through the compressor.
class gzipResponseWriter : public net::ResponseWriter {
 public:
  explicit gzipResponseWriter(net::ResponseWriter& inner);
  ~gzipResponseWriter() override;  // closes the compressor (the gzip trailer)
  net::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  int status() const override { return w_.status(); }
  bool headerWritten() const override { return wroteHeader_; }
  bool clientGone() override { return w_.clientGone(); }
  // The inner writer's stream, compressed on its way (a large file then
  // goes out from the connection's loop like any other).
  std::shared_ptr<net::ResponseStream> detachStream() override;
  // Writes the trailer now; later writes fail. Idempotent.
  void close();
  // Serves the file at `path` compressed once per version through `cache`
  // (straight to the inner writer); false, with nothing written, when it
  // is not a file to keep: it is then served through this writer.
  bool serveKept(net::Request& r, const std::string& path, net::GzipCache& cache);

 private:
  net::ResponseWriter& w_;
  std::unique_ptr<net::GzipCompressor> gz_;
  bool wroteHeader_ = false;
  bool wroteBody_ = false;
  bool detached_ = false;  // the body goes through a stream: the trailer is its
  bool bypassed_ = false;  // the body went out compressed already (serveKept)
};

// The stages; each takes the next handler.
net::Handler gzipStatic(net::Handler next);
net::Handler secureStatic(net::Handler next);
net::Handler noStore(net::Handler next);
net::Handler internalDocGuard(net::Handler next);
// The file server over `root`: serves the canonical allow-listed file the
// guard computes, found inside the root (symbolic links resolved); the root
// path serves index.html and answers 404 without one (never a listing);
// /index.html redirects to the root. A file to be compressed (gzipStatic
// before it) is compressed once per version, kept in `cache`.
net::Handler staticFileServer(std::string root, std::shared_ptr<net::GzipCache> cache = nullptr);

// The whole chain over `root`, as the route table registers it at "/", with
// a cache of compressed files of its own unless one is given.
net::Handler staticWebClient(std::string root, std::shared_ptr<net::GzipCache> cache = nullptr);

}  // namespace api

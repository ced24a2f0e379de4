/*
 * Tests the handler that serves the web client's files: which request paths reduce to a served
 * name, which security headers go out, and how gzip, ranges and the cache of compressed forms
 * behave. The guard tests call plain functions, while the fixture tests build a temporary web root
 * and send requests either through a real server on loopback or straight into the handler with a
 * recorder. Tests that count or hold up compressions pass in their own cache, whose hooks report
 * back to the test. Tests about slow clients use raw sockets and a pool of two workers, so that a
 * request holding a worker shows up as a health check that gets no answer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>

#include "api/static_web.hpp"
#include "net/gzip.hpp"
#include "net/http_client.hpp"
#include "net/mux.hpp"
#include "net/net_test_util.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "util/env.hpp"

using namespace std::chrono_literals;

namespace {

// Gives each test its own directory tree and running server. The web root sits one level below the
// temporary directory, which leaves room for a file that exists but lies outside what may be
// served.
class StaticWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so the template has to be a writable
    // array and not a string literal.
    char t[] = "/tmp/webrootXXXXXX";
    base = mkdtemp(t);
    root = base + "/webroot";
    std::filesystem::create_directories(root + "/fonts");
    put("index.html", "<!doctype html><title>home</title>");
    put("terminal.html", "<!doctype html><title>term</title>");
    // 5000 equal bytes shrink greatly under gzip, so the file's length and the compressed length
    // can't be mistaken for each other. Other tests rely on the number 5000.
    put("app.js", std::string(5000, 'j'));
    put("notes.txt", "internal notes");
    put("fonts/Inter.woff2", "font-bytes");
    std::ofstream(base + "/secret.txt") << "outside the root";
    ::symlink((base + "/secret.txt").c_str(), (root + "/app.css").c_str());
    start(root);
  }
  // The server goes first, so that it is no longer serving from the tree while the tree is being
  // deleted.
  void TearDown() override {
    srv.reset();
    std::filesystem::remove_all(base);
  }
  // Opening the stream truncates an existing file instead of replacing it, so a second put on a
  // name is a change in place. The temporary stream closes at the end of the statement, and the
  // data is on file when put returns. The directory must already exist.
  void put(const std::string& name, const std::string& data) {
    std::ofstream(root + "/" + name, std::ios::binary) << data;
  }
  // Serves r on a port picked by the system, which is why get asks the server for its address. A
  // test may call it again to switch to another root; the earlier server is dropped first.
  void start(const std::string& r) {
    srv.reset();
    net::Mux mux;
    mux.handle("/", api::staticWebClient(r));
    auto s = net::Server::start("127.0.0.1:0", mux.handler());
    ASSERT_TRUE(s.has_value());
    srv = std::move(*s);
  }
  // Returns the answer as it came: the tests see 301 statuses and gzip bodies themselves. If the
  // exchange fails, the test is marked failed and an empty response is returned, so the caller's
  // later checks still run.
  net::ClientResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::ClientRequest r;
    r.url = "http://" + srv->addr() + path;
    for (auto& [k, v] : headers) r.headers.set(k, v);
    r.timeout = 10s;
    auto res = net::httpDo(r);
    EXPECT_TRUE(res.has_value()) << path << ": " << (res ? "" : res.error());
    return res ? *res : net::ClientResponse{};
  }
  static std::string gunzip(const std::string& s) {
    std::string out;
    EXPECT_TRUE(net::gzipDecompress(s, out));
    return out;
  }

  std::string base, root;
  std::unique_ptr<net::Server> srv;
};

}  // namespace

// An empty name and no name are different results: "/" yields "" and is allowed, while nullopt
// means refused. Case is folded, and trailing dots and spaces and anything from a colon on are
// cut, so "/app.js. . " and "/app.js::$DATA" both give "app.js". A path with nothing left after
// that, such as "/...", is refused. The last path is built with an explicit length of 12 (7 + 1 +
// 4 characters); without it the string would end at the NUL and become the allowed "/app.js".
TEST(StaticGuard, ReducesNamesAndRefusesTheRest) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"/", ""},
      {"", ""},
      {"/app.js", "app.js"},
      {"/APP.JS", "app.js"},
      {"/app.js.", "app.js"},
      {"/app.js. . ", "app.js"},
      {"/app.js::$DATA", "app.js"},
      {"/app.js:alt", "app.js"},
      {"/tarvik-bg-07.webp", "tarvik-bg-07.webp"},
      {"/tarvik-bg-7.webp", std::nullopt},
      {"/tarvik-bg-54.webp", std::nullopt},
      {"/fonts/Inter.WOFF2", "fonts/inter.woff2"},
      {"/fonts/sub/x.woff2", std::nullopt},
      {"/fonts/x.ttf", std::nullopt},
      {"/img/x.png", std::nullopt},
      {"/notes.txt", std::nullopt},
      {"/api/unknown.json", std::nullopt},
      {"/...", std::nullopt},
      {"/.. ", std::nullopt},
      {"/:stream", std::nullopt},
      {"/a/../app.js", "app.js"},
      {"/../../etc/passwd", std::nullopt},
      {"/..\\app.js", std::nullopt},
      {"/app.js\\", std::nullopt},
      {std::string("/app.js\0.png", 12), std::nullopt},
  };
  for (auto& c : cases) {
    // PrintToString escapes the path, so the embedded NUL stays visible in a failure message.
    EXPECT_EQ(api::staticAssetName(c.path), c.name) << testing::PrintToString(c.path);
    EXPECT_EQ(api::staticAssetAllowed(c.path), c.name.has_value());
  }
}

TEST(StaticGuard, ContentSecurityPolicies) {
  EXPECT_EQ(api::contentSecurityPolicy("/"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' "
            "data:; font-src 'self'; connect-src 'self' https: http://127.0.0.1:* ws: wss:; frame-src 'self'; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  EXPECT_NE(api::contentSecurityPolicy("/app.html").find("connect-src 'self' https: http://127.0.0.1:* ws: wss:;"),
            std::string::npos);
  EXPECT_NE(api::contentSecurityPolicy("/terminal.html")
                .find("connect-src 'self' ws: wss:; frame-src 'self'; object-src "
                      "'none'; base-uri 'self'; frame-ancestors 'self'"),
            std::string::npos);
}

// The directory is returned exactly as the variable gives it; the test does not create it.
TEST(StaticGuard, WebrootOverride) {
  env::ScopedOverride o("QUORVEL_BETA_WEBROOT", "/some/where");
  EXPECT_EQ(api::webrootDir(), "/some/where");
}

TEST_F(StaticWeb, RootIsCompressedWithSecurityHeaders) {
  auto r = get("/", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
  // One URL has a compressed and a plain form, so a cache in between must take Accept-Encoding
  // into account or it could hand gzip bytes to a client that did not ask for them.
  EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding");
  // The file's own length is dropped; the server may state the length of
  // the compressed bytes it sends.
  if (r.headers.has("Content-Length")) { EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size())); }
  EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), api::contentSecurityPolicy("/"));
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(r.headers.get("Pragma"), "no-cache");
  EXPECT_EQ(r.headers.get("Expires"), "0");
  EXPECT_EQ(gunzip(r.body), "<!doctype html><title>home</title>");

  // Without Accept-Encoding the body comes plain. SAMEORIGIN has to agree with the frame-ancestors
  // 'self' of this page's policy, as DENY does with 'none' on the root page.
  auto t = get("/terminal.html");
  EXPECT_EQ(t.status, 200);
  EXPECT_FALSE(t.headers.has("Content-Encoding"));
  EXPECT_EQ(t.headers.get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(t.headers.get("Content-Security-Policy"), api::contentSecurityPolicy("/terminal.html"));
  EXPECT_EQ(t.body, "<!doctype html><title>term</title>");
}

TEST_F(StaticWeb, CompressionDropsTheFilesLength) {
  // Calls the handler directly, so the headers checked are not touched by the server's writing or
  // the client's parsing.
  auto chain = api::staticWebClient(root);
  net::ResponseRecorder w;
  auto r = net::makeRequest("GET", "/app.js");
  r.headers.set("Accept-Encoding", "gzip");
  chain(w, r);
  EXPECT_EQ(w.code(), 200);
  // A length of 5000 left over from the file would promise more bytes than the compressed body
  // has, and a client would wait for the rest.
  EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(w.body().size()));
  EXPECT_EQ(gunzip(w.body()), std::string(5000, 'j'));
  net::ResponseRecorder plain;
  auto r2 = net::makeRequest("GET", "/app.js");
  chain(plain, r2);
  EXPECT_EQ(plain.headers().get("Content-Length"), "5000");
}

// Once gzip is accepted, the Range header is ignored and the whole file is sent with 200. The
// plain form honours it: bytes=0-9 includes both ends, hence 10 bytes. Conditional requests split
// the same way, with 304 for the plain form and a full 200 for the compressed one.
TEST_F(StaticWeb, RangesOnlyWithoutCompression) {
  auto z = get("/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(gunzip(z.body), std::string(5000, 'j'));
  auto p = get("/app.js", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(p.body, std::string(10, 'j'));
  EXPECT_EQ(p.headers.get("Content-Range"), "bytes 0-9/5000");

  std::string lm = get("/app.js").headers.get("Last-Modified");
  ASSERT_FALSE(lm.empty());
  EXPECT_EQ(get("/app.js", {{"If-Modified-Since", lm}}).status, 304);
  EXPECT_EQ(get("/app.js", {{"If-Modified-Since", lm}, {"Accept-Encoding", "gzip"}}).status, 200);
}

// Paths that change when cleaned are answered with a redirect to the clean path:
// "/fonts/..%2f..%2fsecret.txt" decodes to "/fonts/../../secret.txt" and leads to "/secret.txt",
// which is itself a 404. Both spellings of the font are found although the file on disk has a
// capital letter and staticAssetName yields lower case, so opening the reduced name as it stands
// would not do on a case-sensitive file system.
TEST_F(StaticWeb, TraversalAndAllowList) {
  struct Case {
    std::string path;
    int status;
    std::string location;  // for 301
  } cases[] = {
      {"/../secret.txt", 301, "/secret.txt"},
      {"/%2e%2e/secret.txt", 301, "/secret.txt"},
      {"/fonts/..%2f..%2fsecret.txt", 301, "/secret.txt"},
      {"/secret.txt", 404, ""},
      {"/notes.txt", 404, ""},  // exists, not on the list
      {"/app.css", 404, ""},    // allowed name, but a link out of the root
      {"/APP.JS", 200, ""},
      {"/app.js.", 200, ""},
      {"/app.js::$DATA", 200, ""},
      {"/app.js%3A%3A$DATA", 200, ""},
      {"/fonts/INTER.WOFF2", 200, ""},
      {"/fonts/Inter.woff2", 200, ""},
      {"/fonts/sub/x.woff2", 404, ""},
      {"/img/x.png", 404, ""},
      {"/app.js%00", 404, ""},
      {"/app.js%5C", 404, ""},
      {"/robots.txt", 404, ""},  // allowed but missing
      {"/index.html", 301, "./"},
      {"/api/nothing", 404, ""},
      {"/api/sessions/", 404, ""},
  };
  for (auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 301) { EXPECT_EQ(r.headers.get("Location"), c.location) << c.path; }
    // A name off the list, a missing file and a link out of the root all get the same body, so the
    // answer does not tell which of them applied. The security and cache headers are sent with
    // errors too.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.path;
      EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY") << c.path;
      EXPECT_EQ(r.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    }
    if (c.status == 200 && c.path.find("app.js") != std::string::npos) {
      EXPECT_EQ(r.body, std::string(5000, 'j')) << c.path;
    }
  }
  // Error answers pass through compression as well, not only files.
  auto z = get("/api/unknown.json", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(z.status, 404);
  EXPECT_EQ(z.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(z.body), "404 page not found\n");
}

// A root without its index must give a 404 and no directory listing. A root that does not exist
// must not stop the server from starting; it shows only as a 404 on each request.
TEST_F(StaticWeb, RootWithoutIndexAndMissingRootAre404) {
  ::unlink((root + "/index.html").c_str());
  auto r = get("/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  start(base + "/does-not-exist");
  EXPECT_EQ(get("/").status, 404);
  EXPECT_EQ(get("/app.js").status, 404);
}

// Compressed bundles to clients that do not read: the loop writes them as
// the clients take them (a large one read from the file as it goes), the
// two workers answer others meanwhile, and each arrives whole once read.
TEST_F(StaticWeb, CompressedBundlesThatAreNotReadHoldNoWorker) {
  std::mt19937 rng(7);
  // Random hex digits carry four bits per byte, so gzip can save only about half: the 8 MiB bundle
  // still leaves around 4 MiB to send, too much to vanish into buffers unnoticed. The fixed seed
  // gives the same content on every run.
  auto hex = [&](size_t n) {
    std::string s(n, '0');
    for (auto& c : s) c = "0123456789abcdef"[rng() % 16];
    return s;
  };
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"terminal.bundle.css", hex(200 * 1024)}, {"terminal.bundle.js", hex(8u << 20)}};
  for (auto& c : cases) put(c.name, c.content);
  net::ServerOptions o;
  o.workers = &net::WorkerPool::create(2);
  auto chain = api::staticWebClient(root);
  auto s = net::Server::start(
      "127.0.0.1:0",
      [chain](net::ResponseWriter& w, net::Request& r) {
        // Answered ahead of the file handler, so a reply depends only on a worker being free.
        if (r.path == "/health") return (void)w.write("ok");
        chain(w, r);
      },
      o);
  ASSERT_TRUE(s) << s.error();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fds;
    // Six connections against two workers: if an unread answer kept its worker, none would be left
    // for the health check.
    for (int i = 0; i < 6; ++i) {
      int fd = nettest::dialTCP((*s)->addr());
      ASSERT_GE(fd, 0);
      nettest::sendAll(fd, std::string("GET /") + c.name +
                               " HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
      fds.push_back(fd);
    }
    // Asked before any of the six answers is read; the 5 second limit turns a blocked pool into a
    // failure.
    auto health = net::httpGet("http://" + (*s)->addr() + "/health", 5s);
    EXPECT_TRUE(health && health->body == "ok");
    for (auto& got : nettest::readAllAtOnce(fds)) {
      EXPECT_NE(got.find("Content-Encoding: gzip"), std::string::npos) << got.substr(0, 300);
      std::string body = nettest::answerBody(got);
      std::string plain;
      EXPECT_TRUE(net::gzipDecompress(body, plain));
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of text.
      EXPECT_TRUE(plain == c.content) << plain.size();
    }
    for (int fd : fds) ::close(fd);
  }
  (*s)->stop();
}

// A compressed bundle is made once per version of its file: a file changed
// in place (same size, even at the same modification time), replaced by
// another, or grown answers with its new bytes, never the form kept for the
// old ones; a kept form answers again without a second compression.
TEST_F(StaticWeb, ACompressedBundleFollowsEveryChangeOfItsFile) {
  std::atomic<int> compressions{0};
  net::GzipCacheOptions o;
  o.beforeCompress = [&] { ++compressions; };
  auto cache = std::make_shared<net::GzipCache>(o);
  auto chain = api::staticWebClient(root, cache);
  auto fetch = [&] {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", "/app.js");
    r.headers.set("Accept-Encoding", "gzip");
    chain(w, r);
    EXPECT_EQ(w.headers().get("Content-Encoding"), "gzip");
    return gunzip(w.body());
  };
  const std::string file = root + "/app.js";
  // Runs the change, then puts the old access and modification times back to the nanosecond. With
  // an equal size as well, a cache that compared only size and modification time would go on
  // answering with the old bytes.
  auto keepTimes = [&](auto change) {
    struct stat before {};
    ::stat(file.c_str(), &before);
    change();
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  };
  // The cases run in order, each on the file the one before it left. The rename puts a different
  // file of the same 5000 bytes under the name, where put rewrites the existing one.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string expect;
  } cases[] = {
      {"in place, same size and time", [&] { keepTimes([&] { put("app.js", std::string(5000, 'k')); }); },
       std::string(5000, 'k')},
      {"replaced by another file",
       [&] {
         std::ofstream(root + "/next.js") << std::string(5000, 'r');
         std::filesystem::rename(root + "/next.js", file);
       },
       std::string(5000, 'r')},
      {"grown", [&] { put("app.js", std::string(9000, 'g')); }, std::string(9000, 'g')},
  };
  EXPECT_EQ(fetch(), std::string(5000, 'j'));
  EXPECT_EQ(fetch(), std::string(5000, 'j'));
  EXPECT_EQ(compressions.load(), 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(fetch(), c.expect);
    EXPECT_EQ(fetch(), c.expect);
  }
  // One compression for the original and one for each of the three changes; the second fetch after
  // each change adds none.
  EXPECT_EQ(compressions.load(), 4);
  EXPECT_LT(cache->heldBytes(), 9000u);  // one version kept per file
}

// Kept forms stay within their bound: the least recently used goes first.
TEST_F(StaticWeb, KeptBundlesStayWithinTheirBound) {
  // Random bytes hardly compress, so each kept form takes about 40 KiB: one fits in 64 KiB, two
  // would need about 80.
  std::mt19937 rng(3);
  std::string noise(40 * 1024, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  put("app.js", noise);
  // Dropping the first byte makes the two files differ, so an answer taken from the other file's
  // kept form would be noticed.
  put("sw.js", noise.substr(1));
  net::GzipCacheOptions o;
  o.maxBytes = 64 * 1024;  // room for one of them
  auto cache = std::make_shared<net::GzipCache>(o);
  auto chain = api::staticWebClient(root, cache);
  // The second file has to push out the first, and the third request must then bring the first
  // back with the right content. Checking for more than zero bytes rules out a cache that meets
  // its bound by keeping nothing.
  for (const char* path : {"/app.js", "/sw.js", "/app.js"}) {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", path);
    r.headers.set("Accept-Encoding", "gzip");
    chain(w, r);
    EXPECT_EQ(gunzip(w.body()), std::string(path) == "/app.js" ? noise : noise.substr(1)) << path;
    EXPECT_LE(cache->heldBytes(), o.maxBytes);
    EXPECT_GT(cache->heldBytes(), 0u);
  }
}

// Requests that arrive while a bundle is being compressed share that one
// compression, and wait for it without a worker: with two workers, one
// compressing, /health still answers while five more requests wait.
TEST_F(StaticWeb, FirstRequestsShareOneCompressionWithoutHoldingWorkers) {
  std::mt19937 rng(11);
  std::string content(600 * 1024, '0');
  for (auto& c : content) c = "0123456789abcdef"[rng() % 16];
  put("terminal.bundle.js", content);
  put("app.js", std::string(3000, 'a'));
  // Runs once with a large file and once with a small one, each with a fresh cache, so the
  // expected count is one both times.
  for (const char* name : {"/terminal.bundle.js", "/app.js"}) {
    SCOPED_TRACE(name);
    // Shared between the test and the hooks, which run on the server's side, so each access takes
    // mu. They are declared before the server so that they outlive it.
    std::mutex mu;
    std::condition_variable cv;
    int compressions = 0, waiting = 0;
    bool release = false;
    net::GzipCacheOptions o;
    // Holds the compression, and the worker running it, until the test sets release. Waiting gives
    // up mu, so onWait and the test can still take it. The 20 second limit frees the worker if a
    // failed assertion leaves the test before release is set.
    o.beforeCompress = [&] {
      std::unique_lock lk(mu);
      ++compressions;
      cv.notify_all();
      cv.wait_for(lk, 20s, [&] { return release; });
    };
    o.onWait = [&] {
      std::lock_guard lk(mu);
      ++waiting;
      cv.notify_all();
    };
    net::ServerOptions so;
    so.workers = &net::WorkerPool::create(2);
    auto chain = api::staticWebClient(root, std::make_shared<net::GzipCache>(o));
    auto s = net::Server::start(
        "127.0.0.1:0",
        [chain](net::ResponseWriter& w, net::Request& r) {
          if (r.path == "/health") return (void)w.write("ok");
          chain(w, r);
        },
        so);
    ASSERT_TRUE(s) << s.error();
    std::vector<int> fds;
    auto ask = [&] {
      int fd = nettest::dialTCP((*s)->addr());
      ASSERT_GE(fd, 0);
      nettest::sendAll(fd, std::string("GET ") + name +
                               " HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
      fds.push_back(fd);
    };
    ask();
    {
      // The other requests may be sent only once the compression is under way; otherwise one of
      // them could become the first. The predicate is tested before sleeping, so a notification
      // that came earlier is not missed.
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return compressions == 1; }));
    }
    for (int i = 0; i < 5; ++i) ask();
    {
      // All five must be known to wait before the health check, or it could pass simply because
      // they had not arrived yet.
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return waiting == 5; })) << waiting;
    }
    // One worker is stuck in beforeCompress, so this answer needs the other, which the five
    // waiting requests must not be holding.
    auto health = net::httpGet("http://" + (*s)->addr() + "/health", 5s);
    EXPECT_TRUE(health && health->body == "ok");
    {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
    const std::string want = std::string(name) == "/app.js" ? std::string(3000, 'a') : content;
    // Six answers, the first request's and those of the five that waited, must each be complete
    // and carry the usual headers.
    for (auto& got : nettest::readAllAtOnce(fds)) {
      EXPECT_NE(got.find("Content-Encoding: gzip"), std::string::npos) << got.substr(0, 300);
      EXPECT_NE(got.find("X-Frame-Options: DENY"), std::string::npos) << got.substr(0, 300);
      std::string plain;
      EXPECT_TRUE(net::gzipDecompress(nettest::answerBody(got), plain));
      EXPECT_TRUE(plain == want) << plain.size();
    }
    for (int fd : fds) ::close(fd);
    (*s)->stop();
    // Read after the server has stopped, so a late second compression would be counted too.
    std::lock_guard lk(mu);
    EXPECT_EQ(compressions, 1);
  }
}

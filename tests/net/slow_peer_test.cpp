// Clients that send slowly or stop reading cost no worker: a request body
// is read on the connection's loop (through the TLS stream too, so a body
// in a record of its own is never missed); a large file, a streamed body
// and a proxied answer go out from the loop as the client takes it; a
// proxied answer the backend gives late is awaited on the loop.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>

#include "net/file_server.hpp"
#include "net/http_client.hpp"
#include "net/reverse_proxy.hpp"
#include "net/server.hpp"
#include "net/tls_server.hpp"
#include "net/worker_pool.hpp"
#include "net_test_util.hpp"
#include "util/lan_netns.hpp"
#include "util/tcp_dial.hpp"
#include "util/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

// A server whose handlers share a pool of two workers, with `/health`
// beside the handler under test.
std::unique_ptr<net::Server> twoWorkerServer(net::Handler h) {
  net::ServerOptions o;
  o.workers = &net::WorkerPool::create(2);
  auto s = net::Server::start(
      "127.0.0.1:0",
      [h = std::move(h)](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/health") return (void)w.write("ok");
        h(w, r);
      },
      o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return std::move(*s);
}

// Whether `/health` is answered: with both workers held by clients that do
// not read, it never is (the deadline bounds only that).
bool answersHealth(const std::string& addr) {
  auto r = net::httpGet("http://" + addr + "/health", 60s);
  return r && r->status == 200 && r->body == "ok";
}

void echoBody(net::ResponseWriter& w, net::Request& r) {
  auto body = r.readBody(64u << 20);
  if (!body) return net::httpError(w, "bad body", 400);
  w.write("got " + std::to_string(body->size()) + " " + std::to_string(std::hash<std::string>{}(*body)));
}

}  // namespace

// Twelve clients that send a head and a byte of their body, then nothing:
// the handlers never run, so the two workers stay free for others.
TEST(SlowPeers, DrippingBodiesHoldNoWorker) {
  auto srv = twoWorkerServer(echoBody);
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) {
    int fd = nettest::dialTCP(srv->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd, "POST /pair HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nx");
    fds.push_back(fd);
  }
  EXPECT_TRUE(answersHealth(srv->addr()));
  // A body that does arrive whole is served as before.
  auto res = net::httpPost("http://" + srv->addr() + "/pair", "text/plain", "hello");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "got 5 " + std::to_string(std::hash<std::string>{}("hello")));
  for (int fd : fds) ::close(fd);
  srv->stop();
}

// Eight downloads of a 4 MiB file whose clients never read: the file goes
// out from the loop, and the workers answer others meanwhile.
TEST(SlowPeers, DownloadsThatAreNotReadHoldNoWorker) {
  ::TempDir dir;
  const std::string file = dir / "big.bin";
  std::string content(4u << 20, 'z');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = char('a' + (i / 4096) % 26);
  std::ofstream(file, std::ios::binary) << content;
  auto srv = twoWorkerServer([&](net::ResponseWriter& w, net::Request& r) { net::serveFile(w, r, file); });
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int fd = nettest::dialTCP(srv->addr());
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    nettest::sendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
    fds.push_back(fd);
  }
  EXPECT_TRUE(answersHealth(srv->addr()));
  // A client that reads gets the whole file, byte for byte.
  auto got = net::httpGet("http://" + srv->addr() + "/big.bin", 20s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == content) << got->body.size();
  // And ranges of it, many parts in one body, read piece by piece as well.
  net::ClientRequest ranged;
  ranged.url = "http://" + srv->addr() + "/big.bin";
  ranged.headers.set("Range", "bytes=10-1500009,3000000-");
  ranged.timeout = 20s;
  auto parts = net::httpDo(ranged);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->status, 206);
  const std::string& b = parts->body;
  auto first = b.find("Content-Range: bytes 10-1500009/4194304\r\n");
  auto second = b.find("Content-Range: bytes 3000000-4194303/4194304\r\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  auto bodyAt = [&](size_t at) { return b.find("\r\n\r\n", at) + 4; };
  EXPECT_TRUE(b.compare(bodyAt(first), 1500000, content, 10, 1500000) == 0);
  EXPECT_TRUE(b.compare(bodyAt(second), content.size() - 3000000, content, 3000000) == 0);
  EXPECT_EQ(b.size(), std::stoul(parts->headers.get("Content-Length")));
  EXPECT_TRUE(b.ends_with("--\r\n"));
  for (int fd : fds) ::close(fd);
  srv->stop();
}

namespace {

// `n` bytes of a pattern a cut or a reordering would show.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i / 1000 + i) % 26);
  return s;
}

// A client that asks for `target` and does not read yet. (Its receive
// buffer keeps its usual size: a window below the segment size would have
// the sender probe it ever more rarely once it reads.)
int unreadRequest(const std::string& addr, const std::string& target) {
  int fd = nettest::dialTCP(addr);
  if (fd < 0) return fd;
  nettest::sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  return fd;
}

}  // namespace

// Bodies written on the worker as they are made (flushed pieces, or one
// write larger than what is held whole) to clients that do not read: the
// loop writes them as the clients take them, the workers answer others
// meanwhile, and each body arrives whole once its client reads.
TEST(SlowPeers, StreamedBodiesThatAreNotReadHoldNoWorker) {
  // More than the kernel and a stream's memory hold together for a client
  // that does not read: the rest waits in the stream's file, not the
  // handler's worker.
  const std::string content = patterned(10u << 20);
  // Handlers that have written their whole body: a handler waiting for its
  // client would never get there, however fast or slow the copying is.
  std::atomic<int> written{0};
  auto srv = twoWorkerServer([&](net::ResponseWriter& w, net::Request& r) {
    struct count {
      std::atomic<int>& n;
      ~count() { ++n; }
    } c{written};
    w.header().set("Content-Type", "text/plain");
    if (r.path == "/whole") return (void)w.write(content);
    for (size_t at = 0; at < content.size(); at += 32 * 1024) {
      if (!w.write(std::string_view(content).substr(at, 32 * 1024)) || !w.flush()) return;
    }
  });
  for (const char* target : {"/flushed", "/whole"}) {
    SCOPED_TRACE(target);
    written = 0;
    std::vector<int> fds;
    for (int i = 0; i < 6; ++i) {
      fds.push_back(unreadRequest(srv->addr(), target));
      ASSERT_GE(fds.back(), 0);
    }
    EXPECT_TRUE(nettest::waitFor([&] { return written == 6; }, 120s)) << written;
    EXPECT_TRUE(answersHealth(srv->addr()));
    for (auto& got : nettest::readAllAtOnce(fds, 120s)) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 100);
      std::string body = nettest::answerBody(got);
      EXPECT_TRUE(body == content) << body.size();
    }
    for (int fd : fds) ::close(fd);
  }
  srv->stop();
}

// Requests whose host answers late (a slot to wait for, a deferred list):
// the front end's proxy awaits every answer on its loop, so its two
// workers answer others meanwhile; a client that leaves ends its wait (the
// host sees its connection end); the answers, small ones and large ones,
// arrive whole once the host gives them.
TEST(SlowPeers, LateProxiedAnswersHoldNoWorker) {
  struct Held {
    std::mutex mu;
    std::vector<std::pair<size_t, std::shared_ptr<net::DeferredReply>>> replies;
    std::atomic<int> ended{0};
  };
  auto held = std::make_shared<Held>();
  auto host = net::Server::start("127.0.0.1:0", [held](net::ResponseWriter& w, net::Request& r) {
    auto later = w.deferReply();
    if (!later) return net::httpError(w, "cannot defer", 500);
    later->onEnded([held] { ++held->ended; });
    std::lock_guard lk(held->mu);
    held->replies.emplace_back(std::stoul(r.query("size")), later);
  });
  ASSERT_TRUE(host) << host.error();
  auto front = twoWorkerServer(net::reverseProxy((*host)->addr()));
  auto waiting = [&] {
    std::lock_guard lk(held->mu);
    return held->replies.size();
  };
  // Held whole by the proxy, and streamed by it.
  const size_t sizes[] = {1000, 600 * 1024};
  std::vector<std::pair<int, size_t>> clients;
  for (int i = 0; i < 12; ++i) {
    size_t n = sizes[i % 2];
    clients.emplace_back(unreadRequest(front->addr(), "/late?size=" + std::to_string(n)), n);
    ASSERT_GE(clients.back().first, 0);
  }
  int leaver = unreadRequest(front->addr(), "/late?size=1");
  ASSERT_TRUE(nettest::waitFor([&] { return waiting() == 13; }, 20s)) << waiting();
  EXPECT_TRUE(answersHealth(front->addr()));
  nettest::resetClose(leaver);
  EXPECT_TRUE(nettest::waitFor([&] { return held->ended.load() == 1; }, 10s));

  {
    std::lock_guard lk(held->mu);
    for (auto& [n, later] : held->replies) {
      std::string body = patterned(n);
      later->complete([&](net::ResponseWriter& w) { w.write(body); });
    }
  }
  std::vector<int> fds;
  for (auto& c : clients) fds.push_back(c.first);
  auto answers = nettest::readAllAtOnce(fds);
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 200 ")) << answers[i].substr(0, 100);
    std::string body = nettest::answerBody(answers[i]);
    EXPECT_TRUE(body == patterned(clients[i].second)) << clients[i].second << ": " << body.size();
    ::close(clients[i].first);
  }
  front->stop();
  (*host)->stop();
}

// 100 Continue goes out only once the handler asks for the body (it has
// looked at the request by then); a refusal before that gets no 100, and
// the connection closes after it (the body never came).
TEST(SlowPeers, ContinueOnlyWhenTheHandlerAsksForTheBody) {
  auto srv = twoWorkerServer([](net::ResponseWriter& w, net::Request& r) {
    if (r.headers.get("Authorization").empty()) return net::httpError(w, "unauthorized", 401);
    echoBody(w, r);
  });
  struct Case {
    const char* what;
    std::string auth;
    const char* wantFirst;
  } cases[] = {{"refused", "", "HTTP/1.1 401 "}, {"accepted", "Authorization: Bearer t\r\n", "HTTP/1.1 100 Continue"}};
  for (auto& c : cases) {
    int fd = nettest::dialTCP(srv->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd,
                     "POST /up HTTP/1.1\r\nHost: h\r\n" + c.auth + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    auto first = nettest::readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(first.starts_with(c.wantFirst)) << c.what << ": " << first;
    if (std::string_view(c.wantFirst).find("100") != std::string_view::npos) {
      nettest::sendAll(fd, "abcd");
      auto rest = nettest::readUntil(fd, [](const std::string& s) { return s.find("got 4 ") != std::string::npos; });
      EXPECT_NE(rest.find("HTTP/1.1 200 "), std::string::npos) << rest;
    } else {
      bool closed = false;
      nettest::readUntil(
          fd, [](const std::string&) { return false; }, 5s, &closed);
      EXPECT_TRUE(closed) << c.what;
    }
    ::close(fd);
  }
  srv->stop();
}

// A body with a byte pattern, so a lost or reordered piece shows.
std::string patterned(size_t n, char salt) {
  std::string s(n, salt);
  for (size_t i = 0; i < n; i += 7) s[i] = char('a' + (i / 7 + salt) % 26);
  return s;
}

std::string echoed(const std::string& body) {
  return "got " + std::to_string(body.size()) + " " + std::to_string(std::hash<std::string>{}(body));
}

// Handlers that wait for a body past the read-ahead (and bodies a client
// holds back for 100 Continue) hold no worker while it arrives: clients
// that stop half-way through, more of them than workers, leave the two
// workers free; once the rest comes each is answered with the whole body,
// and one past the handler's cap is refused as before.
TEST(SlowPeers, BodiesPastTheWindowHoldNoWorker) {
  constexpr size_t kCap = 3u << 20;
  auto srv = twoWorkerServer([](net::ResponseWriter& w, net::Request& r) {
    net::whenBodyArrives(w, r, kCap, [](net::ResponseWriter& w2, net::Request& r2) {
      auto body = r2.readBody(kCap);
      if (!body) return net::httpError(w2, "too large", body.error() == net::BodyError::TooLarge ? 413 : 400);
      w2.write(echoed(*body));
    });
  });
  struct Client {
    std::string body;
    bool expect;
    size_t first;  // sent before the pause
    int fd = -1;
  };
  std::vector<Client> cs;
  for (int i = 0; i < 3; ++i) cs.push_back({patterned((1u << 20) + 17 * i, char('a' + i)), false, 600 * 1024});
  for (int i = 0; i < 3; ++i) cs.push_back({patterned(2000 + i, char('k' + i)), true, 0});
  // Past the cap by less than the server drains after a refusal, so the
  // connection closes cleanly behind the 413.
  cs.push_back({patterned(kCap + (100u << 10), 'z'), false, 600 * 1024});
  for (auto& c : cs) {
    c.fd = nettest::dialTCP(srv->addr());
    ASSERT_GE(c.fd, 0);
    std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n" +
                       (c.expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
    ASSERT_TRUE(nettest::sendAll(c.fd, head + c.body.substr(0, c.first)));
    // Each Continue needs the handler to have run; with a worker held per
    // client the third never comes.
    if (c.expect) {
      auto got = nettest::readUntil(c.fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
      EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  EXPECT_TRUE(answersHealth(srv->addr()));
  for (auto& c : cs) ASSERT_TRUE(nettest::sendAll(c.fd, c.body.substr(c.first)));
  for (auto& c : cs) {
    bool over = c.body.size() > kCap;
    std::string want = over ? "too large\n" : echoed(c.body);
    auto reply = nettest::readUntil(
        c.fd, [&](const std::string& s) { return s.ends_with(want); }, 20s);
    EXPECT_TRUE(reply.starts_with(over ? "HTTP/1.1 413 " : "HTTP/1.1 200 ")) << reply.substr(0, 80);
    EXPECT_TRUE(reply.ends_with(want)) << c.body.size() << ": " << reply.substr(0, 200);
    ::close(c.fd);
  }
  srv->stop();
}

namespace {

// A self-signed certificate and key as PEM.
std::pair<std::string, std::string> selfSignedPEM() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 9);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lan"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  std::string c = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string k = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {c, k};
}

// A TLS client that writes its records into memory and sends them with
// one send(), so the server gets them in one segment.
class OneSegmentTlsClient {
 public:
  explicit OneSegmentTlsClient(int fd) : fd_(fd) {
    SSL_set_fd(ssl_, fd_);
    up = SSL_connect(ssl_) == 1;
  }
  ~OneSegmentTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Each part becomes records of its own; all go out in one send.
  bool sendParts(const std::vector<std::string>& parts) {
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* sock = SSL_get_wbio(ssl_);
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl_, mem);
    bool ok = true;
    for (auto& p : parts)
      ok = ok && SSL_write(ssl_, p.data(), static_cast<int>(p.size())) == static_cast<int>(p.size());
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    std::string wire(data, static_cast<size_t>(n));
    SSL_set0_wbio(ssl_, sock);
    return ok && nettest::sendAll(fd_, wire);
  }
  std::string readAll() {
    std::string out;
    char buf[16384];
    for (int r; (r = SSL_read(ssl_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
    return out;
  }
  bool up = false;

 private:
  SSL_CTX* ctx_ = SSL_CTX_new(TLS_client_method());
  SSL* ssl_ = SSL_new(ctx_);
  int fd_;
};

}  // namespace

// A LAN client whose body follows the head in a TLS record of its own, in
// the same TCP segment (what buffered clients send), is answered at once:
// small bodies and large ones of many records alike, served here or passed
// on by the proxy.
TEST(LanTlsBody, ARecordOfItsOwnInTheHeadsSegmentIsRead) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  auto [cert, key] = selfSignedPEM();
  net::TlsServerOptions o;
  o.http.bodyIdleTimeout = 20s;
  auto host = net::Server::start("127.0.0.1:0", echoBody);
  ASSERT_TRUE(host) << host.error();
  auto direct = net::startTLS(std::string(kLanServer) + ":0", cert, key, echoBody, o);
  ASSERT_TRUE(direct) << direct.error();
  auto proxied = net::startTLS(std::string(kLanServer) + ":0", cert, key, net::reverseProxy((*host)->addr()), o);
  ASSERT_TRUE(proxied) << proxied.error();
  std::string large(3u << 20, 'q');
  for (size_t i = 0; i < large.size(); i += 1000) large[i] = char('0' + i % 10);
  struct Case {
    const char* what;
    net::Server* srv;
    std::string body;
  } cases[] = {{"small", direct->get(), "name=phone"},
               {"large", direct->get(), large},
               {"small, proxied", proxied->get(), "name=phone"},
               {"large, proxied", proxied->get(), large}};
  for (auto& c : cases) {
    int port = std::stoi(c.srv->addr().substr(c.srv->addr().rfind(':') + 1));
    OneSegmentTlsClient cl(dialFrom(lanClient(0), kLanServer, port));
    ASSERT_TRUE(cl.up) << c.what;
    std::string head =
        "POST /pair HTTP/1.1\r\nHost: lan\r\nConnection: close\r\nContent-Length: " + std::to_string(c.body.size()) +
        "\r\n\r\n";
    ASSERT_TRUE(cl.sendParts({head, c.body})) << c.what;
    auto reply = cl.readAll();  // reads give up after 5 s without a byte
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << c.what << ": " << reply.substr(0, 60);
    EXPECT_NE(
        reply.find("got " + std::to_string(c.body.size()) + " " + std::to_string(std::hash<std::string>{}(c.body))),
        std::string::npos)
        << c.what;
  }
  (*proxied)->stop();
  (*direct)->stop();
  (*host)->stop();
}

// Over TLS too, a streamed answer that went out whole leaves the
// connection to the request the client sent behind it: the bytes read while
// the stream watched the client, and those still in the TLS layer, are
// that request's.
TEST(LanTlsBody, TheNextRequestFollowsAStreamedAnswer) {
  auto [cert, key] = selfSignedPEM();
  const std::string piece(16 * 1024, 'p');
  auto srv = net::startTLS("127.0.0.1:0", cert, key, [&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/second") return (void)w.write("second");
    for (int i = 0; i < 20; ++i) w.write(piece);
  });
  ASSERT_TRUE(srv) << srv.error();
  OneSegmentTlsClient cl(nettest::dialTCP((*srv)->addr()));
  ASSERT_TRUE(cl.up);
  ASSERT_TRUE(cl.sendParts(
      {"GET /first HTTP/1.1\r\nHost: lan\r\n\r\n", "GET /second HTTP/1.1\r\nHost: lan\r\nConnection: close\r\n\r\n"}));
  auto reply = cl.readAll();
  auto second = reply.find("0\r\n\r\nHTTP/1.1 200 ");
  ASSERT_NE(second, std::string::npos) << reply.substr(0, 200);
  EXPECT_EQ(nettest::answerBody(reply.substr(0, second + 5)), std::string(20 * piece.size(), 'p'));
  EXPECT_EQ(nettest::answerBody(reply.substr(second + 5)), "second");
  (*srv)->stop();
}

// Work stuck on its worker gets another worker started for what queues
// behind it (up to the ceiling), and a transfer's background work waits
// for requests but is never starved for good.
TEST(WorkerPoolGrowth, WorkBehindStuckWorkStillRuns) {
  auto& pool = net::WorkerPool::create(3);
  // Shared with the workers, which may outlive the test's frame.
  auto release = std::make_shared<nettest::Latch>(), second = std::make_shared<nettest::Latch>(),
       background = std::make_shared<nettest::Latch>();
  pool.submit([release] { release->wait(20s); });
  pool.submitBackground([background] { background->open(); });
  pool.submit([second] { second->open(); });
  EXPECT_TRUE(second->wait(10s));
  EXPECT_TRUE(background->wait(10s));
  EXPECT_LE(pool.threads(), 3u);
  release->open();
}

// Every worker waits for background work (jobs that wait for their own
// transfer's next piece): the background work still runs, on a worker
// started for it, instead of the jobs timing out.
TEST(WorkerPoolGrowth, BackgroundWorkThatEveryWorkerWaitsForRuns) {
  auto& pool = net::WorkerPool::create(4);
  auto background = std::make_shared<nettest::Latch>();
  for (int i = 0; i < 3; ++i) pool.submit([background] { background->wait(20s); });
  pool.submitBackground([background] { background->open(); });
  EXPECT_TRUE(background->wait(10s));
  EXPECT_LE(pool.threads(), 4u);
}

// Work that the one worker drains piece by piece, however long the queue,
// starts no other worker, requests and transfers alike: the worker is
// busy, not stuck, and a burst only waits its turn.
TEST(WorkerPoolGrowth, WorkThatDrainsStartsNoWorker) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "requests");
    auto& pool = net::WorkerPool::create(4);
    auto done = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<size_t>>(0);
    for (int i = 0; i < 150; ++i) {
      auto piece = [done, most, &pool] {
        std::this_thread::sleep_for(5ms);  // a piece of a transfer, a handler's disk work
        *most = std::max(most->load(), pool.threads());
        ++*done;
      };
      if (background) pool.submitBackground(piece);
      else pool.submit(piece);
    }
    EXPECT_TRUE(nettest::waitFor([&] { return done->load() == 150; }, 30s));
    EXPECT_EQ(most->load(), 1u);
    EXPECT_EQ(pool.threads(), 1u);
  }
}

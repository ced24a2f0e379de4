// How a connection frames its answers and when it keeps going: a body that
// falls short of its declared length, clients that half-close, request
// framing it cannot trust.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "net/file_server.hpp"
#include "net/mux.hpp"
#include "net/reverse_proxy.hpp"
#include "net/server.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;

namespace conn_answer {

std::unique_ptr<net::Server> startConnServer(net::Handler h, net::ServerOptions opts = {}) {
  auto s = net::Server::start("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? std::move(*s) : nullptr;
}

// A writer that cuts the served file to `to` bytes once its length went
// into the header: the file shrinks between the size the server took and
// the reads of its body.
class ShrinkOnHead : public net::ResponseWriter {
 public:
  ShrinkOnHead(net::ResponseWriter& w, int fd, off_t to) : w_(w), fd_(fd), to_(to) {}
  net::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override {
    if (::ftruncate(fd_, to_) != 0) ADD_FAILURE() << "ftruncate";
    w_.writeHeader(status);
  }
  bool write(std::string_view d) override { return w_.write(d); }
  bool flush() override { return w_.flush(); }
  int status() const override { return w_.status(); }
  bool headerWritten() const override { return w_.headerWritten(); }
  std::shared_ptr<net::ResponseStream> detachStream() override { return w_.detachStream(); }

 private:
  net::ResponseWriter& w_;
  int fd_;
  off_t to_;
};

// Sends `req`, ends the sending side, and reads until the server closes.
std::string halfClosedExchange(const std::string& addr, const std::string& req, bool* closed) {
  int fd = nettest::dialTCP(addr);
  if (fd < 0) return "";
  nettest::sendAll(fd, req);
  ::shutdown(fd, SHUT_WR);
  auto got = nettest::readUntil(
      fd, [](const std::string&) { return false; }, 30s, closed);
  ::close(fd);
  return got;
}

// Answers /late after a held wait, /big with a large streamed body, and
// anything else with its path.
void halfCloseHandler(net::ResponseWriter& w, net::Request& r) {
  if (r.path == "/late") {
    net::delayReply(w, 300ms);
    return (void)w.write("late answer");
  }
  if (r.path == "/big") return (void)w.write(std::string(3000000, 'b'));
  w.write("path " + r.path);
}

}  // namespace conn_answer

using namespace conn_answer;

// A file that shrinks while it is served goes out with the length it had,
// so its body falls short: the connection must close after it, whichever
// way the body goes out (held whole, streamed, pulled from the loop), or
// the client reads the next answer as the rest of the file.
TEST(ConnAnswer, AShortBodyEndsItsConnection) {
  struct Case {
    size_t size, shrinkTo;
  } cases[] = {{50000, 10000}, {200000, 80000}, {400000, 100000}};
  for (auto& c : cases) {
    char tmpl[] = "/tmp/conn-answer-XXXXXX";
    int made = ::mkstemp(tmpl);
    ASSERT_GE(made, 0);
    ::close(made);
    const std::string path = tmpl;
    std::ofstream(path, std::ios::binary) << std::string(c.size, 'x');
    auto srv = startConnServer([&](net::ResponseWriter& w, net::Request& r) {
      if (r.path != "/file") return (void)w.write("NEXT");
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ShrinkOnHead cut(w, fd, static_cast<off_t>(c.shrinkTo));
      net::serveOpenFile(cut, r, fd, path);
      ::close(fd);
    });
    int fd = nettest::dialTCP(srv->addr());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nettest::sendAll(fd, "GET /file HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    bool closed = false;
    auto got = nettest::readUntil(
        fd, [](const std::string&) { return false; }, 20s, &closed);
    ::close(fd);
    ::unlink(path.c_str());
    EXPECT_TRUE(closed) << c.size;
    EXPECT_NE(got.find("Content-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos) << c.size;
    EXPECT_EQ(got.find("NEXT"), std::string::npos) << c.size << ": the next answer was sent as the file's rest";
    EXPECT_LT(got.size() - got.find("\r\n\r\n") - 4, c.size) << c.size;
  }
}

// A client may end its sending side once its request is out and still read
// the whole answer: held answers, large streamed ones and a request
// pipelined behind them are all answered, directly and through a proxy;
// the connection closes after the last one.
TEST(ConnAnswer, AHalfClosedClientGetsEveryAnswer) {
  auto backend = startConnServer(halfCloseHandler);
  auto front = startConnServer(net::reverseProxy(backend->addr()));
  const std::string big = "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string late = "GET /late HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* what;
    bool proxied;
    std::string req;
    std::vector<std::string> bodies;
  } cases[] = {
      {"held", false, late, {"late answer"}},
      {"large", false, big, {std::string(3000000, 'b')}},
      {"large, then pipelined", false, big + next, {std::string(3000000, 'b'), "path /next"}},
      {"held, then pipelined", false, late + next, {"late answer", "path /next"}},
      {"held, proxied", true, late, {"late answer"}},
      {"large, proxied", true, big, {std::string(3000000, 'b')}},
  };
  for (auto& c : cases) {
    bool closed = false;
    auto got = halfClosedExchange(c.proxied ? front->addr() : backend->addr(), c.req, &closed);
    EXPECT_TRUE(closed) << c.what;
    // Each answer in turn, its body taken off by its framing.
    size_t at = 0;
    for (auto& want : c.bodies) {
      auto head = got.find("\r\n\r\n", at);
      if (head == std::string::npos) {
        ADD_FAILURE() << c.what << ": no answer for " << want.size() << " bytes, " << got.size() << " came";
        break;
      }
      std::string one = got.substr(at);
      std::string body = nettest::answerBody(one);
      EXPECT_TRUE(body.starts_with(want)) << c.what << ": got " << body.size() << " of " << want.size();
      // The next answer starts after this one's body (and its framing).
      auto nextAt = got.find("HTTP/1.1 ", head + 4 + want.size());
      at = nextAt == std::string::npos ? got.size() : nextAt;
    }
  }
}

// A request whose body length cannot be known for sure is refused and its
// connection closed: read as having no body, its body would be served as a
// request of its own (one a front server of another make may not have
// seen). Directly and through a proxy.
TEST(ConnAnswer, UntrustworthyFramingIsRefusedAndCloses) {
  auto backend = startConnServer(halfCloseHandler);
  auto front = startConnServer(net::reverseProxy(backend->addr()));
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"not chunked", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n", 400},
      {"chunked not last", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n", 400},
      {"chunked, then another field",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: gzip\r\n",
       400},
      {"with a length", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
      {"HTTP/1.0", "POST /a HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n", 400},
      {"a coding not undone", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
  };
  for (bool proxied : {false, true}) {
    for (auto& c : cases) {
      int fd = nettest::dialTCP(proxied ? front->addr() : backend->addr());
      ASSERT_GE(fd, 0);
      nettest::sendAll(fd, c.head + "\r\n" + hidden);
      bool closed = false;
      auto got = nettest::readUntil(
          fd, [](const std::string&) { return false; }, 20s, &closed);
      ::close(fd);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << proxied << ": " << got;
      EXPECT_EQ(got.find("/hidden"), std::string::npos) << c.what << proxied;
      EXPECT_TRUE(closed) << c.what << proxied;
    }
  }
}

// The smaller points of a request head: its Host, the asterisk target,
// and an HTTP/1.0 client's wish to keep its connection (honoured, and said
// so, as such a client only keeps a connection its answer names kept).
TEST(ConnAnswer, HeadConformance) {
  net::Mux routes;
  routes.handle("/", halfCloseHandler);
  auto srv = startConnServer(routes.handler());
  struct Case {
    const char* what;
    std::string req;
    std::string start;  // how the answer begins
    bool kept;          // a second request on the connection is answered
    std::string has = "";
  } cases[] = {
      {"two hosts", "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 ", false},
      {"host with a space", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 ", false},
      {"host with a path", "GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 ", false},
      {"host with a user", "GET /a HTTP/1.1\r\nHost: u@a\r\n\r\n", "HTTP/1.1 400 ", false},
      {"port not a number", "GET /a HTTP/1.1\r\nHost: a:8x\r\n\r\n", "HTTP/1.1 400 ", false},
      {"bad literal", "GET /a HTTP/1.1\r\nHost: [::g]\r\n\r\n", "HTTP/1.1 400 ", false},
      {"address literal", "GET /a HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "HTTP/1.1 200 ", true, "path /a"},
      {"empty host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 ", true, "path /a"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ", true, "Content-Length: 0\r\n"},
      {"asterisk, not OPTIONS", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 ", false},
      {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 ", true,
       "Connection: keep-alive\r\n"},
      {"1.0", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", false, "Connection: close\r\n"},
  };
  for (auto& c : cases) {
    int fd = nettest::dialTCP(srv->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd, c.req);
    auto first = nettest::readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(first.starts_with(c.start)) << c.what << ": " << first;
    if (!c.has.empty()) { EXPECT_NE(first.find(c.has), std::string::npos) << c.what << ": " << first; }
    EXPECT_EQ(first.find("301"), std::string::npos) << c.what;
    nettest::sendAll(fd, "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
    auto rest =
        nettest::readUntil(fd, [](const std::string& s) { return s.find("path /second") != std::string::npos; });
    EXPECT_EQ((first + rest).find("path /second") != std::string::npos, c.kept) << c.what << ": " << first + rest;
    ::close(fd);
  }
}

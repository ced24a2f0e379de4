// The reverse proxy's one relay, driven through real servers: a backend
// that writes exactly the bytes a case needs, and the proxy in front of it
// on our own server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/reverse_proxy.hpp"
#include "net/server.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;

namespace {

// A backend that reads each request head (and the body its Content-Length
// declares, unless told to answer at the head) and writes the answer
// `answer` gives for it. Connections stay open until the backend goes, so
// a relay that waits for more never sees an end it did not make itself.
class CannedBackend {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  explicit CannedBackend(Answer answer, bool answerAtHead = false) : answer_(std::move(answer)), atHead_(answerAtHead) {
    addr_ = nettest::listenLoopback(listener_);
    if (addr_.empty()) return;
    acceptor_ = std::thread([this] { serve(); });
  }
  ~CannedBackend() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listener_);
  }
  const std::string& addr() const { return addr_; }
  // Every request as it arrived, one per connection.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      conns_.push_back(fd);
      auto req = nettest::readUntil(fd, [this](const std::string& s) {
        auto end = s.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        if (atHead_) return true;
        auto at = s.find("Content-Length: ");
        size_t want = at == std::string::npos || at > end ? 0 : std::stoul(s.substr(at + 16));
        return s.size() >= end + 4 + want;
      });
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      nettest::sendAll(fd, answer_(req));
    }
  }

  Answer answer_;
  bool atHead_;
  int listener_ = -1;
  std::string addr_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::unique_ptr<net::Server> proxyTo(const std::string& backend) {
  auto f = net::Server::start("127.0.0.1:0", net::reverseProxy(backend));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
  return std::move(*f);
}

// What a client gets on one connection until `until` holds or the proxy
// closes it (or 20 s pass: neither came).
std::string askOnce(
    const std::string& addr, const std::string& request, bool* closed,
    std::function<bool(const std::string&)> until = [](const std::string&) { return false; }) {
  int fd = nettest::dialTCP(addr);
  if (fd < 0) return "";
  nettest::sendAll(fd, request);
  auto got = nettest::readUntil(fd, until, 20s, closed);
  ::close(fd);
  return got;
}

}  // namespace

// A chunked answer ends the client's stream however it ends: whole when
// its trailer is one the relay can hold, cut short at once (never left
// open with half a body) when a trailer field is 64 KiB or more.
TEST(ProxiedAnswers, EveryChunkedAnswerEndsItsStream) {
  struct Case {
    const char* what;
    std::string trailer;
    bool whole;
  } cases[] = {
      {"a small trailer", "X-Sum: 1\r\n", true},
      {"a 64 KiB trailer field", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n", false},
      {"a trailer that never ends", "X-Big: " + std::string(200 * 1024, 'a'), false},
  };
  for (auto& c : cases) {
    CannedBackend backend([&](const std::string&) {
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + c.trailer + "\r\n";
    });
    auto front = proxyTo(backend.addr());
    bool closed = false;
    auto got = askOnce(front->addr(), "GET /t HTTP/1.1\r\nHost: h\r\n\r\n", &closed,
                       [](const std::string& s) { return s.ends_with("0\r\n\r\n"); });
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << c.what << ": " << got.substr(0, 200);
    EXPECT_TRUE(closed || c.whole) << c.what << ": the client was left waiting";
    EXPECT_NE(got.find("hello"), std::string::npos) << c.what;
    EXPECT_EQ(got.ends_with("0\r\n\r\n"), c.whole) << c.what << ": " << got.substr(0, 300);
  }
}

// The backend is told a body's length in one plain form, whatever list or
// zeros the client wrote; lengths that disagree are refused before any
// backend hears of them.
TEST(ProxiedRequests, TheBodyLengthGoesOnAsOneNumber) {
  CannedBackend backend([](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"; });
  auto front = proxyTo(backend.addr());
  struct Case {
    const char* what;
    std::string fields;
    const char* status;
  } cases[] = {
      {"a list of one length", "Content-Length: 5, 5\r\n", "HTTP/1.1 200 "},
      {"leading zeros", "Content-Length: 005\r\n", "HTTP/1.1 200 "},
      {"the field twice", "Content-Length: 5\r\nContent-Length: 5\r\n", "HTTP/1.1 200 "},
      {"lengths that differ", "Content-Length: 5, 6\r\n", "HTTP/1.1 400 "},
  };
  size_t seen = 0;
  for (auto& c : cases) {
    bool closed = false;
    auto got = askOnce(front->addr(), "POST /up HTTP/1.1\r\nHost: h\r\n" + c.fields + "Connection: close\r\n\r\nhello",
                       &closed);
    EXPECT_TRUE(got.starts_with(c.status)) << c.what << ": " << got;
    if (std::string_view(c.status).find("200") == std::string_view::npos) continue;
    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), ++seen) << c.what;
    auto& req = reqs.back();
    EXPECT_NE(req.find("\r\nContent-Length: 5\r\n"), std::string::npos) << c.what << ": " << req;
    EXPECT_EQ(req.find("Content-Length", req.find("Content-Length") + 1), std::string::npos) << c.what << ": " << req;
    EXPECT_TRUE(req.ends_with("\r\n\r\nhello")) << c.what << ": " << req;
  }
  EXPECT_EQ(backend.requests().size(), seen) << "a refused request reached the backend";
}

// An answer that never has a body reaches the client declaring none, and
// what the backend sent after its head does not either: on a kept
// connection the next answer is the client's next answer, not the rest of
// a body it was promised.
TEST(ProxiedAnswers, ABodilessStatusCarriesNoBody) {
  struct Case {
    const char* status;
    bool keepsLength;  // a 304 names the length of what a 200 would have sent
  } cases[] = {{"204 No Content", false}, {"304 Not Modified", true}};
  for (auto& c : cases) {
    CannedBackend backend([&](const std::string&) {
      return std::string("HTTP/1.1 ") + c.status + "\r\nContent-Length: 5\r\nETag: \"e\"\r\n\r\nhello";
    });
    auto front = proxyTo(backend.addr());
    int fd = nettest::dialTCP(front->addr());
    ASSERT_GE(fd, 0);
    const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    nettest::sendAll(fd, get + get);
    auto both = nettest::readUntil(fd, [&](const std::string& s) {
      return s.find(c.status, s.find(c.status) + 1) != std::string::npos && s.ends_with("\r\n\r\n");
    });
    ::close(fd);
    auto second = both.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos) << c.status << ": " << both;
    for (auto head : {both.substr(0, second), both.substr(second)}) {
      EXPECT_TRUE(head.starts_with(std::string("HTTP/1.1 ") + c.status)) << head;
      EXPECT_TRUE(head.ends_with("\r\n\r\n")) << c.status << ": a body came: " << head;
      EXPECT_EQ(head.find("Content-Length: 5") != std::string::npos, c.keepsLength) << head;
    }
  }
}

// A front end that hands each request to its host at the head: the host
// refuses a body it will not take (a bad token) while the client is still
// sending, and the client hears that refusal, not a timeout of its body.
TEST(ProxiedRequests, TheHostJudgesARequestBeforeItsBodyHasCome) {
  CannedBackend backend([](const std::string&) { return "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"; },
                        true);
  net::ServerOptions o;
  o.handleAtHead = true;
  auto front = net::Server::start("127.0.0.1:0", net::reverseProxy(backend.addr()), o);
  ASSERT_TRUE(front.has_value()) << front.error();
  int fd = nettest::dialTCP((*front)->addr());
  ASSERT_GE(fd, 0);
  // Half of a small body, then nothing: waiting for the rest would end in
  // the body's idle deadline and a 400.
  nettest::sendAll(fd, "POST /up HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer nope\r\nContent-Length: 10\r\n\r\nhello");
  auto got = nettest::readUntil(
      fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 60s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
  ::close(fd);
}

// Each request a client sends, pipelined or not, goes to the backend on a
// connection of its own that carries that one request, and only the one
// answer to it comes back: what a backend writes past that answer never
// reaches the client as the answer to its next request.
TEST(ProxiedRequests, EachGoesOnAConnectionOfItsOwn) {
  CannedBackend backend([](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil";
  });
  auto front = proxyTo(backend.addr());
  int fd = nettest::dialTCP(front->addr());
  ASSERT_GE(fd, 0);
  nettest::sendAll(fd, "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  auto got = nettest::readUntil(fd, [](const std::string& s) {
    auto second = s.find("HTTP/1.1", 1);
    return second != std::string::npos && s.find("\r\n\r\n", second) != std::string::npos &&
           s.size() >= s.find("\r\n\r\n", second) + 6;
  });
  ::close(fd);
  auto second = got.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_EQ(nettest::answerBody(got.substr(0, second)), "ok") << got;
  EXPECT_EQ(nettest::answerBody(got.substr(second)), "ok") << got;
  EXPECT_EQ(got.find("evil"), std::string::npos) << got;
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_TRUE(reqs[i].starts_with(i == 0 ? "GET /a " : "GET /b ")) << reqs[i];
    EXPECT_NE(reqs[i].find("\r\nConnection: close\r\n"), std::string::npos) << reqs[i];
  }
}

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
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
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

// Streamed responses run from the connection's loop: the handler returns at
// once, the stream outlives it, and it ends when the client leaves, stops
// reading (write deadline) or falls too far behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "net/file_server.hpp"
#include "net/pulled_body.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;

namespace {

// Streams the handlers handed over, and how many of them ended.
struct Streams {
  std::mutex mu;
  std::vector<std::shared_ptr<net::ResponseStream>> all;
  std::atomic<int> returned{0}, closed{0};

  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request&) {
      w.header().set("Content-Type", "text/event-stream");
      auto s = w.detachStream();
      ASSERT_TRUE(s);
      s->send("first\n");
      s->onClosed([this] { ++closed; });
      {
        std::lock_guard lk(mu);
        all.push_back(s);
      }
      ++returned;
    };
  }
};

std::unique_ptr<net::Server> start(net::Handler h, net::ServerOptions opts = {}) {
  auto s = net::Server::start("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? std::move(*s) : nullptr;
}

int openStream(const std::string& addr) {
  int fd = nettest::dialTCP(addr);
  nettest::sendAll(fd, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  return fd;
}

}  // namespace

TEST(ServerStreams, OutliveTheirHandlerAndEndWhenTheClientLeaves) {
  Streams st;
  auto srv = start(st.handler());
  ASSERT_TRUE(srv);
  constexpr int kClients = 8;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(openStream(srv->addr()));
    auto got =
        nettest::readUntil(fds.back(), [](const std::string& s) { return s.find("first\n") != std::string::npos; });
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  }
  // Every handler returns (a client may read its first line before its
  // handler is done), and the streams still carry what comes later.
  ASSERT_TRUE(nettest::waitFor([&] { return st.returned.load() == kClients; }));
  {
    std::lock_guard lk(st.mu);
    for (auto& s : st.all) EXPECT_TRUE(s->send("later\n"));
  }
  for (int fd : fds)
    EXPECT_NE(nettest::readUntil(fd, [](const std::string& s) { return s.find("later\n") != std::string::npos; })
                  .find("later\n"),
              std::string::npos);
  EXPECT_EQ(st.closed.load(), 0);
  for (int fd : fds) nettest::resetClose(fd);
  EXPECT_TRUE(nettest::waitFor([&] { return st.closed.load() == kClients; }));
  EXPECT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 0; }));
  std::lock_guard lk(st.mu);
  for (auto& s : st.all) EXPECT_FALSE(s->send("gone\n"));
}

// A client that stops reading: its stream ends when more waits than a
// stream may hold, and, paced below that, at the write deadline; memory is
// never held without bound.
TEST(ServerStreams, AClientThatStopsReadingEndsItsStream) {
  for (bool paced : {false, true}) {
    Streams st;
    net::ServerOptions opts;
    opts.writeTimeout = 300ms;
    auto srv = start(st.handler(), opts);
    ASSERT_TRUE(srv);
    int fd = openStream(srv->addr());
    ASSERT_TRUE(nettest::waitFor([&] { return st.returned.load() == 1; }));
    std::shared_ptr<net::ResponseStream> s;
    {
      std::lock_guard lk(st.mu);
      s = st.all.front();
    }
    const std::string block(256 * 1024, 'x');
    auto until = std::chrono::steady_clock::now() + 20s;
    size_t most = 0;
    while (!s->closed() && std::chrono::steady_clock::now() < until) {
      most = std::max(most, s->queuedBytes());
      if (paced && s->queuedBytes() >= 2 * block.size()) std::this_thread::sleep_for(5ms);
      else if (!s->send(block)) break;
    }
    EXPECT_TRUE(nettest::waitFor([&] { return st.closed.load() == 1; })) << "paced " << paced;
    EXPECT_TRUE(s->closed()) << "paced " << paced;
    if (paced) { EXPECT_LE(most, 3 * block.size()); }
    ::close(fd);
    EXPECT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 0; }));
  }
}

namespace {

// Splits the first HTTP answer off `wire`: its head, its body (framing
// taken off), and what follows; nullopt while it is not whole.
struct Answer {
  std::string head, body, rest;
};
std::optional<Answer> firstAnswer(const std::string& wire) {
  auto at = wire.find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  Answer a{wire.substr(0, at + 2), "", ""};
  size_t p = at + 4;
  if (a.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t eol = wire.find("\r\n", p);
      if (eol == std::string::npos) return std::nullopt;
      size_t n = std::stoul(wire.substr(p, eol - p), nullptr, 16);
      if (n == 0) {
        if (wire.size() < eol + 4) return std::nullopt;
        p = eol + 4;
        break;
      }
      if (wire.size() < eol + 2 + n + 2) return std::nullopt;
      a.body += wire.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
  } else {
    auto cl = a.head.find("Content-Length: ");
    if (cl == std::string::npos) return std::nullopt;
    size_t n = std::stoul(a.head.substr(cl + 16));
    if (wire.size() < p + n) return std::nullopt;
    a.body = wire.substr(p, n);
    p += n;
  }
  a.rest = wire.substr(p);
  return a;
}

}  // namespace

// A streamed answer (flushed, large, taken by the handler, pulled piece by
// piece, or a file) that goes out whole and framed leaves the connection to
// the client's next request, sent with the first or after it; one whose
// framing broke, or whose client said close, closes it and answers no more.
TEST(ServerStreams, TheConnectionServesTheNextRequestAfterAFramedStream) {
  char tmpl[] = "/tmp/stream-keep-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string big(300 * 1024, 'b');
  {
    FILE* f = std::fopen((dir + "/big.bin").c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  const std::string piece(16 * 1024, 'p');
  struct Case {
    const char* what;
    std::function<void(net::ResponseWriter&)> first;
    std::string body;  // what the first answer carries
    bool keeps;
    const char* extra = "";  // header fields of the first request
  } cases[] = {
      {"flushed", [&](net::ResponseWriter& w) { w.write("one"), w.flush(), w.write("two"); }, "onetwo", true},
      {"large, chunked",
       [&](net::ResponseWriter& w) {
         for (int i = 0; i < 20; ++i) w.write(piece);
       },
       std::string(20 * piece.size(), 'p'), true},
      {"large, with its length",
       [&](net::ResponseWriter& w) {
         w.header().set("Content-Length", std::to_string(20 * piece.size()));
         for (int i = 0; i < 20; ++i) w.write(piece);
       },
       std::string(20 * piece.size(), 'p'), true},
      {"taken by the handler",
       [&](net::ResponseWriter& w) {
         auto s = w.detachStream();
         s->send("taken");
         std::thread([s] { s->finish(); }).detach();
       },
       "taken", true},
      {"pulled",
       [&](net::ResponseWriter& w) {
         net::sendPulled(
             w,
             [left = 3](size_t) mutable -> std::optional<std::string> {
               return left-- > 0 ? std::string(100 * 1024, 'q') : std::string();
             },
             net::PullOn::Worker);
       },
       std::string(300 * 1024, 'q'), true},
      {"a file",
       [&](net::ResponseWriter& w) {
         net::Request r = net::makeRequest("GET", "/big.bin");
         net::serveFile(w, r, dir + "/big.bin");
       },
       big, true},
      {"shorter than its length",
       [&](net::ResponseWriter& w) {
         w.header().set("Content-Length", std::to_string(20 * piece.size()));
         for (int i = 0; i < 10; ++i) w.write(piece);
       },
       "", false},
      {"a source that fails",
       [&](net::ResponseWriter& w) {
         net::sendPulled(
             w,
             [left = 3](size_t) mutable -> std::optional<std::string> {
               if (left-- > 0) return std::string(100 * 1024, 'q');
               return std::nullopt;
             },
             net::PullOn::Worker);
       },
       "", false},
      {"the client says close",
       [&](net::ResponseWriter& w) {
         for (int i = 0; i < 20; ++i) w.write(piece);
       },
       std::string(20 * piece.size(), 'p'), false, "Connection: close\r\n"},
  };
  for (auto& c : cases) {
    for (bool pipelined : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (pipelined ? ", pipelined" : ", one after the other"));
      auto srv = start([&](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/second") return (void)w.write("second");
        c.first(w);
      });
      ASSERT_TRUE(srv);
      int fd = nettest::dialTCP(srv->addr());
      const std::string one = std::string("GET /first HTTP/1.1\r\nHost: h\r\n") + c.extra + "\r\n";
      const std::string two = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
      nettest::sendAll(fd, pipelined ? one + two : one);
      bool closed = false;
      std::string wire = nettest::readUntil(
          fd, [](const std::string& s) { return firstAnswer(s).has_value(); }, 10s, &closed);
      auto a = firstAnswer(wire);
      if (c.keeps) {
        ASSERT_TRUE(a) << wire.substr(0, 300);
        EXPECT_TRUE(a->body == c.body) << a->body.size();
        EXPECT_EQ(a->head.find("Connection: close"), std::string::npos) << a->head;
        if (!pipelined) nettest::sendAll(fd, two);
        const std::string rest = a->rest;
        wire = rest + nettest::readUntil(fd, [&](const std::string& s) { return firstAnswer(rest + s).has_value(); });
        auto b = firstAnswer(wire);
        ASSERT_TRUE(b) << wire.substr(0, 300);
        EXPECT_EQ(b->body, "second");
      } else {
        if (!pipelined && !closed) nettest::sendAll(fd, two);
        if (!closed) wire += nettest::readAll(fd);
        EXPECT_EQ(wire.find("second"), std::string::npos) << wire.substr(0, 300);
        if (a) { EXPECT_TRUE(a->body == c.body) << a->body.size(); }
      }
      ::close(fd);
      srv->stop();
    }
  }
  std::filesystem::remove_all(dir);
}

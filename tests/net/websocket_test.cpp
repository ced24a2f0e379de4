#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>

#include "net/event_loop.hpp"
#include "net/loop_websocket.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;

namespace {

// The frames of a burst: the first larger than a socket takes at once,
// then many small ones; each one's bytes tell its place.
constexpr int kBurstSmall = 20000;
constexpr size_t kBurstLarge = 8u << 20;
std::string burstFrame(int i) {
  std::string f = std::to_string(i) + ":";
  f.resize(i == 0 ? kBurstLarge : f.size() + 8, char('a' + i % 26));
  for (size_t j = f.size() / 2; j < f.size(); j += 4096) f[j] = char('A' + (i + j) % 26);
  return f;
}
// Frames of a "fill": each small enough to be written at once on the
// loop, its bytes telling its place.
constexpr long kFillMax = 4000;
std::string fillFrame(long i) {
  std::string f = std::to_string(i) + ":";
  f.resize(12000, char('a' + i % 26));
  for (size_t j = f.size() / 2; j < f.size(); j += 997) f[j] = char('A' + (i + long(j)) % 26);
  return f;
}

void sendBurst(net::LoopWs& c) {
  for (int i = 0; i <= kBurstSmall; ++i) {
    if (!c.sendBinary(burstFrame(i))) {
      ADD_FAILURE() << "burst frame " << i << " refused";
      return;
    }
  }
}

// A server whose handler upgrades with `opts` onto a pool loop and echoes
// every message back (prefixing text with "echo:"), until the peer goes away.
struct EchoServer {
  net::WsAcceptOptions opts;
  std::unique_ptr<net::Server> srv;
  std::atomic<int> upgrades{0};
  std::atomic<int> lastPeerCode{0};
  std::string lastEnd;
  std::mutex mu;

  std::atomic<int> active{0};
  // What the outbound queue held right after a "gauge" message's large
  // frame was sent on the loop (-1 before).
  std::atomic<long> gauged{-1};
  // The frames a "fill" message had sent on the loop once one of them
  // waited in the queue (-1 before).
  std::atomic<long> filled{-1};
  static constexpr size_t kGaugeBytes = 16u << 20;

  // Connections outlive the server's stop; wait for them so none touches
  // this object after it is gone.
  ~EchoServer() {
    srv->stop();
    nettest::waitFor([&] { return active.load() == 0; }, std::chrono::seconds(10));
  }

  explicit EchoServer(net::WsAcceptOptions o) : opts(std::move(o)) {
    auto s = net::Server::start("127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) {
      // Counted from before the upgrade: the client may see its handshake
      // answered and the test end while this handler has not yet returned.
      ++active;
      auto c = net::wsAcceptOnLoop(net::LoopPool::shared().next(), w, r, opts);
      if (!c) {
        --active;
        return;
      }
      ++upgrades;
      std::weak_ptr<net::LoopWs> weak = c;
      c->start(net::LoopWs::Handlers{
          [weak, es = this](net::WsMessage& m) {
            auto c = weak.lock();
            if (!c) return;
            // Binary messages go back as bytes shared with the sender.
            if (m.binary) c->sendBinaryShared(std::make_shared<const std::string>(m.data));
            else if (m.data == "close-me") c->close(4000, "bye");
            else if (m.data == "pause") {
              c->pauseReading();
              {
                std::lock_guard lk(es->mu);
                es->paused = c;
              }
              c->sendText("paused");
            } else if (m.data == "burst") sendBurst(*c);
            else if (m.data == "gauge" || m.data == "gauge-shared") {
              std::string big(kGaugeBytes, 'g');
              if (m.data == "gauge") c->sendBinary(std::move(big));
              else c->sendBinaryShared(std::make_shared<const std::string>(std::move(big)));
              es->gauged = long(c->queuedBytes());
            } else if (m.data == "fill") {
              long i = 0;
              while (i < kFillMax && c->queuedBytes() == 0) c->sendBinary(fillFrame(i++));
              es->filled = i;
            } else c->sendText("echo:" + m.data);
          },
          [this, weak] {
            if (auto c = weak.lock()) {
              lastPeerCode = c->closeCode();
              std::lock_guard lk(mu);
              lastEnd = c->closeReason();
            }
            --active;
          },
      });
    });
    EXPECT_TRUE(s.has_value());
    srv = std::move(*s);
  }
  std::string url(std::string path = "/ws") const { return "ws://" + srv->addr() + path; }

  // The connection that paused its reading on a "pause" message resumes it,
  // on its loop; true once that ran.
  std::weak_ptr<net::LoopWs> paused;  // under mu
  bool resume() {
    std::shared_ptr<net::LoopWs> c;
    {
      std::lock_guard lk(mu);
      c = paused.lock();
    }
    if (!c) return false;
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    c->loop().post([c, done] {
      c->resumeReading();
      done->set_value();
    });
    return ran.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
};

net::WsAcceptOptions withProto(std::string p) {
  net::WsAcceptOptions o;
  if (!p.empty()) o.subprotocols.push_back(p);
  return o;
}

}  // namespace

TEST(WebSocket, EchoWithSubprotocolAndCompression) {
  EchoServer es(withProto("quorvel-token.abc"));
  net::WsDialOptions d;
  d.subprotocols = {"other", "quorvel-token.abc"};
  d.compression = true;
  auto c = net::wsDial(es.url(), d);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto& conn = *c;
  EXPECT_EQ(conn->subprotocol(), "quorvel-token.abc");
  EXPECT_TRUE(conn->compressed());
  std::string big(20000, 'x');  // compressible, under the limit
  ASSERT_TRUE(conn->sendText("hi"));
  ASSERT_TRUE(conn->sendBinary(big));
  auto m1 = conn->read(5s);
  ASSERT_TRUE(m1);
  EXPECT_FALSE(m1->binary);
  EXPECT_EQ(m1->data, "echo:hi");
  auto m2 = conn->read(5s);
  ASSERT_TRUE(m2);
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data, big);
  EXPECT_TRUE(conn->ping(5s));
  conn->close(net::kWsNormalClosure, "");
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(nettest::waitFor([&] { return es.lastPeerCode.load() == 1000; }));
}

TEST(WebSocket, NoCommonSubprotocolStillUpgradesWithoutOne) {
  EchoServer es(withProto("mine"));
  net::WsDialOptions d;
  d.subprotocols = {"theirs"};
  d.compression = false;
  auto c = net::wsDial(es.url(), d);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ((*c)->subprotocol(), "");
  EXPECT_FALSE((*c)->compressed());
}

TEST(WebSocket, MessageOverTheLimitClosesWith1009) {
  EchoServer es(withProto(""));
  auto c = net::wsDial(es.url());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->sendText(std::string(net::kWsDefaultReadLimit, 'a')));
  auto ok = (*c)->read(5s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data.size(), net::kWsDefaultReadLimit + 5);
  ASSERT_TRUE((*c)->sendText(std::string(net::kWsDefaultReadLimit + 1, 'a')));
  EXPECT_FALSE((*c)->read(5s));
  EXPECT_TRUE(nettest::waitFor([&] { return (*c)->closed(); }));
  EXPECT_EQ((*c)->closeCode(), net::kWsMessageTooBig) << (*c)->closeReason();
}

TEST(WebSocket, ServerCloseCodeReachesClient) {
  EchoServer es(withProto(""));
  auto c = net::wsDial(es.url());
  ASSERT_TRUE(c.has_value());
  (*c)->sendText("close-me");
  EXPECT_FALSE((*c)->read(5s));
  EXPECT_TRUE(nettest::waitFor([&] { return (*c)->closed(); }));
  EXPECT_EQ((*c)->closeCode(), 4000);
}

TEST(WebSocket, ConcurrentSendersAndSendWait) {
  EchoServer es(withProto(""));
  auto c = net::wsDial(es.url());
  ASSERT_TRUE(c.has_value());
  auto conn = *c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([conn, t] {
      for (int i = 0; i < 50; ++i) conn->sendText(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(conn->sendWait({false, "last"}, 5s));
  std::set<std::string> got;
  while (got.size() < 201) {
    auto m = conn->read(5s);
    if (!m) break;
    got.insert(m->data);
  }
  EXPECT_EQ(got.size(), 201u);
  EXPECT_TRUE(got.count("echo:3:49"));
}

// Messages that take the server several reads come back whole: the parts
// of one message are kept together, and the next one starts afresh.
TEST(WebSocket, MessagesOfManyReadsComeBackWhole) {
  EchoServer es(withProto(""));
  auto c = net::wsDial(es.url());
  ASSERT_TRUE(c.has_value());
  auto conn = *c;
  std::vector<std::string> sent;
  for (size_t size : {size_t(1), size_t(1536), size_t(1537), size_t(4096), size_t(30000)}) {
    std::string m(size, '.');
    for (size_t i = 0; i < size; i += 7) m[i] = char('a' + (size + i) % 26);
    sent.push_back(m);
  }
  for (const auto& m : sent) ASSERT_TRUE(conn->sendBinary(m));
  ASSERT_TRUE(conn->sendText(sent.back()));
  for (const auto& m : sent) {
    auto got = conn->read(5s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->binary);
    EXPECT_EQ(got->data, m) << m.size() << " bytes";
  }
  auto text = conn->read(5s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->data, "echo:" + sent.back());
}

// A message that arrives while reading is paused is read once reading
// resumes: the loop saw the socket turn readable while no read was waiting,
// so the resumed read must look at the socket before it waits.
TEST(WebSocket, AMessageThatCameWhileReadingWasPausedIsReadOnResume) {
  EchoServer es(withProto(""));
  auto c = net::wsDial(es.url());
  ASSERT_TRUE(c.has_value());
  auto conn = *c;
  ASSERT_TRUE(conn->sendText("pause"));
  auto paused = conn->read(5s);
  ASSERT_TRUE(paused.has_value());
  ASSERT_EQ(paused->data, "paused");
  // Written to the server's socket before the resume is posted to its loop,
  // which therefore looks at its descriptors before the resume runs.
  ASSERT_TRUE(conn->sendWait(net::WsMessage{false, "after"}, 5s));
  ASSERT_TRUE(es.resume());
  auto got = conn->read(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "echo:after");
}

// A burst queued on the loop reaches the client whole and in order: the
// large frame the socket takes in parts, as the client reads, and the small
// ones queued behind it, written one after the other once it is out.
TEST(WebSocket, ABurstArrivesWholeAndInOrder) {
  EchoServer es(withProto(""));
  auto c = net::wsDial(es.url());
  ASSERT_TRUE(c.has_value());
  auto conn = *c;
  ASSERT_TRUE(conn->sendText("burst"));
  for (int i = 0; i <= kBurstSmall; ++i) {
    auto m = conn->read(10s);
    ASSERT_TRUE(m.has_value()) << "frame " << i;
    ASSERT_TRUE(m->binary);
    ASSERT_EQ(m->data, burstFrame(i)) << "frame " << i;
  }
}

namespace {

// A raw client of `es` that reads nothing yet (its receive buffer small),
// past the handshake; -1 when that failed.
int quietClient(EchoServer& es) {
  int fd = nettest::dialTCP(es.srv->addr());
  if (fd < 0) return -1;
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string answer =
      nettest::sendAll(fd,
                       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
          ? nettest::readUntil(fd, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; })
          : std::string();
  if (answer.find(" 101 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client frame of `opcode` (masked with a zero mask).
std::string clientFrame(int opcode, const std::string& payload) {
  return std::string(1, char(0x80 | opcode)) + char(0x80 | payload.size()) + std::string(4, '\0') + payload;
}

// Sends `message` from a client that reads nothing and checks the queued
// bytes the server saw right after the large frame it answers with.
void gaugeOnce(const std::string& message) {
  EchoServer es(withProto(""));
  int fd = quietClient(es);
  ASSERT_GE(fd, 0);
  ASSERT_LT(message.size(), 126u);
  ASSERT_TRUE(nettest::sendAll(fd, clientFrame(1, message)));
  ASSERT_TRUE(nettest::waitFor([&] { return es.gauged.load() >= 0; }));
  EXPECT_EQ(es.gauged.load(), long(EchoServer::kGaugeBytes));
  ::close(fd);
}

// The server's (unmasked) frames taken off the front of `in`, as far as
// they are whole.
struct RawFrame {
  int opcode;
  std::string payload;
};
std::vector<RawFrame> takeFrames(std::string& in) {
  std::vector<RawFrame> out;
  size_t at = 0;
  for (;;) {
    if (in.size() - at < 2) break;
    const auto* b = reinterpret_cast<const unsigned char*>(in.data() + at);
    size_t len = b[1] & 0x7f, head = 2;
    if (len == 126) {
      if (in.size() - at < 4) break;
      len = size_t(b[2]) << 8 | b[3];
      head = 4;
    } else if (len == 127) {
      if (in.size() - at < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | b[2 + i];
      head = 10;
    }
    if (in.size() - at < head + len) break;
    out.push_back({b[0] & 0x0f, in.substr(at + head, len)});
    at += head + len;
  }
  in.erase(0, at);
  return out;
}

}  // namespace

// Small frames written at once on the loop until the socket takes one only
// in part: that frame's rest goes out before anything else, so the peer
// gets every frame whole and in order, and the pong to a ping that came
// meanwhile, and the answer to a message behind it, after them.
TEST(WebSocket, AFrameTakenInPartIsFinishedBeforeAnythingElseIsWritten) {
  EchoServer es(withProto(""));
  int fd = quietClient(es);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(nettest::sendAll(fd, clientFrame(1, "fill")));
  ASSERT_TRUE(nettest::waitFor([&] { return es.filled.load() >= 0; }));
  const long n = es.filled.load();
  ASSERT_LT(n, kFillMax) << "the socket never filled";
  // The server reads the ping while the frame's rest still waits for room:
  // its pong (and the reading after it) waits too.
  ASSERT_TRUE(nettest::sendAll(fd, clientFrame(9, "p1") + clientFrame(1, "after")));
  std::string in;
  size_t seen = 0;
  std::vector<RawFrame> got;
  nettest::readUntil(fd, [&](const std::string& arrived) {
    in.append(arrived, seen);
    seen = arrived.size();
    for (auto& f : takeFrames(in)) got.push_back(std::move(f));
    return got.size() >= size_t(n) + 2;
  });
  ::close(fd);
  ASSERT_EQ(got.size(), size_t(n) + 2);
  for (long i = 0; i < n; ++i) {
    ASSERT_EQ(got[i].opcode, 2) << "frame " << i;
    ASSERT_EQ(got[i].payload, fillFrame(i)) << "frame " << i;
  }
  std::set<std::pair<int, std::string>> tail;
  for (size_t i = size_t(n); i < got.size(); ++i) tail.insert({got[i].opcode, got[i].payload});
  EXPECT_EQ(tail, (std::set<std::pair<int, std::string>>{{1, "echo:after"}, {10, "p1"}}));
}

// A frame written at once on the loop that the socket does not take
// inside the call waits like a queued one: the queued bytes count it until
// the peer has taken it all, so an owner pacing its output by them (the
// attach's pump) holds back meanwhile. Bytes of its own or shared alike.
TEST(WebSocket, AFrameTheSocketCannotTakeAtOnceCountsAsQueued) {
  for (const std::string message : {"gauge", "gauge-shared"}) {
    SCOPED_TRACE(message);
    gaugeOnce(message);
  }
}

TEST(WebSocket, OriginRules) {
  struct Case {
    std::string origin, host;
    std::vector<std::string> patterns;
    bool ok;
  } cases[] = {
      {"", "h:1", {}, true},
      {"http://h:1", "h:1", {}, true},
      {"http://H:1", "h:1", {}, true},
      {"http://evil.example", "h:1", {}, false},
      {"null", "h:1", {}, false},
      {"https://app.example.com", "h:1", {"*.example.com"}, true},
      {"https://app.EXAMPLE.com", "h:1", {"*.example.com"}, true},
      {"https://a.b.example.com", "h:1", {"*.example.com"}, true},  // "*" stops only at "/"
      {"https://app.example.com", "h:1", {"https://*.example.com"}, true},
      {"http://app.example.com", "h:1", {"https://*.example.com"}, false},
      {"http://localhost:5173", "h:1", {"localhost:*"}, true},
      {"http://other:5173", "h:1", {"localhost:*"}, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(net::wsOriginAllowed(c.origin, c.host, c.patterns), c.ok)
        << c.origin << " " << testing::PrintToString(c.patterns);
}

TEST(WebSocket, ForeignOriginIsRefused403UnlessInsecure) {
  EchoServer strict(withProto(""));
  net::WsDialOptions d;
  d.headers.set("Origin", "http://evil.example");
  auto refused = net::wsDial(strict.url(), d);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("403"), std::string::npos) << refused.error();
  EXPECT_EQ(strict.upgrades.load(), 0);

  net::WsDialOptions same;
  same.headers.set("Origin", "http://" + strict.srv->addr());
  EXPECT_TRUE(net::wsDial(strict.url(), same).has_value());

  auto o = withProto("");
  o.originPatterns = {"*.example"};
  EchoServer pattern(o);
  EXPECT_TRUE(net::wsDial(pattern.url(), d).has_value());

  auto i = withProto("");
  i.insecureSkipVerify = true;
  EchoServer insecure(i);
  EXPECT_TRUE(net::wsDial(insecure.url(), d).has_value());
}

TEST(WebSocket, PlainRequestToUpgradeRouteIsRefused) {
  EchoServer es(withProto(""));
  int fd = nettest::dialTCP(es.srv->addr());
  nettest::sendAll(fd, "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto resp = nettest::readAll(fd, 5s);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 426")) << resp;
  ::close(fd);
}

TEST(WebSocket, ReadTimesOutAndAbortWakesReader) {
  EchoServer es(withProto(""));
  auto c = net::wsDial(es.url());
  ASSERT_TRUE(c.has_value());
  auto conn = *c;
  EXPECT_FALSE(conn->read(50ms));
  EXPECT_FALSE(conn->closed());
  std::thread t([conn] {
    std::this_thread::sleep_for(100ms);
    conn->abort();
  });
  EXPECT_FALSE(conn->read(10s));
  EXPECT_TRUE(conn->closed());
  t.join();
  EXPECT_FALSE(conn->sendText("late"));
}

// A client that is not ours completes the handshake with a subprotocol and
// permessage-deflate, and exchanges a message.
TEST(WebSocket, ForeignClientHandshake) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-websockets is not installed";
  EchoServer es(withProto("quorvel-token.t1"));
  char dir[] = "/tmp/wsclientXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string script = std::string(dir) + "/client.py", out = std::string(dir) + "/out.txt";
  std::ofstream(script) << R"(import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], subprotocols=["quorvel-token.t1"], compression="deflate", open_timeout=10) as ws:
        await ws.send("hello")
        reply = await asyncio.wait_for(ws.recv(), 10)
        # A message of exactly the limit, then another: the compression
        # context must survive the full-size message.
        await ws.send("a" * 32768)
        big = await asyncio.wait_for(ws.recv(), 10)
        await ws.send("b")
        after = await asyncio.wait_for(ws.recv(), 10)
        ext = ws.response_headers.get("Sec-WebSocket-Extensions", "")
        print(ws.subprotocol, reply, len(big), after, "deflate" if "permessage-deflate" in ext else "plain")
asyncio.run(main())
)";
  std::string cmd = "timeout 30 /usr/bin/python3 " + script + " " + es.url() + " > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << line;
  EXPECT_EQ(line, "quorvel-token.t1 echo:hello 32773 echo:b deflate\n");
  std::remove(script.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
}

// A close code no peer may send is answered with 1002 (protocol error), not
// echoed; a valid one is echoed back.
TEST(WebSocket, InvalidCloseCodesAreAnsweredWithProtocolError) {
  EchoServer es(withProto(""));
  struct Case {
    int sent, answered;
  } cases[] = {{5000, 1002}, {65535, 1002}, {1005, 1002}, {999, 1002}, {4000, 4000}, {1000, 1000}};
  for (auto c : cases) {
    int fd = nettest::dialTCP(es.srv->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd,
                     "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto head = nettest::readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    // A masked close frame (zero mask) carrying the code.
    std::string frame = {char(0x88), char(0x82), 0, 0, 0, 0, char(c.sent >> 8), char(c.sent & 0xFF)};
    nettest::sendAll(fd, frame);
    auto got = nettest::readUntil(fd, [](const std::string& s) { return s.size() >= 4; });
    ASSERT_GE(got.size(), 4u) << c.sent;
    EXPECT_EQ((unsigned char)got[0], 0x88) << c.sent;
    EXPECT_EQ(((unsigned char)got[2] << 8) | (unsigned char)got[3], c.answered) << c.sent;
    ::close(fd);
  }
}

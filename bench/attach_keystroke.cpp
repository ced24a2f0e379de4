// Keystroke round trip over the attach WebSocket against a bare pty.
//
// One byte goes to a session whose console runs `cat` in raw mode and the
// client waits for it to come back; the floor writes the same byte straight
// into a pty running the same command and reads it back. Prints p50 and p99
// of each and the ratios.
#include <thread>

#include "attach_support.hpp"

using namespace attach_bench;

namespace {

constexpr int kWarmup = 200;
constexpr int kRounds = 3000;
const char* kCat = "stty raw -echo; exec cat";

std::vector<double> viaAttach() {
  Host host;
  auto s = host.bash();
  auto c = host.dial("id=" + s->ID);
  readOpening(*c);
  std::string seen;
  c->sendBinary(std::string("stty raw -echo; exec cat\r"));
  // Wait until cat echoes a probe byte by itself.
  for (int i = 0; i < 200; ++i) {
    c->sendBinary("#");
    std::string got;
    if (readUntil(*c, "#", got, std::chrono::milliseconds(200))) {
      seen = got;
      break;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (c->read(std::chrono::milliseconds(50))) {
  }
  std::vector<double> out;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    char ch = char('a' + i % 26);
    auto t0 = Clock::now();
    c->sendBinary(std::string(1, ch));
    std::string got;
    if (!readUntil(*c, std::string(1, ch), got, std::chrono::seconds(10))) {
      std::fprintf(stderr, "attach: echo lost at round %d\n", i);
      std::exit(1);
    }
    if (i >= kWarmup) out.push_back(msSince(t0));
  }
  c->close();
  return out;
}

std::vector<double> viaBarePty() {
  BarePty p(kCat);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> out;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    char ch = char('a' + i % 26);
    auto t0 = Clock::now();
    if (::write(p.fd(), &ch, 1) != 1) std::exit(1);
    if (!p.readUntil(std::string(1, ch))) {
      std::fprintf(stderr, "pty: echo lost\n");
      std::exit(1);
    }
    if (i >= kWarmup) out.push_back(msSince(t0));
  }
  return out;
}

// The naive python bridge: same client, same command.
std::vector<double> viaBridge() {
  NaiveBridge bridge(kCat);
  if (!bridge.available()) return {};
  auto c = bridge.dial();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (c->read(std::chrono::milliseconds(50))) {
  }
  std::vector<double> out;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    char ch = char('a' + i % 26);
    auto t0 = Clock::now();
    c->sendBinary(std::string(1, ch));
    std::string got;
    if (!readUntil(*c, std::string(1, ch), got, std::chrono::seconds(10))) {
      std::fprintf(stderr, "bridge: echo lost at round %d\n", i);
      return {};
    }
    if (i >= kWarmup) out.push_back(msSince(t0));
  }
  c->close();
  return out;
}

// The session alone: Write of one byte and its echo from the session's own
// output queue, no WebSocket.
std::vector<double> viaSessionQueue() {
  Host host;
  auto s = host.bash();
  auto a = s->AttachWithMeta(0, 0, false);
  s->Write(std::string("stty raw -echo; exec cat\r"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (;;) {
    s->Write("#");
    auto c = a.queue->take(std::chrono::milliseconds(200));
    if (c && (*c)->find('#') != std::string::npos) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (a.queue->tryTake()) {
  }
  std::vector<double> out;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    char ch = char('a' + i % 26);
    auto t0 = Clock::now();
    s->Write(std::string(1, ch));
    for (;;) {
      auto c = a.queue->take(std::chrono::seconds(10));
      if (!c) std::exit(1);
      if ((*c)->find(ch) != std::string::npos) break;
    }
    if (i >= kWarmup) out.push_back(msSince(t0));
  }
  s->Detach(a.queue);
  return out;
}

// The same connection's own round trip without the console: a "ping"
// message answered by the handler, for the share of the WebSocket path.
std::vector<double> pingOnly() {
  Host host;
  auto s = host.bash();
  auto c = host.dial("id=" + s->ID);
  readOpening(*c);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (c->read(std::chrono::milliseconds(50))) {
  }
  std::vector<double> out;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    auto t0 = Clock::now();
    c->sendText("{\"type\":\"ping\"}");
    for (;;) {
      auto m = c->read(std::chrono::seconds(10));
      if (!m) std::exit(1);
      if (!m->binary && m->data == "{\"type\":\"pong\"}") break;
    }
    if (i >= kWarmup) out.push_back(msSince(t0));
  }
  c->close();
  return out;
}

// Threads of the host process: idle, with 32 sessions, with a client
// attached to each.
void threadCounts() {
  int before = threadCount();
  Host host;
  int idle = threadCount();
  std::vector<session::SessionPtr> sessions;
  for (int i = 0; i < 32; i++) sessions.push_back(host.bash());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int withSessions = threadCount();
  std::vector<std::shared_ptr<net::WsConn>> clients;
  for (auto& s : sessions) {
    clients.push_back(host.dial("id=" + s->ID));
    readOpening(*clients.back());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int withClients = threadCount();
  std::printf("threads: %d before the host, %d idle host, %d with 32 sessions, %d with 32 attached clients\n",
              before, idle, withSessions, withClients);
  for (auto& c : clients) c->close();
}

}  // namespace

int main() {
  privateState();
  auto floor = viaBarePty();
  auto ours = viaAttach();
  double f50 = percentile(floor, 0.5), f99 = percentile(floor, 0.99);
  double o50 = percentile(ours, 0.5), o99 = percentile(ours, 0.99);
  std::printf("keystroke round trip, %d rounds (ms)\n", kRounds);
  std::printf("bare pty        p50 %.3f  p99 %.3f\n", f50, f99);
  std::printf("attach (ws)     p50 %.3f  p99 %.3f\n", o50, o99);
  auto ping = pingOnly();
  std::printf("ws ping->pong    p50 %.3f  p99 %.3f  (same connection, no console)\n", percentile(ping, 0.5),
              percentile(ping, 0.99));
  auto sq = viaSessionQueue();
  std::printf("session queue    p50 %.3f  p99 %.3f  (no WebSocket)\n", percentile(sq, 0.5), percentile(sq, 0.99));
  std::printf("ratio p50 %.2fx  p99 %.2fx  (aim: p50 within 2x, p99 under 5 ms)\n", o50 / f50, o99 / f99);
  threadCounts();
  auto br = viaBridge();
  if (br.empty()) {
    std::printf("naive bridge    not available (/usr/bin/python3 with websockets)\n");
  } else {
    double b50 = percentile(br, 0.5), b99 = percentile(br, 0.99);
    std::printf("naive bridge    p50 %.3f  p99 %.3f  (python websockets + pty)\n", b50, b99);
    std::printf("ours : bridge   p50 %.2fx  p99 %.2fx  (aim: p50 at most 0.9x, p99 under 2 ms)\n", o50 / b50, o99 / b99);
  }
  return 0;
}

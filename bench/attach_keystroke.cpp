// Keystroke round trip over the attach WebSocket against a bare pty.
//
// One byte goes to a session whose console runs `cat` in raw mode and the
// client waits for it to come back; the floor writes the same byte straight
// into a pty running the same command and reads it back. Prints p50 and p99
// of each and the ratios.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

#include "api/attach/wire_msg.hpp"
#include "attach_support.hpp"

using namespace attach_bench;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A WebSocket client whose I/O runs on the calling thread: its own
// io_context, driven by each call up to a deadline, as a page's one thread
// does. The pool client hands every message between its loop and the
// caller (two more thread wake-ups a round trip); with this one a round
// trip is the server's path and the kernel's.
class CallerWs {
 public:
  // `port` on loopback, `target` the path and query; `protocol` may be empty.
  CallerWs(int port, const std::string& target, const std::string& protocol) : ws_(ioc_) {
    beast::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), (unsigned short)port);
    ws_.next_layer().connect(ep, ec);
    if (ec) return;
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    if (!protocol.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [protocol](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, protocol); }));
    }
    bool done = false;
    ws_.async_handshake("127.0.0.1", target, [&](beast::error_code e) {
      done = true;
      ec = e;
    });
    ioc_.run_for(std::chrono::seconds(10));
    ok_ = done && !ec;
  }
  ~CallerWs() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
    ioc_.restart();
    ioc_.poll();  // lets a read still pending finish with its error
  }
  bool ok() const { return ok_; }

  bool send(std::string_view data, bool binary) {
    ws_.binary(binary);
    bool done = false;
    beast::error_code ec;
    ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code e, size_t) {
      done = true;
      ec = e;
    });
    // A read still pending from an earlier call may finish meanwhile: its
    // message is kept for the next read.
    ioc_.restart();
    while (!done && ioc_.run_one_for(std::chrono::seconds(10)) > 0) {}
    return done && !ec;
  }

  // The next message, or nothing when none comes within `limit` (the read
  // stays pending for the next call).
  std::optional<net::WsMessage> read(std::chrono::milliseconds limit) {
    if (!reading_ && !ready_) {
      reading_ = true;
      ws_.async_read(buf_, [this](beast::error_code e, size_t) {
        reading_ = false;
        ready_ = true;
        failed_ = bool(e);
      });
    }
    ioc_.restart();
    const auto end = Clock::now() + limit;
    while (!ready_) {
      const auto left = end - Clock::now();
      if (left <= Clock::duration::zero() || ioc_.run_one_for(left) == 0) break;
    }
    if (!ready_ || failed_) return std::nullopt;
    ready_ = false;
    net::WsMessage m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return m;
  }

  // Reads until a binary message holds `ch`; false after `limit`.
  bool readUntilByte(char ch, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!m) return false;
      if (m->binary && m->data.find(ch) != std::string::npos) return true;
    }
    return false;
  }

 private:
  asio::io_context ioc_{1};
  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buf_;
  bool ok_ = false, reading_ = false, ready_ = false, failed_ = false;
};

int portOf(const std::string& addr) { return std::atoi(addr.substr(addr.rfind(':') + 1).c_str()); }

// Time on a CPU and times run (each one a wake-up, or a return after
// being preempted) of each thread of process `pid` (this one for 0), but for
// the thread `skip`: the server's share of a round trip whose client is a
// thread of this process.
struct TaskTimes {
  struct Thread {
    double secs = 0, runs = 0;
    double preempted = 0;  // runs that ended with the thread still runnable
  };
  std::map<pid_t, Thread> byThread;
};

// Times the thread `dir` (a /proc task folder) was switched out while it
// could still run: preempted, by a thread it woke or by another.
double preemptions(const std::string& dir) {
  FILE* f = std::fopen((dir + "/sched").c_str(), "r");
  if (!f) return 0;
  char line[256];
  double n = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "nr_involuntary_switches", 23) != 0) continue;
    const char* colon = std::strchr(line, ':');
    if (colon) n = std::atof(colon + 1);
  }
  std::fclose(f);
  return n;
}

TaskTimes serverTasks(pid_t pid, pid_t skip) {
  TaskTimes t;
  const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/task" : std::string("/proc/self/task");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return t;
  while (dirent* e = ::readdir(d)) {
    const pid_t tid = pid_t(std::atol(e->d_name));
    if (tid <= 0 || tid == skip) continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (!f) continue;
    unsigned long long ns = 0, waited = 0, runs = 0;
    if (std::fscanf(f, "%llu %llu %llu", &ns, &waited, &runs) == 3)
      t.byThread[tid] = {double(ns) / 1e9, double(runs), preemptions(dir + "/" + e->d_name)};
    std::fclose(f);
  }
  ::closedir(d);
  return t;
}

// What the server spent on each echo between two snapshots: CPU, how often
// its busiest thread ran and how often all its other threads did together
// (a second thread woken per echo shows as about one here).
struct EchoCost {
  double cpuUs = 0;
  double busiestRuns = 0;
  double busiestPreempted = 0;  // of the busiest thread's runs
  double otherRuns = 0;
};

EchoCost echoCost(const TaskTimes& before, const TaskTimes& after, int echoes) {
  EchoCost c;
  double runs = 0;
  for (const auto& [tid, now] : after.byThread) {
    auto was = before.byThread.find(tid);
    TaskTimes::Thread d = now;
    if (was != before.byThread.end()) {
      d.secs -= was->second.secs;
      d.runs -= was->second.runs;
      d.preempted -= was->second.preempted;
    }
    c.cpuUs += d.secs;
    runs += d.runs;
    if (d.runs > c.busiestRuns) {
      c.busiestRuns = d.runs;
      c.busiestPreempted = d.preempted;
    }
  }
  c.cpuUs = c.cpuUs / echoes * 1e6;
  c.otherRuns = (runs - c.busiestRuns) / echoes;
  c.busiestRuns /= echoes;
  c.busiestPreempted /= echoes;
  return c;
}

constexpr int kWarmup = 200;
constexpr int kRounds = 3000;
const char* kCat = "stty raw -echo; exec cat";

// A client attached to a session whose console runs cat in raw mode, past
// the point where cat echoes.
std::shared_ptr<net::WsConn> attachCat(Host& host, const session::SessionPtr& s) {
  auto c = host.dial("id=" + s->ID);
  readOpening(*c);
  c->sendBinary(std::string(kCat) + "\r");
  // Wait until cat echoes a probe byte by itself.
  for (int i = 0; i < 200; ++i) {
    c->sendBinary("#");
    std::string got;
    if (readUntil(*c, "#", got, std::chrono::milliseconds(200))) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (c->read(std::chrono::milliseconds(50))) {}
  return c;
}

// Keystroke round trips through `c` (from attachCat): `warmup` unmeasured,
// then `rounds` measured.
std::vector<double> echoRounds(net::WsConn& c, int rounds, int warmup = kWarmup) {
  std::vector<double> out;
  for (int i = 0; i < warmup + rounds; ++i) {
    char ch = char('a' + i % 26);
    auto t0 = Clock::now();
    c.sendBinary(std::string(1, ch));
    std::string got;
    if (!readUntil(c, std::string(1, ch), got, std::chrono::seconds(10))) {
      std::fprintf(stderr, "attach: echo lost at round %d\n", i);
      std::exit(1);
    }
    if (i >= warmup) out.push_back(msSince(t0));
  }
  return out;
}

// Keystroke round trips of a new session running cat in raw mode, through
// an attached WebSocket client.
std::vector<double> catEchoRounds(Host& host, int rounds, session::SessionPtr s = nullptr) {
  if (!s) s = host.bash();
  auto c = attachCat(host, s);
  auto out = echoRounds(*c, rounds);
  c->close();
  return out;
}

std::vector<double> viaAttach() {
  Host host;
  return catEchoRounds(host, kRounds);
}

// Keystroke round trips through a CallerWs already past its opening; the
// console runs cat in raw mode once `start` is sent. Each key goes as a
// binary frame, or with `asInput` as the input message clients send
// ({"type":"input","data":"a"}). With `server`, `cost` gets what the server
// spent per measured echo. Empty on a lost echo.
std::vector<double> callerEchoRounds(CallerWs& c, const char* who, const std::string& start, bool asInput = false,
                                     const std::function<TaskTimes()>& server = {}, EchoCost* cost = nullptr) {
  if (!start.empty()) c.send(start, true);
  for (int i = 0; i < 200; ++i) {
    c.send("#", true);
    if (c.readUntilByte('#', std::chrono::milliseconds(200))) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (c.read(std::chrono::milliseconds(50))) {}
  std::vector<double> out;
  TaskTimes before;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    if (i == kWarmup && server) before = server();
    char ch = char('a' + i % 26);
    auto t0 = Clock::now();
    const bool sent = asInput ? c.send(std::string(R"({"type":"input","data":")") + ch + "\"}", false)
                              : c.send(std::string_view(&ch, 1), true);
    if (!sent || !c.readUntilByte(ch, std::chrono::seconds(10))) {
      std::fprintf(stderr, "%s: echo lost at round %d\n", who, i);
      return {};
    }
    if (i >= kWarmup) out.push_back(msSince(t0));
  }
  if (server && cost) *cost = echoCost(before, server(), kRounds);
  return out;
}

// The attach row with the caller-thread client (keys as binary frames, or
// as input messages).
std::vector<double> viaAttachCaller(bool asInput = false, EchoCost* cost = nullptr) {
  Host host;
  auto s = host.bash();
  CallerWs c(portOf(host.server->addr()), "/api/attach?id=" + s->ID, std::string("quorvel-token.") + kToken);
  if (!c.ok()) {
    std::fprintf(stderr, "attach: caller-thread client could not connect\n");
    std::exit(1);
  }
  for (;;) {
    auto m = c.read(std::chrono::seconds(30));
    if (!m) {
      std::fprintf(stderr, "attach: no attach frame\n");
      std::exit(1);
    }
    if (m->binary) continue;
    json v = json::parse(m->data, nullptr, false);
    if (v.is_object() && v.value("type", "") == "attach") break;
  }
  const pid_t client = ::gettid();
  auto out = callerEchoRounds(
      c, "attach", std::string(kCat) + "\r", asInput, [client] { return serverTasks(0, client); }, cost);
  if (out.empty()) std::exit(1);
  return out;
}

// A peer server with the caller-thread client; empty when not available.
std::vector<double> viaPeerCaller(PeerServer& peer, const char* who, EchoCost* cost = nullptr) {
  if (!peer.available()) return {};
  CallerWs c(peer.port(), "/", "");
  if (!c.ok()) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const pid_t pid = peer.pid();
  return callerEchoRounds(
      c, who, "", false, [pid] { return serverTasks(pid, 0); }, cost);
}

std::vector<double> viaBridgeCaller() {
  NaiveBridge bridge(kCat);
  return viaPeerCaller(bridge, "bridge");
}

std::vector<double> viaRelayCaller(EchoCost* cost = nullptr) {
  MinRelay relay(kCat);
  return viaPeerCaller(relay, "relay", cost);
}

std::vector<double> barePtyRounds(BarePty& p, int rounds, int warmup = kWarmup) {
  std::vector<double> out;
  for (int i = 0; i < warmup + rounds; ++i) {
    char ch = char('a' + i % 26);
    auto t0 = Clock::now();
    if (::write(p.fd(), &ch, 1) != 1) std::exit(1);
    if (!p.readUntil(std::string(1, ch))) {
      std::fprintf(stderr, "pty: echo lost\n");
      std::exit(1);
    }
    if (i >= warmup) out.push_back(msSince(t0));
  }
  return out;
}

std::vector<double> viaBarePty() {
  BarePty p(kCat);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return barePtyRounds(p, kRounds);
}

// The naive python bridge: same client, same command.
std::vector<double> viaBridge() {
  NaiveBridge bridge(kCat);
  if (!bridge.available()) return {};
  auto c = bridge.dial();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (c->read(std::chrono::milliseconds(50))) {}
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
  while (a.queue->tryTake()) {}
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
  while (c->read(std::chrono::milliseconds(50))) {}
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
// attached to each. The clients are plain sockets without threads of their
// own, so every thread counted is the host's.
void threadCounts() {
  int before = threadCount();
  Host host;
  int idle = threadCount();
  std::vector<session::SessionPtr> sessions;
  for (int i = 0; i < 32; i++) sessions.push_back(host.bash());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int withSessions = threadCount();
  std::vector<int> clients;
  for (auto& s : sessions) {
    int fd = rawAttach(host.server->addr(), "id=" + s->ID);
    if (fd < 0) {
      std::fprintf(stderr, "raw attach failed\n");
      std::exit(1);
    }
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int withClients = threadCount();
  std::printf(
      "threads: %d before the host, %d idle host, %d with 32 sessions, %d with 32 attached clients"
      " (%zu of them event loops, started with the first session)\n",
      before, idle, withSessions, withClients, host.m->loops().size());
  for (int fd : clients) ::close(fd);
}

// About 1 MB/s of 100-byte lines, from one long-lived shell per session (a
// read with a timeout on a pipe nobody writes is the sleep, without forks),
// while the file `gate` exists.
std::string streamScript(const std::string& gate) {
  return "exec 9<> <(:); l=$(printf '%0100d' 0); b=; for i in {1..100}; do b+=\"$l\"$'\\n'; done; "
         "while :; do [ -e " +
         gate + " ] && printf '%s' \"$b\"; read -t 0.01 -u 9; done";
}

// Keystrokes of a quiet session while 31 others stream to their attached
// clients, and the host's CPU for that load beside tmux running the same 31
// streams. The quiet session's idle round trips are taken in the same run,
// in blocks that alternate with the loaded ones (the streams stopped and
// started again), so both see the same machine: on a shared one, load from
// elsewhere comes and goes within seconds.
void underLoad() {
  constexpr int kLoaded = 31;
  constexpr int kBlocks = 5;
  constexpr int kBlockRounds = 200;
  constexpr auto kCpuWindow = std::chrono::seconds(5);
  // Long enough for a stream to have been judged a stream again.
  constexpr auto kSettle = std::chrono::seconds(1);
  const std::string sock = "agent-bench-" + std::to_string(::getpid());
  const std::string gate = "/tmp/" + sock + ".on";
  auto streamsOn = [&](bool on) {
    if (!on) {
      std::remove(gate.c_str());
    } else if (FILE* f = std::fopen(gate.c_str(), "w")) {
      std::fclose(f);
    }
  };
  Host host;
  std::vector<session::SessionPtr> busy;
  std::vector<int> fds;
  for (int i = 0; i < kLoaded; ++i) {
    busy.push_back(host.bash());
    int fd = rawAttach(host.server->addr(), "id=" + busy.back()->ID);
    if (fd < 0) std::exit(1);
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  double drainCpu = 0;
  size_t drained = 0;
  auto drain = std::make_unique<std::thread>([&] { drainCpu = drainAll(fds, stop, &drained); });
  streamsOn(true);
  for (auto& s : busy) s->Write(streamScript(gate) + "\r");
  std::this_thread::sleep_for(kSettle);

  // The host's CPU over a window of the streams alone (the draining
  // client's own CPU taken out, in proportion to the window's share of its
  // life).
  auto d0 = Clock::now() - kSettle;
  double cpu0 = selfCpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(kCpuWindow);
  double oursCpu = selfCpuSeconds() - cpu0;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  drain->join();
  double life = std::chrono::duration<double>(Clock::now() - d0).count();
  double hostPct = 100.0 * (oursCpu - drainCpu * (secs / life)) / secs;
  const std::string load = loadAverage();
  stop = false;
  drain = std::make_unique<std::thread>([&] { (void)drainAll(fds, stop); });

  // The quiet session's keystrokes, idle and beside the streams in turn,
  // and a bare pty's beside them (the same cat, no server): what the
  // streams cost the machine's own round trip (the shells, the kernel's pty
  // work, the cores they take).
  auto quiet = host.bash();
  auto c = attachCat(host, quiet);
  BarePty bare(kCat);
  std::vector<double> idle, loaded, bareIdle, bareLoaded;
  auto block = [&](std::vector<double>& ours, std::vector<double>& pty, int b) {
    auto add = [](std::vector<double>& to, const std::vector<double>& v) { to.insert(to.end(), v.begin(), v.end()); };
    if (b % 2) add(pty, barePtyRounds(bare, kBlockRounds, 20));
    add(ours, echoRounds(*c, kBlockRounds, 20));
    if (b % 2 == 0) add(pty, barePtyRounds(bare, kBlockRounds, 20));
  };
  for (int b = 0; b < kBlocks; ++b) {
    streamsOn(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    block(idle, bareIdle, b);
    streamsOn(true);
    std::this_thread::sleep_for(kSettle);
    block(loaded, bareLoaded, b);
  }
  c->close();
  streamsOn(false);
  stop = true;
  drain->join();
  double i50 = percentile(idle, 0.5), l50 = percentile(loaded, 0.5);
  std::printf(
      "quiet session, %d others streaming  p50 %.3f  p99 %.3f; idle in the same run p50 %.3f  p99 %.3f  -> %.2fx its "
      "idle p50 (aim: at most 1.2x)  [load %s]\n",
      kLoaded, l50, percentile(loaded, 0.99), i50, percentile(idle, 0.99), l50 / i50, loadAverage().c_str());
  const double bi50 = percentile(bareIdle, 0.5), bl50 = percentile(bareLoaded, 0.5);
  std::printf(
      "bare pty in the same blocks  p50 %.3f beside the streams, %.3f idle -> %.2fx; ours adds %.0f us over it beside "
      "the streams, %.0f us idle\n",
      bl50, bi50, bl50 / bi50, 1000 * (l50 - bl50), 1000 * (i50 - bi50));
  std::printf("host CPU, %d sessions streaming to attached clients: %.0f%% (%.1f MB/s delivered)  [load %s]\n", kLoaded,
              hostPct, double(drained) / life / 1e6, load.c_str());
  for (int fd : fds) ::close(fd);

  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    std::printf("tmux            not available\n");
    return;
  }
  auto tmux = [&](const std::string& args) { return "tmux -L " + sock + " -f /dev/null " + args; };
  {
    FILE* f = std::fopen(("/tmp/" + sock + ".sh").c_str(), "w");
    if (!f) return;
    std::fprintf(f, "%s\n", streamScript(gate).c_str());
    std::fclose(f);
  }
  streamsOn(true);
  const std::string run = "'bash /tmp/" + sock + ".sh'";
  if (std::system(tmux("new-session -d -x 120 -y 30 " + run).c_str()) != 0) {
    std::printf("tmux            failed to start\n");
    streamsOn(false);
    return;
  }
  for (int i = 1; i < kLoaded; ++i) (void)std::system(tmux("new-window -d " + run).c_str());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  pid_t tp = 0;
  if (FILE* p = ::popen(tmux("display -p '#{pid}'").c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, p)) tp = pid_t(std::atoi(line));
    ::pclose(p);
  }
  if (tp > 0) {
    double t0cpu = pidCpuSeconds(tp);
    auto w0 = Clock::now();
    std::this_thread::sleep_for(kCpuWindow);
    double tmuxSecs = std::chrono::duration<double>(Clock::now() - w0).count();
    double tmuxPct = 100.0 * (pidCpuSeconds(tp) - t0cpu) / tmuxSecs;
    std::printf(
        "tmux server CPU, same %d streams (no client attached): %.0f%%  -> ours : tmux %.2fx  (aim: at most 1.5x)  "
        "[load %s]\n",
        kLoaded, tmuxPct, tmuxPct > 0 ? hostPct / tmuxPct : 0.0, loadAverage().c_str());
  }
  (void)std::system(tmux("kill-server").c_str());
  std::remove(("/tmp/" + sock + ".sh").c_str());
  streamsOn(false);
}

// Fairness: a quiet session's keystrokes while another session prints
// random base64 as fast as its console goes, to one attached client that
// reads everything, then also to 20 clients that never read. The quiet
// session is read on the loop where the flood is read, then on the loop
// where the flood is parsed (the harder cases: on a machine with few cores
// every loop is shared).
void underFlood() {
  constexpr int kFloodRounds = 1000;
  Host host;
  double idle50 = percentile(catEchoRounds(host, kFloodRounds), 0.5);
  auto flood = host.bash();
  const size_t loops = host.m->loops().size();
  const int readSlot = flood->readerLoop();
  const int parseSlot = int((size_t(readSlot) + std::max<size_t>(1, loops / 2)) % loops);
  // A new session read on the given loop (the others made on the way stay
  // idle).
  std::vector<session::SessionPtr> fillers;
  auto onLoop = [&](int slot) {
    for (size_t i = 0; i <= 2 * loops; i++) {
      auto s = host.bash();
      if (s->readerLoop() == slot) return s;
      fillers.push_back(s);
    }
    std::fprintf(stderr, "flood: no session landed on loop %d\n", slot);
    std::exit(1);
  };
  int reader = rawAttach(host.server->addr(), "id=" + flood->ID);
  if (reader < 0) std::exit(1);
  std::atomic<bool> stop{false};
  size_t drained = 0;
  std::thread drain([&] { drainAll({reader}, stop, &drained); });
  flood->Write("base64 /dev/urandom\r");
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double f50 = percentile(catEchoRounds(host, kFloodRounds, onLoop(readSlot)), 0.5);
  double p50 = percentile(catEchoRounds(host, kFloodRounds, onLoop(parseSlot)), 0.5);
  // A loop the flood neither reads nor parses on: what the flood costs the
  // machine rather than the loops it shares.
  int otherSlot = readSlot;
  while (loops > 2 && (otherSlot == readSlot || otherSlot == parseSlot)) otherSlot = int((otherSlot + 1) % loops);
  double o50 = percentile(catEchoRounds(host, kFloodRounds, onLoop(otherSlot)), 0.5);
  std::vector<int> idleClients;
  for (int i = 0; i < 20; i++) {
    int fd = rawAttach(host.server->addr(), "id=" + flood->ID);
    if (fd >= 0) idleClients.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double n50 = percentile(catEchoRounds(host, kFloodRounds, onLoop(readSlot)), 0.5);
  flood->Write("\x03");
  stop = true;
  drain.join();
  double rate = double(drained) / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : idleClients) ::close(fd);
  ::close(reader);
  std::printf(
      "quiet session beside a flooding session (%.0f MB/s to its client), p50: idle %.3f;"
      " on the flood's read loop %.3f = %.2fx, on its parse loop %.3f = %.2fx,"
      " read loop with 20 more clients that never read %.3f = %.2fx  (aim: within 1.5x);"
      " on a loop of its own %.3f = %.2fx\n",
      rate, idle50, f50, f50 / idle50, p50, p50 / idle50, n50, n50 / idle50, o50, o50 / idle50);
}

// Interleaved rounds of the bare pty, ours (keys as binary frames, and as
// the input messages clients send), the one-thread relay and the naive
// bridge; per round and as medians over the rounds: each row's p50 and p99
// and what it adds to the bare pty's p50, ours against the relay.
void relayRounds(int n) {
  std::vector<double> bare50, ours50, input50, relay50, bridge50, ours99, input99, relay99, bare99;
  std::vector<EchoCost> oursCost, inputCost, relayCost;  // the server's, per echo
  auto added = [](double x, double bare, double relay) { return (x - bare) / std::max(1e-6, relay - bare); };
  for (int r = 0; r < n; ++r) {
    EchoCost oc, oic, rlc;
    auto f = viaBarePty();
    // Ours with binary frames and with input messages, first one then the
    // other, on either side of the relay.
    std::vector<double> o, oi;
    (r % 2 ? oi : o) = viaAttachCaller(r % 2 == 1, r % 2 ? &oic : &oc);
    auto rl = viaRelayCaller(&rlc);
    (r % 2 ? o : oi) = viaAttachCaller(r % 2 == 0, r % 2 ? &oc : &oic);
    auto b = viaBridgeCaller();
    if (rl.empty()) {
      std::printf("one-thread relay not available (%s)\n", PEER_RELAY_BIN);
      return;
    }
    bare50.push_back(percentile(f, 0.5));
    ours50.push_back(percentile(o, 0.5));
    input50.push_back(percentile(oi, 0.5));
    relay50.push_back(percentile(rl, 0.5));
    bridge50.push_back(b.empty() ? 0 : percentile(b, 0.5));
    bare99.push_back(percentile(f, 0.99));
    ours99.push_back(percentile(o, 0.99));
    input99.push_back(percentile(oi, 0.99));
    relay99.push_back(percentile(rl, 0.99));
    oursCost.push_back(oc);
    inputCost.push_back(oic);
    relayCost.push_back(rlc);
    const double fa = bare50.back(), rla = relay50.back();
    std::printf(
        "round %d: bare pty p50 %.3f p99 %.3f | ours p50 %.3f p99 %.3f (adds %.0f us) | ours, input messages p50 "
        "%.3f p99 %.3f (adds %.0f us) | relay p50 %.3f p99 %.3f (adds %.0f us) | bridge p50 %.3f | ours added : "
        "relay added %.2f, with input messages %.2f | server CPU per echo: ours %.1f us, with input messages %.1f us, "
        "relay %.1f us | server threads run per echo (busiest, all others): ours %.2f, %.2f; with input messages "
        "%.2f, %.2f; relay %.2f, %.2f  [load %s]\n",
        r + 1, fa, bare99.back(), ours50.back(), ours99.back(), (ours50.back() - fa) * 1e3, input50.back(),
        input99.back(), (input50.back() - fa) * 1e3, rla, relay99.back(), (rla - fa) * 1e3, bridge50.back(),
        added(ours50.back(), fa, rla), added(input50.back(), fa, rla), oc.cpuUs, oic.cpuUs, rlc.cpuUs, oc.busiestRuns,
        oc.otherRuns, oic.busiestRuns, oic.otherRuns, rlc.busiestRuns, rlc.otherRuns, loadAverage().c_str());
  }
  auto med = [](std::vector<double> v) { return percentile(std::move(v), 0.5); };
  auto medOf = [&](const std::vector<EchoCost>& v, double EchoCost::*field) {
    std::vector<double> x;
    for (const auto& c : v) x.push_back(c.*field);
    return med(std::move(x));
  };
  const double f = med(bare50), o = med(ours50), oi = med(input50), rl = med(relay50), b = med(bridge50);
  std::printf(
      "medians over %d rounds (ms): bare pty p50 %.3f, ours %.3f, ours with input messages %.3f, relay %.3f, bridge "
      "%.3f; p99 bare %.3f, ours %.3f, ours with input messages %.3f, relay %.3f\n",
      n, f, o, oi, rl, b, med(bare99), med(ours99), med(input99), med(relay99));
  std::printf(
      "added to the bare pty: ours %.0f us, with input messages %.0f us, relay %.0f us -> ours : relay %.2fx, with "
      "input messages %.2fx (aim at most 1.3x); ours : bridge p50 %.2fx, relay : bridge %.2fx  [load %s]\n",
      (o - f) * 1e3, (oi - f) * 1e3, (rl - f) * 1e3, added(o, f, rl), added(oi, f, rl), b > 0 ? o / b : 0.0,
      b > 0 ? rl / b : 0.0, loadAverage().c_str());
  const double c = medOf(oursCost, &EchoCost::cpuUs), ci = medOf(inputCost, &EchoCost::cpuUs),
               cr = medOf(relayCost, &EchoCost::cpuUs);
  std::printf(
      "server CPU per echo (medians): ours %.1f us, with input messages %.1f us, relay %.1f us -> ours : relay %.2fx, "
      "with input messages %.2fx\n",
      c, ci, cr, c / std::max(1e-6, cr), ci / std::max(1e-6, cr));
  std::printf(
      "server threads run per echo (medians; busiest thread, all others together; aim: no second thread): ours "
      "%.2f, %.2f; with input messages %.2f, %.2f; relay %.2f, %.2f\n",
      medOf(oursCost, &EchoCost::busiestRuns), medOf(oursCost, &EchoCost::otherRuns),
      medOf(inputCost, &EchoCost::busiestRuns), medOf(inputCost, &EchoCost::otherRuns),
      medOf(relayCost, &EchoCost::busiestRuns), medOf(relayCost, &EchoCost::otherRuns));
  // Work a server does after a send or a write that woke another thread
  // competes with it: the woken thread often runs on the server's CPU.
  std::printf(
      "of the busiest thread's runs, ended while it could still run (preempted), per echo (medians): ours %.2f, with "
      "input messages %.2f, relay %.2f\n",
      medOf(oursCost, &EchoCost::busiestPreempted), medOf(inputCost, &EchoCost::busiestPreempted),
      medOf(relayCost, &EchoCost::busiestPreempted));
}

// The decode of one keystroke's input message: the full reader (a JSON
// tree) against the direct reading the attach uses, in ns per message.
void decodeCost() {
  const std::string forms[] = {R"({"type":"input","data":"a"})", R"({"type":"input","data":"\r"})",
                               R"({"type":"input","data":"\u001b[A"})"};
  constexpr int kN = 200000;
  auto per = [&](auto&& fn) {
    size_t sink = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kN; ++i) sink += fn(forms[i % 3]);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kN;
    if (sink == 0) std::exit(1);
    return ns;
  };
  const double full = per([](const std::string& t) { return api::decodeWire(t)->Data.size(); });
  const double direct = per([](const std::string& t) {
    std::string scratch;
    std::string_view data;
    return api::plainInput(t, scratch, data) ? data.size() : 0;
  });
  std::printf("input message decode: full reader %.0f ns, direct %.0f ns -> %.3fx  [load %s]\n", full, direct,
              direct / full, loadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  privateState();
  // "flood": only the fairness row (it runs in seconds, for quick turns).
  // "keys": only the attach row, in ATTACH_BENCH_ROUNDS rounds (5) of a new
  // host each, with the worst round's p99 (the tail moves from round to
  // round with whatever else the machine runs).
  if (argc > 1 && std::string_view(argv[1]) == "keys") {
    const char* env = std::getenv("ATTACH_BENCH_ROUNDS");
    const int n = std::max(1, std::atoi(env ? env : "5"));
    // Each round also takes the bare pty's own round trips: the tail of the
    // machine's wake-ups, which no reader of a pty gets under.
    // The attach row is taken with both clients: the pool client every
    // other row uses, and the caller-thread one.
    double worst = 0, floorWorst = 0, callerWorst = 0;
    for (int r = 0; r < n; ++r) {
      auto f = viaBarePty();
      auto o = viaAttach();
      auto oc = viaAttachCaller();
      const double p99 = percentile(o, 0.99), f99 = percentile(f, 0.99), c99 = percentile(oc, 0.99);
      worst = std::max(worst, p99);
      floorWorst = std::max(floorWorst, f99);
      callerWorst = std::max(callerWorst, c99);
      std::printf(
          "round %d: attach (ws) p50 %.3f  p99 %.3f  max %.3f | caller-thread client p50 %.3f  p99 %.3f | bare pty "
          "p50 %.3f  p99 %.3f\n",
          r + 1, percentile(o, 0.5), p99, *std::max_element(o.begin(), o.end()), percentile(oc, 0.5), c99,
          percentile(f, 0.5), f99);
    }
    std::printf(
        "worst p99 over %d rounds: %.3f ms, with the caller-thread client %.3f ms (aim under 1 ms); the bare pty's "
        "worst p99 %.3f ms\n",
        n, worst, callerWorst, floorWorst);
    return 0;
  }
  // "ours": only the attach row with the caller-thread client, once (for
  // counting the system calls of an echo, e.g. under strace -f); "ours-input"
  // the same with keys sent as input messages.
  if (argc > 1 && (std::string_view(argv[1]) == "ours" || std::string_view(argv[1]) == "ours-input")) {
    auto o = viaAttachCaller(std::string_view(argv[1]) == "ours-input");
    std::printf("attach, caller-thread client: %zu echoes p50 %.3f p99 %.3f  [load %s]\n", o.size(), percentile(o, 0.5),
                percentile(o, 0.99), loadAverage().c_str());
    return 0;
  }
  // "relay": what each server adds to the bare pty's round trip, in
  // ATTACH_BENCH_ROUNDS interleaved rounds (5): ours and the naive bridge
  // against the one-thread relay, all with the caller-thread client.
  if (argc > 1 && std::string_view(argv[1]) == "relay") {
    const char* env = std::getenv("ATTACH_BENCH_ROUNDS");
    const int n = std::max(1, std::atoi(env ? env : "5"));
    relayRounds(n);
    return 0;
  }
  // "load": only the quiet session beside 31 streaming ones and the host's
  // CPU against tmux's.
  if (argc > 1 && std::string_view(argv[1]) == "load") {
    gHostAttachTiming.pingEvery = gHostAttachTiming.pongWait = std::chrono::seconds(120);
    underLoad();
    return 0;
  }
  // "decode": only the cost of reading a keystroke's input message.
  if (argc > 1 && std::string_view(argv[1]) == "decode") {
    decodeCost();
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "flood") {
    gHostAttachTiming.pingEvery = gHostAttachTiming.pongWait = std::chrono::seconds(120);
    underFlood();
    return 0;
  }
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
  decodeCost();
  threadCounts();
  gHostAttachTiming.pingEvery = gHostAttachTiming.pongWait = std::chrono::seconds(120);  // raw clients answer no pings
  underLoad();
  underFlood();
  auto oc = viaAttachCaller();
  auto bc = viaBridgeCaller();
  std::printf("attach (ws), caller-thread client  p50 %.3f  p99 %.3f\n", percentile(oc, 0.5), percentile(oc, 0.99));
  if (!bc.empty()) {
    std::printf("naive bridge, caller-thread client p50 %.3f  p99 %.3f  -> ours : bridge p50 %.2fx  p99 %.2fx\n",
                percentile(bc, 0.5), percentile(bc, 0.99), percentile(oc, 0.5) / percentile(bc, 0.5),
                percentile(oc, 0.99) / percentile(bc, 0.99));
  }
  auto rc = viaRelayCaller();
  if (!rc.empty()) {
    std::printf("one-thread relay, caller-thread client p50 %.3f  p99 %.3f  -> ours : relay p50 %.2fx  p99 %.2fx\n",
                percentile(rc, 0.5), percentile(rc, 0.99), percentile(oc, 0.5) / percentile(rc, 0.5),
                percentile(oc, 0.99) / percentile(rc, 0.99));
  }
  auto br = viaBridge();
  if (br.empty()) {
    std::printf("naive bridge    not available (/usr/bin/python3 with websockets)\n");
  } else {
    double b50 = percentile(br, 0.5), b99 = percentile(br, 0.99);
    std::printf("naive bridge    p50 %.3f  p99 %.3f  (python websockets + pty)\n", b50, b99);
    std::printf("ours : bridge   p50 %.2fx  p99 %.2fx  (aim: p50 at most 0.9x, p99 under 2 ms)\n", o50 / b50,
                o99 / b99);
  }
  return 0;
}

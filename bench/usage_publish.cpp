// How soon the usage engine shows what changed, and what a request for the
// usage document costs a client, each figure beside its peer in the same run:
//   append   one line appended to a transcript, then a rebuild: the time
//            until the new cache is published (requests see it) against the
//            time until its files are saved, when publishing waited for them;
//   restart  the agent started as its own process (`agent sessiond` on a
//            loopback port of its own, HOME holding the transcripts, the
//            state folder holding what a rebuild saved) and the first
//            GET /api/usage sent the moment its port accepts: answered by
//            the document saved beside the cache, against reading the cache
//            with nlohmann and building the document (in this process, the
//            former way);
//   warm     then GET /api/usage again and again on one kept connection,
//            plain and gzip, timed from the request's first byte sent to the
//            body's last byte read.
// USAGE_PUBLISH_BASELINE names another agent binary (an older build): its
// rows are measured in the same rounds, interleaved with this build's, and
// the ratio printed. Sizes (environment): USAGE_PUBLISH_FILES (2000
// transcripts), USAGE_PUBLISH_KB (24 KB each), USAGE_PUBLISH_ROUNDS (15),
// USAGE_PUBLISH_WARM (200 warm requests a round). The load average and each
// agent's resident memory end the output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "spawn_logged.hpp"
#include "usage/usage_cache.hpp"
#include "usage/usage_doc.hpp"
#include "usage_fixture.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr const char* kToken = "bench-usage-token";

// A loopback port free at this moment, for the agent to bind.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, (sockaddr*)&a, sizeof a) == 0 && ::getsockname(fd, (sockaddr*)&a, &len) == 0) port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// One agent process (`agent sessiond`) with `home` as HOME and `state` as its
// state folder; stopped (SIGTERM, then SIGKILL) when it goes.
class AgentProcess {
 public:
  AgentProcess(const std::string& bin, const std::string& home, const std::string& state, int port,
               const std::string& log) {
    std::vector<std::string> env = {"HOME=" + home,
                                    "XDG_STATE_HOME=" + state,
                                    "PATH=/usr/bin:/bin",
                                    "LANG=C.UTF-8",
                                    std::string("QUORVEL_BETA_TOKEN=") + kToken,
                                    "QUORVEL_BETA_LAN_OFF=1"};
    std::vector<std::string> args = {bin, "sessiond", "--addr", "127.0.0.1:" + std::to_string(port)};
    pid_ = bench::spawnLogged(args, env, log);
  }
  ~AgentProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Resident memory now, in MB.
  double rssMB() const {
    auto status = util::readFile("/proc/" + std::to_string(pid_) + "/status", 1 << 16).value_or("");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
  }

 private:
  pid_t pid_ = -1;
};

// A client on one kept connection that reads each answer whole (framed by
// its Content-Length or chunked) and keeps nothing of it but its size.
class Client {
 public:
  // Connects, retrying until the port accepts or `limit` passes.
  bool connectTo(int port, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, (sockaddr*)&a, sizeof a) == 0) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
      }
      ::close(fd_);
      fd_ = -1;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One GET of the usage document: its status and body size, nullopt when
  // the connection failed.
  struct Answer {
    int status = 0;
    size_t bytes = 0;
    bool chunked = false;
  };
  std::optional<Answer> get(bool gzip) {
    std::string req = "GET /api/usage HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
    req += kToken;
    req += gzip ? "\r\nAccept-Encoding: gzip\r\n\r\n" : "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) return std::nullopt;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    const std::string head = util::toLower(in_.substr(0, end));
    in_.erase(0, end + 4);
    Answer a;
    a.status = std::atoi(head.c_str() + head.find(' ') + 1);
    if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
      const size_t n = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
      while (in_.size() < n)
        if (!fill()) return std::nullopt;
      in_.erase(0, n);
      a.bytes = n;
      return a;
    }
    if (head.find("chunked") == std::string::npos) return std::nullopt;
    a.chunked = true;
    for (;;) {
      while ((end = in_.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      const size_t n = std::strtoull(in_.c_str(), nullptr, 16);
      while (in_.size() < end + 2 + n + 2)
        if (!fill()) return std::nullopt;
      in_.erase(0, end + 2 + n + 2);
      a.bytes += n;
      if (n == 0) return a;
    }
  }

 private:
  bool fill() {
    char buf[1 << 16];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, (size_t)n);
    return true;
  }
  int fd_ = -1;
  std::string in_;
};

// What one round of one agent measured.
struct Round {
  double first = -1, warm = -1, warmGzip = -1, rss = 0;
  size_t bytes = 0, gzipBytes = 0;
  bool chunked = false;
};

// Starts the agent, sends the first request the moment its port accepts,
// then `warmCount` plain and gzip requests on the same connection.
Round measureAgent(const std::string& bin, const std::string& home, const std::string& state, const std::string& log,
                   size_t warmCount) {
  Round out;
  const int port = freePort();
  AgentProcess agent(bin, home, state, port, log);
  Client c;
  if (agent.pid() <= 0 || !c.connectTo(port, std::chrono::seconds(20))) return out;
  auto t0 = Clock::now();
  auto first = c.get(false);
  if (!first || first->status != 200) return out;
  out.first = ms(Clock::now() - t0);
  std::vector<double> plain, gz;
  for (size_t i = 0; i < warmCount; ++i) {
    t0 = Clock::now();
    auto a = c.get(false);
    plain.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    auto g = c.get(true);
    gz.push_back(ms(Clock::now() - t0));
    if (!a || !g || a->status != 200 || g->status != 200) return out;
    out.bytes = a->bytes;
    out.gzipBytes = g->bytes;
    out.chunked = a->chunked;
  }
  out.warm = median(plain);
  out.warmGzip = median(gz);
  out.rss = agent.rssMB();
  return out;
}

std::shared_ptr<const usage::AggMap> published() {
  std::lock_guard lk(usage::usageState().mu);
  return usage::usageState().cache;
}

}  // namespace

int main() {
  const size_t files = envSize("USAGE_PUBLISH_FILES", 2000), kb = envSize("USAGE_PUBLISH_KB", 24),
               rounds = std::max<size_t>(3, envSize("USAGE_PUBLISH_ROUNDS", 15));
  char tmpl[] = "/tmp/usage-publish-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl, home = root + "/home";
  usagebench::Tree tree = usagebench::generateTree(home, files, files * kb * 1024, 7);
  env::ScopedOverride r("QUORVEL_BETA_USAGE_ROOTS", home);
  env::ScopedOverride x("XDG_STATE_HOME", root + "/state");
  usage::resetUsageStateForTest();
  usage::rebuildUsage();
  usage::waitUsageIdle(std::chrono::seconds(60));
  struct stat st {};
  ::stat(usage::usageCachePath().c_str(), &st);
  std::printf("tree: %zu transcripts, %.1f MB; usage_cache.json %.2f MB\n", files, tree.bytes / 1048576.0,
              st.st_size / 1048576.0);

  // --- append: published against saved --------------------------------------
  std::vector<double> visible, saved;
  for (size_t i = 0; i < rounds; ++i) {
    auto& f = tree.claude[tree.claude.size() - 1 - (i % 8)];
    usagebench::Rng rng(f.seed + 1000 + i);
    std::string more;
    usagebench::claudeLines(f, rng, tree.counters[tree.claude.size() - 1 - (i % 8)], 2048, more);
    usagebench::appendFile(f.path, more, 1'800'000'000 + (int64_t)i);
    auto before = published();
    std::atomic<bool> done{false};
    Clock::time_point seen{};
    std::thread watch([&] {
      while (!done.load()) {
        if (published() != before) {
          seen = Clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    auto t0 = Clock::now();
    usage::rebuildUsage();  // returns once the files are saved
    auto t1 = Clock::now();
    done = true;
    watch.join();
    if (seen == Clock::time_point{}) seen = t1;
    visible.push_back(ms(seen - t0));
    saved.push_back(ms(t1 - t0));
  }
  double v = median(visible), s = median(saved);
  std::printf(
      "append: visible after %.2f ms (published first) | saved after %.2f ms (published after the saves) "
      "| ratio %.2fx\n",
      v, s, s > 0 ? v / s : 0.0);

  // --- restart and warm: requests to the agent as its own process ---------
  usage::waitUsageIdle(std::chrono::seconds(60));
  const size_t warmCount = std::max<size_t>(1, envSize("USAGE_PUBLISH_WARM", 200));
  const char* baseline = std::getenv("USAGE_PUBLISH_BASELINE");
  struct Rows {
    std::vector<double> first, warm, warmGzip, rss;
    size_t bytes = 0, gzipBytes = 0, failed = 0;
    bool chunked = false;
    void add(const Round& r) {
      if (r.first < 0 || r.warm < 0) {
        ++failed;
        return;
      }
      first.push_back(r.first);
      warm.push_back(r.warm);
      warmGzip.push_back(r.warmGzip);
      rss.push_back(r.rss);
      bytes = r.bytes;
      gzipBytes = r.gzipBytes;
      chunked = r.chunked;
    }
  } ours, base;
  std::vector<double> peer;
  const std::string log = root + "/agent.log";
  for (size_t i = 0; i < rounds; ++i) {
    // Interleaved, this build first in even rounds and second in odd ones.
    for (int k = 0; k < (baseline ? 2 : 1); ++k) {
      const bool mine = ((i + (size_t)k) % 2 == 0) || !baseline;
      (mine ? ours : base).add(measureAgent(mine ? AGENT_BIN : baseline, home, root + "/state", log, warmCount));
    }
    // The former way: the request parses the file with nlohmann itself.
    usage::resetUsageStateForTest();
    auto t0 = Clock::now();
    usage::AggMap m;
    if (auto bytes = util::readFile(usage::usageCachePath(), 1u << 30)) {
      nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
      for (auto it = j.begin(); j.is_object() && it != j.end(); ++it)
        if (auto a = usage::fileAggFromJSON(*it)) m[it.key()] = std::make_shared<const usage::fileAgg>(std::move(*a));
    }
    usage::PricingCache pc;
    usage::loadPricingCached(pc);
    auto old = usage::buildUsageDoc(30, "", false, &m, pc.table, util::now());
    peer.push_back(ms(Clock::now() - t0));
  }
  auto print = [&](const char* who, const Rows& r) {
    if (r.first.empty()) {
      std::printf("%s: the agent did not answer (see %s)\n", who, log.c_str());
      return;
    }
    const double o = median(r.first), p = median(peer);
    std::printf(
        "%s: first request after a restart %.2f ms | nlohmann inside the request %.2f ms | ratio %.3fx "
        "(goal: under 5 ms)\n",
        who, o, p, p > 0 ? o / p : 0.0);
    std::printf("%s: warm request %.3f ms (%zu bytes%s), gzip %.3f ms (%zu bytes) (goal: under 1 ms); RSS %.1f MB%s\n",
                who, median(r.warm), r.bytes, r.chunked ? ", chunked" : "", median(r.warmGzip), r.gzipBytes,
                median(r.rss), r.failed ? util::sprintf("; %zu rounds failed", r.failed).c_str() : "");
  };
  print("this build", ours);
  if (baseline) {
    print("baseline", base);
    if (!ours.warm.empty() && !base.warm.empty())
      std::printf("this build against the baseline: first %.2fx, warm %.2fx, warm gzip %.2fx\n",
                  median(ours.first) / median(base.first), median(ours.warm) / median(base.warm),
                  median(ours.warmGzip) / median(base.warmGzip));
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  usage::resetUsageStateForTest();
  if (!std::getenv("USAGE_PUBLISH_KEEP")) fs::remove_all(root);
  return 0;
}

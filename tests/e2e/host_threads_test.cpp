// The durable host's and the front end's threads are the event loops, the
// worker pool and the main thread, whatever the number of sessions, clients
// and requests: counted on the real processes, idle and through a burst of
// sessions, clients and requests.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "net/event_loop.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "net/worker_pool.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

using namespace roles_e2e;
using namespace std::chrono_literals;

// The thread sanitizer's runtime keeps a thread of its own in every process
// built with it, the agent's included.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kRuntimeThreads = 1;
#else
constexpr size_t kRuntimeThreads = 0;
#endif

size_t threadsOf(pid_t pid) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// How many threads go by each name.
std::map<std::string, int> threadsByName(pid_t pid) {
  std::map<std::string, int> names;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto comm = util::readFile("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/comm", 256);
    ++names[comm ? std::string(util::trimSpace(*comm)) : "?"];
  }
  ::closedir(d);
  return names;
}

// "name x count" of the threads, for a failure message.
std::string threadNames(pid_t pid) {
  std::string out;
  for (auto& [n, c] : threadsByName(pid)) out += n + " x" + std::to_string(c) + "; ";
  return out;
}

// Counts a process's threads as fast as it can until stopped: the fewest
// and the most it saw, and the names at the most.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid), t_([this] { run(); }) {}
  ~ThreadSampler() { stop(); }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  size_t fewest() const { return fewest_; }
  size_t most() const { return most_; }
  const std::string& namesAtMost() const { return namesAtMost_; }

 private:
  void run() {
    while (!stop_) {
      size_t n = threadsOf(pid_);
      if (n == 0) continue;  // the process is gone or /proc refused: no sample
      fewest_ = std::min(fewest_, n);
      if (n > most_) {
        most_ = n;
        namesAtMost_ = threadNames(pid_);
      }
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  size_t fewest_ = SIZE_MAX, most_ = 0;
  std::string namesAtMost_;
  std::thread t_;
};

class HostThreads : public FrontEndTest {
 protected:
  util::Result<net::ClientResponse> call(const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + front_ + path;
    req.headers.set("Authorization", "Bearer owner-secret");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.timeout = 30s;
    return net::httpDo(req);
  }
  // Runs `fn(i)` for i in [0, n) from `n` threads at once.
  static void atOnce(int n, const std::function<void(int)>& fn) {
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) ts.emplace_back(fn, i);
    for (auto& t : ts) t.join();
  }
};

// An idle host holds exactly its loops (one per core and the one for
// floods), its workers and the main thread: every periodic chore is a timer
// on a loop. The count does not move, by a single thread, while 32 sessions
// are made at once, 32 clients attach at once and a burst of requests
// comes, nor after.
TEST_F(HostThreads, ConstantFromNoSessionsToThirtyTwoSessionsAndClients) {
  Child fe({"serve", "--addr", front_}, env(), dir_.path() + "/fe.out");
  front_ = bannerAddr(dir_.path() + "/fe.out");
  ASSERT_TRUE(waitFor([&] {
    auto r = net::httpGet("http://" + front_ + "/health", 2s);
    return r && r->status == 200;
  })) << util::readFile(dir_.path() + "/fe.out").value_or("");
  auto pids = findProcesses({"sessiond", "--addr", host_});
  ASSERT_EQ(pids.size(), 1u);
  pid_t host = pids[0];
  net::WsDialOptions o;
  o.subprotocols = {"quorvel-token.owner-secret"};

  const int loops = int(net::LoopPool::defaultSize()) + 1;
  const int workers = int(net::WorkerPool::sharedSize());
  const size_t expected = size_t(loops + workers + 1) + kRuntimeThreads;
  for (pid_t pid : {host, fe.pid()}) {
    auto byName = threadsByName(pid);
    EXPECT_EQ(threadsOf(pid), expected) << threadNames(pid);
    EXPECT_EQ(byName["event loop"], loops) << threadNames(pid);
    EXPECT_EQ(byName["worker"], workers) << threadNames(pid);
  }

  ThreadSampler hostSeen(host), frontSeen(fe.pid());
  std::vector<std::string> ids(32);
  atOnce(32, [&](int i) {
    auto r = call("POST", "/api/sessions", R"({"Shell":"bash","Title":"t","Cols":80,"Rows":24})");
    if (r && r->status == 200) ids[i] = json::parse(r->body).value("id", "");
  });
  for (auto& id : ids) ASSERT_FALSE(id.empty());
  std::vector<std::shared_ptr<net::WsConn>> clients(32);
  atOnce(32, [&](int i) {
    auto c = net::wsDial("ws://" + front_ + "/api/attach?id=" + ids[i], o);
    if (c) clients[i] = *c;
  });
  // Every client is live: each gets its session's first frames.
  for (auto& c : clients) {
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->read(10s).has_value());
  }
  // A burst of requests with the clients attached, some of them writing a
  // little to their consoles.
  std::atomic<int> answered{0};
  atOnce(64, [&](int i) {
    if (i < 32) (void)clients[i]->sendText(R"({"type":"input","data":"echo hi\r"})");
    for (int k = 0; k < 4; ++k) {
      auto r = call("GET", k % 2 ? "/health" : "/api/sessions");
      if (r && r->status == 200) ++answered;
    }
  });
  EXPECT_EQ(answered.load(), 64 * 4);
  for (auto& c : clients) c->close();
  for (auto& id : ids) {
    auto del = call("DELETE", "/api/sessions?id=" + id);
    EXPECT_TRUE(del && del->status == 204);
  }
  hostSeen.stop();
  frontSeen.stop();
  EXPECT_EQ(hostSeen.fewest(), expected);
  EXPECT_EQ(hostSeen.most(), expected) << hostSeen.namesAtMost();
  EXPECT_EQ(frontSeen.fewest(), expected);
  EXPECT_EQ(frontSeen.most(), expected) << frontSeen.namesAtMost();
  EXPECT_EQ(threadsOf(host), expected) << threadNames(host);
}

}  // namespace

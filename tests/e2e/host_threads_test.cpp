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

// A process's threads apart from its workers, and its workers. A worker the
// pool's valve is starting bears its starter's name for a moment, so a
// thread counts as one of the others only when a second look still says so.
struct ThreadCount {
  size_t others = 0, workers = 0;
};
ThreadCount countThreads(pid_t pid) {
  auto once = [pid] {
    auto names = threadsByName(pid);
    size_t all = 0;
    for (auto& [name, n] : names) all += size_t(n);
    return ThreadCount{all - size_t(names["worker"]), size_t(names["worker"])};
  };
  ThreadCount a = once(), b = once();
  return {std::min(a.others, b.others), std::max(a.workers, b.workers)};
}

// Counts a process's threads as fast as it can until stopped: the fewest
// and the most threads other than workers it saw, the names at the most,
// and the most workers.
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
  size_t mostWorkers() const { return mostWorkers_; }
  const std::string& namesAtMost() const { return namesAtMost_; }

 private:
  void run() {
    while (!stop_) {
      ThreadCount n = countThreads(pid_);
      if (n.others + n.workers == 0) continue;  // the process is gone or /proc refused: no sample
      fewest_ = std::min(fewest_, n.others);
      mostWorkers_ = std::max(mostWorkers_, n.workers);
      if (n.others > most_) {
        most_ = n.others;
        namesAtMost_ = threadNames(pid_);
      }
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  size_t fewest_ = SIZE_MAX, most_ = 0, mostWorkers_ = 0;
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
// on a loop. Those threads do not move, by a single one, while 32 sessions
// are made at once, 32 clients attach at once and a burst of requests
// comes, nor after. Only the worker pool's safety valve may add workers for
// a while (when every worker has been stuck for half a second, as a loaded
// machine may make them): fewer than one per session or client, and gone
// again once the host is quiet.
TEST_F(HostThreads, ConstantFromNoSessionsToThirtyTwoSessionsAndClients) {
  Child fe({"serve", "--addr", front_}, env(), dir_.path() + "/fe.out");
  front_ = bannerAddr(dir_.path() + "/fe.out");
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = net::httpGet("http://" + front_ + "/health", 30s);
        return r && r->status == 200;
      },
      120s))
      << util::readFile(dir_.path() + "/fe.out").value_or("");
  auto pids = findProcesses({"sessiond", "--addr", host_});
  ASSERT_EQ(pids.size(), 1u);
  pid_t host = pids[0];
  net::WsDialOptions o;
  o.subprotocols = {"quorvel-token.owner-secret"};

  const size_t loops = net::LoopPool::defaultSize() + 1;
  const size_t workers = net::WorkerPool::sharedSize();
  const size_t others = loops + 1 + kRuntimeThreads;
  // At rest: exactly these (a valve worker of the start-up retires).
  auto atRest = [&](pid_t pid) {
    ThreadCount n = countThreads(pid);
    return n.others == others && n.workers == workers;
  };
  for (pid_t pid : {host, fe.pid()}) {
    EXPECT_TRUE(waitFor([&] { return atRest(pid); }, 60s)) << threadNames(pid);
    EXPECT_EQ(size_t(threadsByName(pid)["event loop"]), loops) << threadNames(pid);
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
    ASSERT_TRUE(c->read(60s).has_value());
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
  EXPECT_EQ(hostSeen.fewest(), others);
  EXPECT_EQ(hostSeen.most(), others) << hostSeen.namesAtMost();
  EXPECT_EQ(frontSeen.fewest(), others);
  EXPECT_EQ(frontSeen.most(), others) << frontSeen.namesAtMost();
  EXPECT_LT(hostSeen.mostWorkers(), workers + 32);
  EXPECT_LT(frontSeen.mostWorkers(), workers + 32);
  EXPECT_TRUE(waitFor([&] { return atRest(host); }, 60s)) << threadNames(host);
}

}  // namespace

// The durable host's threads are the event loops, the worker pool and a
// fixed few, whatever the number of sessions and clients: counted on the
// real process, idle and with 32 sessions each with a client attached
// through the front end.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <thread>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

using namespace roles_e2e;
using namespace std::chrono_literals;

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
    req.timeout = 15s;
    return net::httpDo(req);
  }
  // The count once it has held still for a moment (threads that end after
  // their work, such as a start-up helper, are gone by then).
  size_t settled(pid_t pid) {
    size_t last = threadsOf(pid), same = 0;
    for (int i = 0; i < 100 && same < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      size_t now = threadsOf(pid);
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }
};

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
  // One session made, attached and removed first: the few helpers the
  // host starts on first use (store flushers) are running by then, and no
  // session is left.
  {
    auto r = call("POST", "/api/sessions", R"({"Shell":"bash","Title":"warm","Cols":80,"Rows":24})");
    ASSERT_TRUE(r && r->status == 200);
    std::string id = json::parse(r->body).value("id", "");
    auto c = net::wsDial("ws://" + front_ + "/api/attach?id=" + id, o);
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE((*c)->read(10s).has_value());
    (*c)->close();
    auto del = call("DELETE", "/api/sessions?id=" + id);
    ASSERT_TRUE(del && del->status == 204);
  }
  size_t idle = settled(host);
  std::string idleNames = threadNames(host);
  // Idle, the host keeps what an idle host needs: two workers (whatever the
  // cores) and one event loop per core with the one for floods.
  auto byName = threadsByName(host);
  EXPECT_EQ(byName["worker"], 2) << idleNames;
  EXPECT_LE(byName["event loop"], int(std::max(2u, std::thread::hardware_concurrency())) + 1) << idleNames;

  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    auto r = call("POST", "/api/sessions", R"({"Shell":"bash","Title":"t","Cols":80,"Rows":24})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 200) << r->body;
    ids.push_back(json::parse(r->body).value("id", ""));
  }
  std::vector<std::shared_ptr<net::WsConn>> clients;
  for (auto& id : ids) {
    auto c = net::wsDial("ws://" + front_ + "/api/attach?id=" + id, o);
    ASSERT_TRUE(c.has_value()) << c.error();
    clients.push_back(*c);
  }
  // Every client is live: each gets its session's first frames.
  for (auto& c : clients) ASSERT_TRUE(c->read(10s).has_value());
  // Workers beyond the kept ones (a burst of upgrades) retire after a few
  // quiet seconds; nothing else may stay.
  bool back = waitFor([&] { return threadsOf(host) == idle && threadsByName(host)["worker"] == 2; }, 30s);
  EXPECT_TRUE(back) << "idle " << idle << " threads (" << idleNames << "), " << threadsOf(host)
                    << " with 32 sessions and clients (" << threadNames(host) << ")";
  for (auto& c : clients) c->close();
}

}  // namespace

// The durable host lookup, the detached start and the signal flush.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/detach.hpp"
#include "agent/roles.hpp"
#include "agent/signals.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "util/channel.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace agent {
namespace {

TEST(SessiondTarget, ValueTable) {
  const std::string def = util::defaultSessiondAddr();
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {" OFF ", ""},
      {"none", ""},
      {"False", ""},
      {"disabled", ""},
      {"", def},
      {"1", def},
      {"on", def},
      {"YES", def},
      {"true", def},
      {"Default", def},
      {"  default\t", def},
      {"127.0.0.1:9099", "127.0.0.1:9099"},
      {" 127.0.0.1:9099 ", "127.0.0.1:9099"},
      {"Host.Example:1", "Host.Example:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sessiondTarget(c.value), c.want) << '"' << c.value << '"';
}

struct FakeHost {
  int aliveAfterProbes = -1;  // -1: never
  int probes = 0;
  int spawns = 0;
  bool portFree = true;
  std::string spawnedAddr;
  util::Status spawnResult;
  SessiondLookup lookup(FILE* out) {
    SessiondLookup l;
    l.alive = [this](const std::string&) { return aliveAfterProbes >= 0 && probes++ >= aliveAfterProbes; };
    l.spawn = [this](const std::string& a) {
      ++spawns;
      spawnedAddr = a;
      return spawnResult;
    };
    l.portFree = [this](const std::string&) { return portFree; };
    l.sleep = [](std::chrono::milliseconds) {};
    l.out = out;
    return l;
  }
};

std::string readAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

TEST(ResolveSessiond, OffServesInProcessWithoutProbing) {
  FILE* out = std::tmpfile();
  FakeHost h;
  h.aliveAfterProbes = 0;
  EXPECT_EQ(resolveSessiondFor(" OFF ", h.lookup(out)), "");
  EXPECT_EQ(h.probes, 0);
  EXPECT_EQ(h.spawns, 0);
  EXPECT_EQ(readAll(out), "");
  std::fclose(out);
}

TEST(ResolveSessiond, ARunningHostIsFoundSilently) {
  FILE* out = std::tmpfile();
  FakeHost h;
  h.aliveAfterProbes = 0;
  EXPECT_EQ(resolveSessiondFor("127.0.0.1:9099", h.lookup(out)), "127.0.0.1:9099");
  EXPECT_EQ(h.spawns, 0);
  EXPECT_EQ(readAll(out), "");
  std::fclose(out);
}

TEST(ResolveSessiond, StartsAHostAndWaitsForIt) {
  FILE* out = std::tmpfile();
  FakeHost h;
  h.aliveAfterProbes = 5;
  EXPECT_EQ(resolveSessiondFor("127.0.0.1:9099", h.lookup(out)), "127.0.0.1:9099");
  EXPECT_EQ(h.spawns, 1);
  EXPECT_EQ(h.spawnedAddr, "127.0.0.1:9099");
  EXPECT_EQ(readAll(out), "sessiond is up at 127.0.0.1:9099 (durable; survives frontend restarts)\n");
  std::fclose(out);
}

// A host that holds its port but is too slow to answer the first probe (paused,
// busy) is waited for: a second one would only fail to bind.
TEST(ResolveSessiond, AHostHoldingItsPortIsWaitedForNotStartedAgain) {
  FILE* out = std::tmpfile();
  FakeHost h;
  h.aliveAfterProbes = 4;
  h.portFree = false;
  EXPECT_EQ(resolveSessiondFor("127.0.0.1:9099", h.lookup(out)), "127.0.0.1:9099");
  EXPECT_EQ(h.spawns, 0);
  EXPECT_EQ(readAll(out),
            "sessiond at 127.0.0.1:9099 holds its port but did not answer yet; waiting for it\n"
            "sessiond is up at 127.0.0.1:9099 (durable; survives frontend restarts)\n");
  std::fclose(out);
}

TEST(ResolveSessiond, FallsBackInProcessWhenTheHostNeverAnswers) {
  FILE* out = std::tmpfile();
  FakeHost h;
  auto l = h.lookup(out);
  int probes = 0;
  l.alive = [&](const std::string&) { return ++probes, false; };
  EXPECT_EQ(resolveSessiondFor("1", l), "");
  EXPECT_EQ(probes, 121);  // the first check, then 120 after the start
  EXPECT_EQ(readAll(out), "WARN: sessiond not healthy within ~12s at " + util::defaultSessiondAddr() +
                              " \xE2\x80\x94 serving IN-PROCESS this lifecycle; sessions created now are NOT "
                              "durable. Restart this frontend to attach to the persistent host.\n");
  std::fclose(out);
}

TEST(ResolveSessiond, SpawnFailureFallsBack) {
  FILE* out = std::tmpfile();
  FakeHost h;
  h.spawnResult = util::fail("no exe");
  EXPECT_EQ(resolveSessiondFor("", h.lookup(out)), "");
  EXPECT_EQ(readAll(out), "sessiond auto-spawn failed, falling back to in-process: no exe\n");
  std::fclose(out);
}

// A front end whose durable host is gone says so, instead of an empty 502.
TEST(ProxyHandler, AStoppedHostIsNamedInThe502) {
  // Nothing listens on port 1 of loopback: every connection is refused.
  const std::string addr = "127.0.0.1:1";
  auto front = net::Server::start("127.0.0.1:0", agent::proxyHandler(addr));
  ASSERT_TRUE(front) << front.error();
  auto res = net::httpGet("http://" + (*front)->addr() + "/api/sessions");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "the session host (agent sessiond) is not answering at " + addr +
                           ": it was stopped or has crashed; restart this front end (make run) to start it again\n");
  EXPECT_EQ(res->headers.get("Content-Type"), "text/plain; charset=utf-8");
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

TEST(Detach, StartsInANewSessionWithTheLogAppended) {
  char tmpl[] = "/tmp/detach-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string log = dir + "/out.log";
  ASSERT_TRUE(util::writeFileAtomic(log, "earlier\n", 0644));
  DetachedCommand cmd;
  cmd.program = "/bin/sh";
  // Reports its session id, that stdin is empty, its folder and a variable.
  cmd.argv = {"sh", "-c",
              "echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$; cat; echo stdin-done; pwd; echo \"v=$V\"; "
              "echo err >&2; touch done"};
  cmd.env = {"V=ok", "PATH=/usr/bin:/bin"};
  cmd.dir = dir;
  cmd.logPath = log;
  ASSERT_TRUE(startDetached(cmd));
  ASSERT_TRUE(waitFor([&] { return util::fileExists(dir + "/done"); }));
  std::string text = *util::readFile(log);
  EXPECT_EQ(text.rfind("earlier\nsid=", 0), 0u) << text;
  auto fields = util::fields(text.substr(8, text.find('\n', 8) - 8));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_NE(fields[0], "sid=" + std::to_string(::getsid(0))) << "a session of its own";
  EXPECT_NE(text.find("stdin-done\n" + dir + "\nv=ok\nerr\n"), std::string::npos) << text;
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Detach, ReportsAProgramThatCannotStart) {
  DetachedCommand cmd;
  cmd.program = "/nonexistent/program";
  cmd.argv = {"program"};
  auto s = startDetached(cmd);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("No such file"), std::string::npos) << s.error();
}

// What the flush thread and the exit hook share. The flush thread is
// detached and may outlive the test, so it holds this by shared pointer,
// never the test's locals.
struct FlushProbe {
  std::mutex mu;
  std::condition_variable cv;
  int exitCode = -1;
  int flushes = 0;
  bool release = false;  // lets a held flush finish
  bool flushEnded = false;
};

// Starts the flush with a body that answers `result`, held until released
// when `hold`; raises SIGTERM and SIGINT and waits for the exit hook. Returns
// what the thread printed.
std::string runSignalFlush(const std::shared_ptr<FlushProbe>& p, bool hold, bool result) {
  SignalFlushOptions opts;
  // A held flush must time out; a prompt one must not, however slow the
  // machine (a sanitizer build).
  opts.limit = hold ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20000);
  opts.exit = [p](int code) {
    std::lock_guard lk(p->mu);
    p->exitCode = code;
    p->cv.notify_all();
  };
  testing::internal::CaptureStdout();
  startSignalFlush(
      [p, hold, result] {
        std::unique_lock lk(p->mu);
        p->flushes += 1;
        if (hold) p->cv.wait(lk, [&] { return p->release; });
        p->flushEnded = true;
        p->cv.notify_all();
        return result;
      },
      opts);
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGINT);  // a second signal is not acted upon
  bool exited;
  {
    std::unique_lock lk(p->mu);
    exited = p->cv.wait_for(lk, std::chrono::seconds(30), [&] { return p->exitCode != -1; });
  }
  // The last line is printed before the exit hook runs.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(exited);
  return out;
}

// The handlers only wake the flush thread; the flush is bounded by the limit,
// the last line says how it went, and the process then ends with status 0.
TEST(SignalFlush, FlushesOnTerminateAndBoundsASlowFlush) {
  auto p = std::make_shared<FlushProbe>();
  std::string out = runSignalFlush(p, /*hold=*/true, /*result=*/true);
  {
    std::unique_lock lk(p->mu);
    EXPECT_EQ(p->exitCode, 0);
    EXPECT_EQ(p->flushes, 1);
    EXPECT_FALSE(p->flushEnded);
    // Let the held flush end before the next test starts another one.
    p->release = true;
    p->cv.notify_all();
    EXPECT_TRUE(p->cv.wait_for(lk, std::chrono::seconds(10), [&] { return p->flushEnded; }));
  }
  EXPECT_EQ(out,
            "sessiond: shutdown signal received, flushing live sessions to disk...\n"
            "sessiond: flush timed out after 3s, exiting anyway\n");
}

// A flush whose writes failed (a full disk) never claims to be complete.
TEST(SignalFlush, SaysSoWhenTheFlushFailedOrCompleted) {
  for (bool ok : {false, true}) {
    auto p = std::make_shared<FlushProbe>();
    std::string out = runSignalFlush(p, /*hold=*/false, ok);
    std::lock_guard lk(p->mu);
    EXPECT_EQ(p->exitCode, 0);
    EXPECT_EQ(p->flushes, 1);
    EXPECT_EQ(out, std::string("sessiond: shutdown signal received, flushing live sessions to disk...\n") +
                       (ok ? "sessiond: flush complete, exiting\n"
                           : "sessiond: flush failed, some sessions were not written (see the log), exiting\n"));
  }
}

}  // namespace
}  // namespace agent

// Descriptor watches on the pool's loops.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "net/event_loop.hpp"

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  bool readable() const {
    struct pollfd p = {r, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

// Runs `fn` on the loop and waits for it.
template <class Fn>
void onLoop(net::Loop& loop, Fn fn) {
  std::promise<void> done;
  loop.post([&] {
    fn();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace

// The loop collects the readiness of several descriptors at once and then
// hands it out one by one. A watch let go of in between (a console moving to
// another loop) leaves its collected readiness behind; a watch made right
// then on another descriptor must not be completed by it. Here `a` and `b`
// are readable and collected in one round, in that order; a's callback lets
// go of b's watch and starts one on the empty `c`.
TEST(FdWatch, ReadinessLeftByAReleasedWatchCompletesNoOtherWait) {
  net::LoopPool pool(1);
  net::Loop& loop = pool.at(0);
  Pipe a, b, c;
  ASSERT_GE(c.r, 0);
  ASSERT_EQ(::write(a.w, "x", 1), 1);
  ASSERT_EQ(::write(b.w, "x", 1), 1);
  std::shared_ptr<net::FdWatch> wa, wb, wc;
  std::promise<bool> cFired;   // c had data when its wait completed
  std::promise<bool> checked;  // c's wait had completed before c had data
  auto cDone = cFired.get_future();
  auto cChecked = checked.get_future();
  bool cCalled = false;
  onLoop(loop, [&] {
    wa = net::FdWatch::create(loop, a.r);
    wb = net::FdWatch::create(loop, b.r);
    wa->whenReadable([&](bool) {
      wb->release();
      wb.reset();
      wc = net::FdWatch::create(loop, c.r);
      wc->whenReadable([&](bool ok) {
        cCalled = true;
        cFired.set_value(ok && c.readable());
      });
      // Runs after everything collected in that round was handed out.
      loop.post([&] {
        checked.set_value(cCalled);
        (void)!::write(c.w, "x", 1);
      });
    });
    wb->whenReadable([](bool) {});
  });
  ASSERT_EQ(cChecked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(cChecked.get()) << "c's wait completed while c was empty";
  ASSERT_EQ(cDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(cDone.get());
  onLoop(loop, [&] {
    wa.reset();
    wc.reset();
  });
}

// A read that emptied the descriptor leaves the next one waiting for new
// readiness without trying it; output that comes while no read is queued,
// or that a full read left behind, must still reach the next read.
TEST(FdWatch, ReadsFindOutputThatCameBetweenThemAndWhatAFullReadLeft) {
  net::LoopPool pool(1);
  net::Loop& loop = pool.at(0);
  Pipe p;
  ASSERT_GE(p.r, 0);
  std::shared_ptr<net::FdWatch> w;
  char buf[4];
  auto readOnce = [&](size_t len) {
    auto got = std::make_shared<std::promise<std::string>>();
    onLoop(loop, [&, got, len] {
      w->readSome(buf, len, [&, got](long n, int) { got->set_value(n > 0 ? std::string(buf, size_t(n)) : "?"); });
    });
    auto f = got->get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::string("(nothing)");
    return f.get();
  };
  onLoop(loop, [&] { w = net::FdWatch::create(loop, p.r); });
  ASSERT_EQ(::write(p.w, "a", 1), 1);
  EXPECT_EQ(readOnce(sizeof buf), "a");  // short: the pipe is empty now
  ASSERT_EQ(::write(p.w, "b", 1), 1);
  // The loop collects that readiness while no read is queued.
  for (int i = 0; i < 3; ++i) onLoop(loop, [] {});
  EXPECT_EQ(readOnce(sizeof buf), "b");
  ASSERT_EQ(::write(p.w, "cd", 2), 2);
  EXPECT_EQ(readOnce(1), "c");  // full: more may be there
  EXPECT_EQ(readOnce(1), "d");
  onLoop(loop, [&] { w.reset(); });
}

// Read system calls made so far by thread `tid` of this process.
long readCalls(pid_t tid) {
  std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
  std::string key;
  long value = -1;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

// A short read emptied the descriptor: the next read waits for readiness
// without first trying a read that finds nothing (after every echo, and on
// a pty one that may wait in the kernel for the pty's flush worker).
TEST(FdWatch, AShortReadLeavesTheNextReadToTheNextReadiness) {
  net::LoopPool pool(1);
  net::Loop& loop = pool.at(0);
  Pipe p;
  ASSERT_GE(p.r, 0);
  std::shared_ptr<net::FdWatch> w;
  pid_t tid = 0;
  char buf[16];
  auto startRead = [&] {
    auto got = std::make_shared<std::promise<std::string>>();
    onLoop(loop, [&, got] {
      w->readSome(buf, sizeof buf,
                  [&, got](long n, int) { got->set_value(n > 0 ? std::string(buf, size_t(n)) : "?"); });
    });
    return got->get_future();
  };
  onLoop(loop, [&] {
    w = net::FdWatch::create(loop, p.r);
    tid = ::gettid();
  });
  // The read waits, and the readiness the write brings does the read, as
  // with a console's echo.
  auto first = startRead();
  ASSERT_EQ(::write(p.w, "a", 1), 1);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), "a");
  const long before = readCalls(tid);
  if (before < 0) GTEST_SKIP() << "this kernel keeps no per-thread I/O counts";
  auto second = startRead();
  for (int i = 0; i < 3; ++i) onLoop(loop, [] {});
  EXPECT_EQ(readCalls(tid), before);
  ASSERT_EQ(::write(p.w, "b", 1), 1);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), "b");
  onLoop(loop, [&] { w.reset(); });
}

// The last output and the writer's hang-up can reach the loop as one
// readiness: the read that takes that output returns short, yet the next
// read must still learn of the end (a console whose program let go of the
// terminal while it lives on ends as "closed" instead of hanging).
TEST(FdWatch, AHangUpThatCameWithTheLastOutputEndsTheNextRead) {
  net::LoopPool pool(1);
  net::Loop& loop = pool.at(0);
  // The read started after the loop collected both, or waiting for them.
  for (bool readWaiting : {false, true}) {
    SCOPED_TRACE(readWaiting ? "read waiting" : "read started after");
    Pipe p;
    ASSERT_GE(p.r, 0);
    std::shared_ptr<net::FdWatch> w;
    char buf[16];
    auto startRead = [&] {
      auto got = std::make_shared<std::promise<std::string>>();
      onLoop(loop, [&, got] {
        w->readSome(buf, sizeof buf, [&, got](long n, int err) {
          got->set_value(n > 0    ? std::string(buf, size_t(n))
                         : n == 0 ? "(end)"
                                  : "(error " + std::to_string(err) + ")");
        });
      });
      return got->get_future();
    };
    auto result = [](std::future<std::string> f) {
      if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::string("(nothing)");
      return f.get();
    };
    onLoop(loop, [&] { w = net::FdWatch::create(loop, p.r); });
    std::future<std::string> first;
    if (readWaiting) first = startRead();
    // The loop is held while both come, so it collects them together.
    std::promise<void> release;
    loop.post([f = release.get_future().share()] { f.wait_for(std::chrono::seconds(10)); });
    ASSERT_EQ(::write(p.w, "last", 4), 4);
    ::close(p.w);
    p.w = -1;
    release.set_value();
    for (int i = 0; i < 3; ++i) onLoop(loop, [] {});
    if (!readWaiting) first = startRead();
    EXPECT_EQ(result(std::move(first)), "last");
    EXPECT_EQ(result(startRead()), "(end)");
    onLoop(loop, [&] { w.reset(); });
  }
}

// Work a loop defers for itself (a client's pump woken by the console read
// on the same loop) runs when the work that deferred it lets go of its
// locks, before what was posted meanwhile: each job once, in the order
// deferred, the ones a job defers after the batch under way (also when that
// job asks for a run itself), and a job that throws stops none of the
// others. Without a run asked for, deferred work still runs.
TEST(DeferredWork, RunsOnceEachInOrderWithoutLosingAnyToAThrowingJob) {
  net::LoopPool pool(1);
  net::Loop& loop = pool.at(0);
  std::shared_ptr<net::LoopGate> gate = loop.gate();
  std::vector<std::string> seen;  // loop thread only
  std::promise<void> posted;
  onLoop(loop, [&] {
    gate->soon([&] {
      seen.push_back("a");
      gate->soon([&] { seen.push_back("c"); });
      loop.runDeferred();
      seen.push_back("a done");
    });
    gate->soon([&] {
      seen.push_back("b");
      throw 42;
    });
    gate->soon([&] { seen.push_back("d"); });
    loop.post([&] {
      seen.push_back("posted");
      posted.set_value();
    });
    loop.runDeferred();
    seen.push_back("after the run");
  });
  ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::promise<void> ran;
  onLoop(loop, [&] { gate->soon([&] { ran.set_value(); }); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<std::string> expected = {"a", "a done", "b", "d", "c", "after the run", "posted"};
  onLoop(loop, [&] { EXPECT_EQ(seen, expected); });
}

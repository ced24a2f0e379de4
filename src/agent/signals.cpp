#include "agent/signals.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "net/event_loop.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace agent {
namespace {

int gWakeFd = -1;

// Async-signal-safe: one byte into the pipe, errno kept.
extern "C" void onShutdownSignal(int) {
  int saved = errno;
  char b = 1;
  if (gWakeFd >= 0) (void)!::write(gWakeFd, &b, 1);
  errno = saved;
}

void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// After the first signal: flushes (bounded by the limit), says how it went
// and ends the process.
void flushAndExit(const std::function<bool()>& flush, const SignalFlushOptions& opts) {
  say("sessiond: shutdown signal received, flushing live sessions to disk...\n");
  // The flush runs on its own thread so the limit holds even when a write
  // blocks; its state is shared, so a late finish after the exit decision
  // touches nothing freed.
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  std::thread(util::guarded("sessiond flush", [flush, done] {
    bool ok = false;
    try {
      ok = flush();
    } catch (const std::exception& e) { util::logf("sessiond: flush failed: %s", e.what()); } catch (...) {
    }
    done->set_value(ok);
  })).detach();
  if (fut.wait_for(opts.limit) != std::future_status::ready)
    say("sessiond: flush timed out after 3s, exiting anyway\n");
  else if (fut.get()) say("sessiond: flush complete, exiting\n");
  else say("sessiond: flush failed, some sessions were not written (see the log), exiting\n");
  opts.exit(0);
}

}  // namespace

void startSignalFlush(std::function<bool()> flush, SignalFlushOptions opts) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // A full pipe means a wake-up is already pending: never block the handler.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  gWakeFd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The closing of the terminal the host runs in (its console) is a hang-up
  // here; a host started to ignore hang-ups (nohup) keeps ignoring them.
  struct sigaction old {};
  if (::sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
  if (!opts.exit)
    opts.exit = [](int code) {
      std::fflush(nullptr);
      ::_exit(code);
    };

  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  // The wait for the signal is a watch on the process's loops, not a thread
  // of its own; the flush then runs on a thread of its own, so the limit
  // holds even when it blocks.
  auto body = [flush = std::move(flush), opts = std::move(opts)] {
    try {
      flushAndExit(flush, opts);
    } catch (const std::exception& e) {
      // An exception leaving the thread would end the process unflushed and
      // without a word.
      util::logf("sessiond: shutdown thread failed: %s", e.what());
    }
  };
  net::Loop& loop = net::LoopPool::shared().bulk();
  loop.post([&loop, readFd = fds[0], body = std::move(body)]() mutable {
    // The wait holds its watch until the first signal.
    auto watch = net::FdWatch::create(loop, readFd);
    struct Wait {
      std::shared_ptr<net::FdWatch> watch;
      int fd;
      std::function<void()> body;
      void operator()(bool ok) {
        char b;
        ssize_t n;
        do { n = ::read(fd, &b, 1); } while (n < 0 && errno == EINTR);
        if (n == 1) {
          std::thread(util::guarded("sessiond shutdown", std::move(body))).detach();
          return;  // later signals are not acted upon
        }
        if (ok || (n < 0 && errno == EAGAIN)) watch->whenReadable(std::move(*this));
      }
    };
    watch->whenReadable(Wait{watch, readFd, std::move(body)});
  });
}

}  // namespace agent

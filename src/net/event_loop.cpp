// The pool loops: one io_context and one thread each.
#include "net/event_loop.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "net/loop_descriptor.hpp"
#include "net/loop_impl.hpp"
#include "util/log.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

// The pool's loops run until the process ends and may be inside OpenSSL
// then (a TLS connection or dial tearing down): OpenSSL's own clean-up at
// exit would free its global locks under them. Asked for before main, so
// before anything has initialised OpenSSL; the system takes the memory back.
const bool kOpenSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The loop the calling thread runs (null off the loops, and once its loop
// halted from its own thread).
thread_local LoopImpl* tRunning = nullptr;

}  // namespace

LoopImpl::LoopImpl() {
  gate_->impl_ = this;
  gate_->owner_ = this;
  work_.emplace(ioc_.get_executor());
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "event loop");
    tRunning = this;
    for (;;) {
      // A handler that throws must not end the loop (nor the process): log
      // and carry on with the next one.
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        util::logf("event loop: handler ended by an error: %s", e.what());
      } catch (...) { util::logf("event loop: handler ended by an unknown error"); }
    }
  });
  id_ = thread_.get_id();
}

void LoopImpl::stop() {
  work_.reset();
  ioc_.stop();
}

LoopImpl::~LoopImpl() { halt(); }

void LoopImpl::halt() {
  {
    std::lock_guard lk(gate_->mu_);
    gate_->impl_ = nullptr;
  }
  stop();
  if (thread_.joinable()) {
    if (inLoop()) {
      // Destroyed from its own thread (the last owner let go inside a
      // handler): the thread cannot join itself.
      tRunning = nullptr;
      util::logf("event loop: stopped from its own thread");
      thread_.detach();
    } else {
      thread_.join();
      joined_ = true;
    }
  }
}

void LoopImpl::dropQueued() {
  // Only once the thread is gone: a detached one may still be inside a
  // handler.
  if (joined_) ioc_.shutdown();
}

Loop::Loop(std::unique_ptr<LoopImpl> impl) : impl_(std::move(impl)) {}
Loop::~Loop() = default;

void Loop::post(std::function<void()> fn) { asio::post(impl_->ioc(), std::move(fn)); }
bool Loop::inLoop() const { return impl_->inLoop(); }
std::shared_ptr<LoopGate> Loop::gate() { return impl_->gate(); }

bool LoopGate::post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (!impl_) return false;
  asio::post(impl_->ioc(), std::move(fn));
  return true;
}

bool LoopGate::soon(std::function<void()> fn) {
  // On the loop's own thread the loop is alive (it halts from another
  // thread only once this one is done): no lock. This is the console
  // reader waking the clients on its loop, once per echo.
  if (tRunning != nullptr && tRunning == owner_) {
    owner_->defer(std::move(fn));
    return true;
  }
  std::lock_guard lk(mu_);
  if (!impl_) return false;
  if (impl_->inLoop()) impl_->defer(std::move(fn));
  else asio::post(impl_->ioc(), std::move(fn));
  return true;
}

void Loop::runDeferred() { impl_->runDeferred(); }
void Loop::holdDeferred() { impl_->holdDeferred(); }

void LoopImpl::defer(std::function<void()> fn) {
  deferred_.push_back(std::move(fn));
  if (drainPosted_ || held_) return;
  // Whoever deferred may never call runDeferred: the work runs anyway.
  drainPosted_ = true;
  asio::post(ioc_, [this] {
    drainPosted_ = false;
    runDeferred();
  });
}

void LoopImpl::runDeferred() {
  // Called again from inside a job (one that ends with a runDeferred of
  // its own), it leaves what that job deferred to the run under way, which
  // takes it next.
  held_ = false;
  if (draining_) return;
  draining_ = true;
  while (!deferred_.empty()) {
    running_.swap(deferred_);
    for (auto& fn : running_) {
      try {
        fn();
      } catch (const std::exception& e) {
        util::logf("event loop: deferred work ended by an error: %s", e.what());
      } catch (...) { util::logf("event loop: deferred work ended by an unknown error"); }
    }
    running_.clear();
  }
  draining_ = false;
}

size_t LoopPool::defaultSize() { return std::max(2u, std::thread::hardware_concurrency()); }

LoopPool::LoopPool(size_t n) {
  if (n == 0) n = defaultSize();
  loops_.reserve(n);
  for (size_t i = 0; i < n; ++i) loops_.push_back(std::unique_ptr<Loop>(new Loop(std::make_unique<LoopImpl>())));
  bulk_.reset(new Loop(std::make_unique<LoopImpl>()));
}

LoopPool::~LoopPool() {
  // Every loop stops, and then drops the work still queued on it, before
  // any is destroyed: work on one loop may hold what lives on another (an
  // attach on one, its session's console on the next; a console's reader,
  // with its watches on one loop, queued for a parse turn on another).
  for (auto& l : loops_) l->impl().halt();
  bulk_->impl().halt();
  for (auto& l : loops_) l->impl().dropQueued();
  bulk_->impl().dropQueued();
  loops_.clear();
  bulk_.reset();
}

size_t LoopPool::nextIndex() { return turn_.fetch_add(1) % loops_.size(); }

LoopPool& LoopPool::shared() {
  static LoopPool* pool = new LoopPool();
  return *pool;
}

namespace {

class TimerImpl : public LoopTimer {
 public:
  explicit TimerImpl(Loop& l) : t_(l.impl().ioc()) {}
  void after(std::chrono::milliseconds d, std::function<void(bool)> fn) override {
    t_.expires_after(d);
    t_.async_wait([fn = std::move(fn)](const boost::system::error_code& ec) { fn(!ec); });
  }
  void cancel() override { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

// Whether `fd` has something for a read now (or is at its end or failed).
bool readableNow(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do { r = ::poll(&p, 1, 0); } while (r < 0 && errno == EINTR);
  return r != 0;
}

class FdWatchImpl : public FdWatch, public std::enable_shared_from_this<FdWatchImpl> {
 public:
  FdWatchImpl(Loop& l, int fd) : d_(l.impl().ioc()) {
    if (int err = d_.assign(fd)) util::logf("event loop: cannot watch descriptor %d: %s", fd, std::strerror(err));
  }
  ~FdWatchImpl() override { release(); }
  void whenReadable(std::function<void(bool)> fn) override {
    if (!d_.isOpen()) {
      asio::post(d_.get_executor(), [fn = std::move(fn)] { fn(false); });
      return;
    }
    // The loop collects the readiness of many descriptors at once and hands
    // it out one by one; a watch let go of in between leaves its share
    // behind, and a watch made right then (on another descriptor) may be
    // handed it. So readiness is only a hint: the descriptor itself is asked
    // before the wait counts as done, and the wait goes on when it has
    // nothing. (A read needs no such check: it tries the read.)
    d_.asyncWaitReadable([this, alive = std::weak_ptr<FdWatchImpl>(shared_from_this()),
                          fn = std::move(fn)](const boost::system::error_code& ec) mutable {
      auto self = alive.lock();
      if (!ec && self && d_.isOpen() && !readableNow(d_.fd())) {
        whenReadable(std::move(fn));
        return;
      }
      fn(!ec);
    });
  }
  void readSome(char* buf, size_t len, std::function<void(long, int)> fn) override {
    if (!d_.isOpen()) {
      asio::post(d_.get_executor(), [fn = std::move(fn)] { fn(-1, ECANCELED); });
      return;
    }
    d_.asyncReadSome(buf, len, [fn = std::move(fn)](const boost::system::error_code& ec, size_t n) {
      if (!ec) {
        fn(long(n), 0);
      } else if (ec == asio::error::eof) {
        fn(0, 0);
      } else if (ec == asio::error::operation_aborted) {
        fn(-1, ECANCELED);
      } else {
        fn(-1, ec.category() == boost::system::system_category() ? ec.value() : EIO);
      }
    });
  }
  void release() override { d_.release(); }

 private:
  detail::LoopDescriptor d_;
};

}  // namespace

std::shared_ptr<LoopTimer> LoopTimer::create(Loop& loop) { return std::make_shared<TimerImpl>(loop); }
std::shared_ptr<FdWatch> FdWatch::create(Loop& loop, int fd) { return std::make_shared<FdWatchImpl>(loop, fd); }

}  // namespace net

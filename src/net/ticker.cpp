#include "net/ticker.hpp"

#include <exception>

#include "net/event_loop.hpp"
#include "net/worker_pool.hpp"
#include "util/log.hpp"

namespace net {

Ticker::Ticker(Loop& loop, std::function<Next()> fn, WorkerPool& pool, std::chrono::milliseconds first)
    : loop_(loop), gate_(loop.gate()), pool_(pool), fn_(std::move(fn)), last_(first) {}

Ticker::~Ticker() = default;

std::shared_ptr<Ticker> Ticker::start(Loop& loop, std::chrono::milliseconds first, std::function<Next()> fn,
                                      WorkerPool* pool) {
  std::shared_ptr<Ticker> t(new Ticker(loop, std::move(fn), pool ? *pool : WorkerPool::shared(), first));
  t->arm(first);
  return t;
}

std::shared_ptr<Ticker> Ticker::every(Loop& loop, std::chrono::milliseconds period, std::function<void()> fn,
                                      WorkerPool* pool) {
  return start(
      loop, period,
      [fn = std::move(fn), period]() -> Next {
        fn();
        return period;
      },
      pool);
}

void Ticker::arm(std::chrono::milliseconds d) {
  // The timer is the loop's: armed there. A wait armed again replaces the
  // one pending (which then ends unfired).
  gate_->post([w = weak_from_this(), d] {
    auto self = w.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      if (self->stopped_) return;
    }
    if (!self->timer_) self->timer_ = LoopTimer::create(self->loop_);
    self->timer_->after(d, [w](bool fired) {
      if (!fired) return;
      if (auto self = w.lock()) self->due();
    });
  });
}

void Ticker::due() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || queued_) return;
    queued_ = true;
  }
  pool_.submit([self = shared_from_this()] { self->run(); });
}

void Ticker::run() {
  std::chrono::milliseconds wait;
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      queued_ = false;
      idle_.notify_all();
      return;
    }
    runner_ = std::this_thread::get_id();
    wait = last_;
  }
  Next next = wait;
  try {
    next = fn_();
  } catch (const std::exception& e) { util::logf("ticker: a run ended by an error: %s", e.what()); } catch (...) {
    util::logf("ticker: a run ended by an unknown error");
  }
  std::lock_guard lk(mu_);
  queued_ = false;
  runner_ = {};
  if (stopped_) {
    idle_.notify_all();
    return;
  }
  if (poked_) {
    poked_ = false;
    next = std::chrono::milliseconds(0);
  }
  if (!next) return;
  last_ = *next;
  arm(*next);
}

void Ticker::poke() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  if (queued_) {
    poked_ = true;
    return;
  }
  arm(std::chrono::milliseconds(0));
}

void Ticker::stop() {
  {
    std::unique_lock lk(mu_);
    stopped_ = true;
    // A run still queued finds the ticker stopped and does nothing; one
    // under way on another thread is waited for.
    if (runner_ != std::this_thread::get_id()) idle_.wait(lk, [&] { return runner_ == std::thread::id(); });
  }
  // The timer goes on its loop, where it was armed (at once when the loop
  // is already gone).
  gate_->post([self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
    self->timer_.reset();
  });
}

}  // namespace net

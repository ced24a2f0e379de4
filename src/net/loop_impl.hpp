#pragma once
// Internal to src/net: the Asio side of a pool loop, for the few files here
// that run sockets and descriptors on it.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "net/event_loop.hpp"

namespace net {

class LoopImpl {
 public:
  LoopImpl();
  ~LoopImpl();  // halts
  boost::asio::io_context& ioc() { return ioc_; }
  bool inLoop() const { return std::this_thread::get_id() == id_; }
  void stop();
  // Closes the gate, stops the loop and joins its thread; the work still
  // queued stays (destroyed with the loop, or by dropQueued()).
  void halt();
  // After halt(): destroys the queued work and the pending operations now,
  // while the other loops of the pool still exist (that work may hold
  // descriptors and timers of theirs).
  void dropQueued();
  const std::shared_ptr<LoopGate>& gate() { return gate_; }
  // Loop thread only (see Loop::defer).
  void defer(std::function<void()> fn);
  void runDeferred();
  void holdDeferred() { held_ = true; }

 private:
  // An io_context whose queued work can be destroyed ahead of the context
  // itself.
  struct Context : boost::asio::io_context {
    Context() : io_context(1) {}
    using boost::asio::execution_context::shutdown;
  };
  Context ioc_;
  bool joined_ = false;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::thread::id id_;
  std::shared_ptr<LoopGate> gate_ = std::make_shared<LoopGate>();
  // Loop thread only.
  std::vector<std::function<void()>> deferred_;
  // The batch being run, kept between runs so that a keystroke's wake-up
  // reuses its room instead of allocating it again.
  std::vector<std::function<void()>> running_;
  bool drainPosted_ = false;
  bool held_ = false;  // a runDeferred() is promised (holdDeferred)
  bool draining_ = false;
};

}  // namespace net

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
  ~LoopImpl();  // stops and joins
  boost::asio::io_context& ioc() { return ioc_; }
  bool inLoop() const { return std::this_thread::get_id() == id_; }
  void stop();
  const std::shared_ptr<LoopGate>& gate() { return gate_; }
  // Loop thread only (see Loop::defer).
  void defer(std::function<void()> fn);
  void runDeferred();

 private:
  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::thread::id id_;
  std::shared_ptr<LoopGate> gate_ = std::make_shared<LoopGate>();
  // Loop thread only.
  std::vector<std::function<void()>> deferred_;
  bool drainPosted_ = false;
};

}  // namespace net

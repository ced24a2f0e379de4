#pragma once
// A loopback HTTP server that records every request it receives, for tests
// of outgoing posts. It can answer with any status, slowly, or not at all
// until released.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "net/server.hpp"

struct CapturedRequest {
  std::string method;
  std::string target;
  net::Headers headers;
  std::string body;
};

class CaptureServer {
 public:
  CaptureServer() {
    auto s = net::Server::start("127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) { handle(w, r); });
    if (s) server_ = std::move(*s);
  }
  ~CaptureServer() {
    release();
    if (server_) server_->stop();
  }
  bool ok() const { return server_ != nullptr; }
  std::string url() const { return "http://" + server_->addr(); }

  void setStatus(int s) {
    std::lock_guard lk(mu_);
    status_ = s;
  }
  void setDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  // Requests wait (at most 60 s) for release() before they are answered.
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }

  std::vector<CapturedRequest> requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  // Waits up to `timeout` for at least `n` requests.
  std::vector<CapturedRequest> waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return reqs_.size() >= n; });
    return reqs_;
  }

 private:
  void handle(net::ResponseWriter& w, net::Request& r) {
    CapturedRequest c;
    c.method = r.method;
    c.target = r.target;
    c.headers = r.headers;
    auto body = r.readBody(1 << 20);
    if (body) c.body = *body;
    int status;
    std::chrono::milliseconds delay;
    {
      std::unique_lock lk(mu_);
      reqs_.push_back(std::move(c));
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !held_; });
      status = status_;
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    w.writeHeader(status);
    w.write("ok\n");
  }

  std::unique_ptr<net::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  std::vector<CapturedRequest> reqs_;
};

/*
 * Accepts TCP connections on an IPv4 address and relays each one to a target that is looked up
 * afresh for every connection. One thread accepts, and each client gets a detached thread that
 * dials the target and a second thread for the other direction. The threads share conns_, live_
 * and stopped_ under mu_. Stopping shuts the sockets down to wake blocked calls, then waits until
 * live_ is 0, because the connection threads use the object.
 */
#include "mesh/loopback_forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace mesh {
namespace {

// Takes a numeric IPv4 address only, with or without brackets; host names and IPv6 addresses fail
// in inet_pton. Port 0 is allowed so that a listener can let the system choose.
bool parseV4(const std::string& hostPort, sockaddr_in& out) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  auto port = util::parseInt(hostPort.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons((uint16_t)*port);
  std::string host = hostPort.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

// Connects within `timeoutMs`; -1 on failure.
int dialWithin(const std::string& hostPort, int timeoutMs) {
  sockaddr_in a;
  if (!parseV4(hostPort, a)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the connect attempt has ended; SO_ERROR tells whether it
    // succeeded. A poll result of 0 is the timeout.
    if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void copyUntilEnd(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      // send may accept only part of the buffer, so the loop continues from off. MSG_NOSIGNAL
      // turns a closed peer into an error return instead of a SIGPIPE that would end the process.
      ssize_t w = ::send(to, buf + off, (size_t)(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += w;
    }
  }
}

class Forward final : public LoopbackForward {
 public:
  Forward(int fd, std::string addr, ForwardTarget target, DialMap dial)
      : fd_(fd), addr_(std::move(addr)), target_(std::move(target)), dial_(std::move(dial)) {
    // Started in the body, not the initialiser list, because the loop uses mu_ and conns_, which
    // are declared after accept_ and so are constructed later.
    accept_ = std::thread(util::guarded("mesh forward accept", [this] { acceptLoop(); }));
  }
  ~Forward() override { stop(); }
  std::string addr() const override { return addr_; }

  void stop() override {
    {
      std::lock_guard lk(mu_);
      // The destructor calls stop again after an explicit stop; returning here avoids closing fd_
      // twice.
      if (stopped_) return;
      stopped_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    // fd_ is closed only after the accept thread has ended, so that thread can never call accept4
    // on a reused descriptor number.
    if (accept_.joinable()) accept_.join();
    ::close(fd_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return live_ == 0; });
  }

 private:
  int fd_;
  std::string addr_;
  ForwardTarget target_;
  DialMap dial_;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> conns_;
  size_t live_ = 0;
  bool stopped_ = false;

  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was closed
      }
      {
        std::lock_guard lk(mu_);
        // stop has already gone through conns_, so a client added now would never be shut down.
        if (stopped_) {
          ::close(c);
          return;
        }
        // Counted before the thread starts, so stop cannot see 0 while a connection is about to
        // begin.
        live_++;
        conns_.insert(c);
      }
      std::thread(util::guarded("mesh forward connection", [this, c] {
        // An exception must not skip the cleanup below, or live_ would stay above 0 and stop would
        // wait forever.
        try {
          serve(c);
        } catch (const std::exception& e) { util::logf("forward %s: %s", addr_.c_str(), e.what()); } catch (...) {
        }
        std::lock_guard lk(mu_);
        // Removed before the close and under the same lock, so stop never shuts down a number that
        // the system has given to another socket.
        conns_.erase(c);
        ::close(c);
        live_--;
        cv_.notify_all();
      })).detach();
    }
  }

  void serve(int local) {
    auto target = target_();
    if (!target) return;  // the client only sees the connection close
    // The socket joins conns_ only once connected, so stop may have to wait out this dial, up to
    // 10 seconds.
    int remote = dialWithin(dial_ ? dial_(*target) : *target, 10000);
    if (remote < 0) return;
    {
      std::lock_guard lk(mu_);
      if (stopped_) {
        ::close(remote);
        return;
      }
      conns_.insert(remote);
    }
    // Either direction ending closes both, which ends the other.
    std::thread up(util::guarded("mesh forward copy", [&] {
      copyUntilEnd(local, remote);
      ::shutdown(remote, SHUT_RDWR);
      ::shutdown(local, SHUT_RDWR);
    }));
    copyUntilEnd(remote, local);
    ::shutdown(remote, SHUT_RDWR);
    ::shutdown(local, SHUT_RDWR);
    // The other thread holds references to local and remote, so it must end before this frame does
    // and before either socket is closed.
    up.join();
    std::lock_guard lk(mu_);
    conns_.erase(remote);
    ::close(remote);
  }
};

}  // namespace

util::Result<std::unique_ptr<LoopbackForward>> startLoopbackForward(const std::string& listenAddr, ForwardTarget target,
                                                                    DialMap dial) {
  sockaddr_in a;
  if (!parseV4(listenAddr, a)) return util::fail("listen " + listenAddr + ": invalid address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return util::fail("listen tcp " + listenAddr + ": " + e);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  std::string bound = std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  return std::unique_ptr<LoopbackForward>(new Forward(fd, bound, std::move(target), std::move(dial)));
}

}  // namespace mesh

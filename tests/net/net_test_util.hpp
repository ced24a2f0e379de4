#pragma once
// Small helpers for the network tests: raw TCP clients and polling waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

inline int dialTCP(const std::string& addr) {
  auto colon = addr.rfind(':');
  int port = std::stoi(addr.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes `fd` with a reset, as a client that is gone for good (a plain
// close only ends its sending side as far as the server can tell: it may
// still read).
inline void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A socket listening on a free loopback port: its "127.0.0.1:port", "" when
// none could be opened (`fd` is then -1 or to be closed all the same).
inline std::string listenLoopback(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return "";
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

inline bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `until` returns true for what has arrived, the peer closes, or
// the timeout passes. Returns what arrived.
inline std::string readUntil(int fd, std::function<bool(const std::string&)> until,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10), bool* closed = nullptr) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (closed) *closed = false;
  while (!until(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline std::string readAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return readUntil(
      fd, [](const std::string&) { return false; }, timeout);
}

// Everything each of `fds` receives until it closes (or `timeout` passes),
// the connections read all at once, as clients that wake together would.
inline std::vector<std::string> readAllAtOnce(const std::vector<int>& fds,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::vector<std::string> out(fds.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < fds.size(); ++i) readers.emplace_back([&, i] { out[i] = readAll(fds[i], timeout); });
  for (auto& t : readers) t.join();
  return out;
}

// The body of the one HTTP answer in `answer` (head and body as sent), its
// chunked framing taken off when it has one.
inline std::string answerBody(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  std::string body = answer.substr(at + 4);
  std::string head = answer.substr(0, at);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") == std::string::npos) return body;
  std::string plain;
  for (size_t p = 0;;) {
    size_t eol = body.find("\r\n", p);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
    if (n == 0) break;
    plain += body.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
  return plain;
}

inline bool waitFor(std::function<bool()> cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A one-shot flag threads can wait on with a timeout.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void open() {
    std::lock_guard lk(mu);
    set = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return set; });
  }
};

}  // namespace nettest

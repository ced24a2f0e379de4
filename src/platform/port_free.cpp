/*
 * Tries a bind on the addresses that host and port resolve to, stopping at the first one in use.
 */
#include "platform/port_free.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool tcpAddressFree(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return true;
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  // "[::1]:80" was split at its last colon; getaddrinfo wants "::1" without the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host, as in ":80", becomes null, which with AI_PASSIVE means the wildcard addresses.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return true;
  bool free = true;
  for (addrinfo* ai = res; ai && free; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // Without this option, old connections in TIME_WAIT could make the address look taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno == EADDRINUSE) free = false;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return free;
}

}  // namespace platform

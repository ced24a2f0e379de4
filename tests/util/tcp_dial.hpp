#pragma once
// A plain TCP connection from a chosen local address, for tests that need
// clients seen as different peers (127.0.0.x, or a LAN address).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// Connects from `from` to `to`:port; -1 on failure. Reads time out after 5 s.
inline int dialFrom(const std::string& from, const std::string& to, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ::bind(fd, (sockaddr*)&src, sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons((uint16_t)port);
  ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  if (::connect(fd, (sockaddr*)&dst, sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The private LAN of the network tests: a server on every address sees a
// client of the LAN by its own address, and loopback is still loopback.
#include "util/lan_netns.hpp"

#include <gtest/gtest.h>

#include "util/tcp_dial.hpp"

namespace {

// The address the listener sees for a client that dials `to` from `from`.
std::string seenPeer(int listener, int port, const std::string& from, const std::string& to) {
  int c = dialFrom(from, to, port);
  if (c < 0) return "no connection";
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int a = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  ::close(c);
  if (a < 0) return "not accepted";
  ::close(a);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

TEST(PrivateLan, ServersSeeLanClientsByTheirOwnAddress) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  socklen_t len = sizeof any;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&any), &len);
  int port = ntohs(any.sin_port);
  EXPECT_EQ(seenPeer(l, port, lanClient(0), kLanServer), lanClient(0));
  EXPECT_EQ(seenPeer(l, port, lanClient(kLanClients - 1), kLanServer), lanClient(kLanClients - 1));
  EXPECT_EQ(seenPeer(l, port, "127.0.0.1", "127.0.0.1"), "127.0.0.1");
  ::close(l);
}

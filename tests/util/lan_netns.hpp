#pragma once
// Clients with a LAN address, with no network beyond the machine: the
// calling thread (and every thread and process it starts afterwards) moves
// into a network namespace of its own whose loopback interface is up and
// also holds kLanServer and the client addresses, all in 198.18.0.0/15 (the
// benchmarking range, routed nowhere). A server listening on every address
// ("0.0.0.0:port", ":port") is reached at kLanServer from a socket bound to
// lanClient(i) (tcp_dial.hpp's dialFrom) and sees that client as a LAN peer,
// not as loopback; 127.0.0.1 stays the loopback owner's way in. Needs root
// (CAP_NET_ADMIN):
//
//   if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
//
// Each test runs in a process of its own under ctest; threads started
// before the call (a shared loop pool, say) stay in the old namespace.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

inline constexpr const char* kLanServer = "198.18.0.1";
inline constexpr int kLanClients = 16;

// The i-th client address (0 <= i < kLanClients): "198.18.0.10" and on.
inline std::string lanClient(int i) { return "198.18.0." + std::to_string(10 + i); }

namespace lan_detail {

inline bool setAddr(int s, const std::string& ifname, const std::string& ip, std::string& why) {
  ifreq r{};
  std::strncpy(r.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  auto* a = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
  a->sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  if (::ioctl(s, SIOCSIFADDR, &r) != 0) {
    why = "cannot give " + ifname + " the address " + ip + ": " + std::strerror(errno);
    return false;
  }
  ::inet_pton(AF_INET, "255.255.255.255", &a->sin_addr);
  if (::ioctl(s, SIOCSIFNETMASK, &r) != 0) {
    why = "cannot set the netmask of " + ifname + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace lan_detail

// Enters the private namespace (once per thread; later calls do nothing).
// "" on success, else why it could not (the test then skips).
inline std::string enterPrivateLan() {
  thread_local bool entered = false;
  if (entered) return "";
  if (::geteuid() != 0) return "needs root for a private network namespace with LAN addresses";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  std::string why;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  if (!ok) why = std::string("cannot bring lo up: ") + std::strerror(errno);
  ok = ok && lan_detail::setAddr(s, "lo:1", kLanServer, why);
  for (int i = 0; ok && i < kLanClients; ++i)
    ok = lan_detail::setAddr(s, "lo:" + std::to_string(i + 2), lanClient(i), why);
  ::close(s);
  if (!ok) return why;
  entered = true;
  return "";
}

#pragma once
// Clients with a LAN address, with no network beyond the machine: the
// calling thread (and every thread and process it starts afterwards) moves
// into a network namespace of its own whose loopback interface is up and
// also holds kLanServer and the client addresses, all in 198.18.0.0/15 (the
// benchmarking range, routed nowhere). A server listening on every address
// ("0.0.0.0:port", ":port") is reached at kLanServer from a socket bound to
// lanClient(i) (tcp_dial.hpp's dialFrom) and sees that client as a LAN peer,
// not as loopback; 127.0.0.1 stays the loopback owner's way in. Root makes
// the namespace directly; any other user first enters a user namespace of
// its own, where the kernel allows one and the process has no other thread
// yet, in which the user is root (and may set up the network it owns):
//
//   if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
//
// Each test runs in a process of its own under ctest; threads started
// before the call (a shared loop pool, say) stay in the old namespace.
#include <arpa/inet.h>
#include <fcntl.h>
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

inline bool writeProcFile(const char* path, const std::string& text, std::string& why) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (!ok) why = std::string("cannot write ") + path + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

// A user namespace in which the caller's user and group are root, together
// with the network namespace it owns.
inline bool enterOwnUserAndNetwork(std::string& why) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    why = std::string("needs root, or a user namespace of its own (") + std::strerror(errno) + ")";
    return false;
  }
  return writeProcFile("/proc/self/setgroups", "deny", why) &&
         writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", why) &&
         writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", why);
}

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
  std::string why;
  if (::geteuid() != 0) {
    if (!lan_detail::enterOwnUserAndNetwork(why)) return why;
  } else if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace: ") + std::strerror(errno);
  }
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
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

#pragma once
// Non-loopback peer addresses for tests of LAN cases: the calling thread
// moves into a private network namespace of its own whose `lo` carries
// 198.18.0.1-4/32 (a benchmarking range no real network routes here), and
// goes back when the object goes. Sockets made on this thread meanwhile
// (a server's listener, clients dialled with dialFrom) live in that
// namespace; the other threads of the process stay where they were.
// Needs root (CI runs as root); `why` says what is missing otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class LanPeers {
 public:
  static constexpr const char* kServer = "198.18.0.1";
  // Client addresses: 198.18.0.2 - 198.18.0.4.
  static std::string client(int i) { return "198.18.0." + std::to_string(2 + i); }

  LanPeers() {
    if (::geteuid() != 0) {
      why = "needs root for a private network namespace with LAN addresses";
      return;
    }
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why = "cannot make a private network namespace";
      return;
    }
    moved_ = true;
    // system() forks from this thread: the commands act in the new namespace.
    if (std::system("ip link set lo up && ip addr add 198.18.0.1/32 dev lo && ip addr add 198.18.0.2/32 dev lo && "
                    "ip addr add 198.18.0.3/32 dev lo && ip addr add 198.18.0.4/32 dev lo") != 0) {
      why = "cannot set up addresses in the private namespace (ip from iproute2)";
      return;
    }
    ok = true;
  }
  ~LanPeers() {
    if (moved_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  LanPeers(const LanPeers&) = delete;
  LanPeers& operator=(const LanPeers&) = delete;

  bool ok = false;
  std::string why;

 private:
  int home_ = -1;
  bool moved_ = false;
};

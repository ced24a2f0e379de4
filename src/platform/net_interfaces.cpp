/*
 * Lists interface addresses from getifaddrs and keeps one process-wide pointer to the source in
 * use. netInterfaces() reads that pointer; ScopedNetInterfaces swaps it and puts the previous one
 * back, so nested scopes must end in reverse order and an installed source must outlive its scope.
 */
#include "platform/net_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>

namespace platform {
namespace {

class SystemNetInterfaces final : public NetInterfaces {
 public:
  std::vector<InterfaceAddress> addresses() const override {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs may list an interface without an address.
      if (!a->ifa_addr) continue;
      InterfaceAddress ia;
      ia.iface = a->ifa_name ? a->ifa_name : "";
      ia.up = (a->ifa_flags & IFF_UP) != 0;
      ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      char buf[INET6_ADDRSTRLEN] = {0};
      if (a->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        ia.ipv6 = true;
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
      } else {
        // Other families, such as link-layer entries, are dropped, so an interface with no IP
        // address does not appear at all.
        continue;
      }
      ia.address = buf;
      out.push_back(std::move(ia));
    }
    ::freeifaddrs(list);
    return out;
  }
};

const SystemNetInterfaces gSystem;
std::atomic<const NetInterfaces*> gCurrent{&gSystem};

}  // namespace

const NetInterfaces& netInterfaces() { return *gCurrent.load(); }

ScopedNetInterfaces::ScopedNetInterfaces(const NetInterfaces& n) : previous_(gCurrent.exchange(&n)) {}
ScopedNetInterfaces::~ScopedNetInterfaces() { gCurrent.store(previous_); }

}  // namespace platform

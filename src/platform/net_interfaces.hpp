#pragma once
// The machine's network interfaces and their addresses (getifaddrs), in
// system order. Tests install a fixed list instead of the real one.
#include <string>
#include <vector>

namespace platform {

struct InterfaceAddress {
  std::string iface;  // "eth0"
  bool up = false;
  bool loopback = false;
  bool ipv6 = false;
  std::string address;  // "192.168.1.20", "fe80::1", "::ffff:10.0.0.2"
};

class NetInterfaces {
 public:
  virtual ~NetInterfaces() = default;
  virtual std::vector<InterfaceAddress> addresses() const = 0;
};

// The process's interface source (the real one unless a test installed another).
const NetInterfaces& netInterfaces();

// A fixed list, for tests.
class FixedNetInterfaces final : public NetInterfaces {
 public:
  explicit FixedNetInterfaces(std::vector<InterfaceAddress> list) : list_(std::move(list)) {}
  std::vector<InterfaceAddress> addresses() const override { return list_; }

 private:
  std::vector<InterfaceAddress> list_;
};

// Installs `n` as the process's interface source while alive (tests only).
class ScopedNetInterfaces {
 public:
  explicit ScopedNetInterfaces(const NetInterfaces& n);
  ~ScopedNetInterfaces();
  ScopedNetInterfaces(const ScopedNetInterfaces&) = delete;
  ScopedNetInterfaces& operator=(const ScopedNetInterfaces&) = delete;

 private:
  const NetInterfaces* previous_;
};

}  // namespace platform

#pragma once
// The identity stores a serving process works with: the device registry and
// the audit log. The agent builds them once at start-up and hands them to
// the route table, the janitor and the wake push; the route table puts them
// on every request it takes, where the guards and handlers find them. Tests
// build their own over files in a temporary folder.
#include <functional>
#include <memory>
#include <string>

#include "net/http.hpp"

namespace identity {

class IdentityStore;
class AuditLog;
struct Device;
struct Stores;
using StoresPtr = std::shared_ptr<const Stores>;

// Told of each use of a device's token to attach ("connect") or to start
// work ("exec"), with the stores that took it: the serving process's access
// anomaly check, which sits above this layer. Returns without waiting.
using DeviceAccessWatch = std::function<void(const StoresPtr& stores, const std::string& clientAddr,
                                             const std::string& kind, const Device& device)>;

struct Stores {
  std::shared_ptr<IdentityStore> devices;
  std::shared_ptr<AuditLog> audit;
  // Empty: uses of device tokens go unwatched.
  DeviceAccessWatch accessWatch = nullptr;

  // Stops the registry's last-seen flush and the audit log's timer, and
  // writes what either still holds.
  void shutdown() const;
};

// Stores over the given files, nothing started: the audit log loads on its
// first use, the registry keeps last-seen data until flushed.
StoresPtr makeStores(const std::string& devicesPath, const std::string& auditPath);

// The process's stores over the files the environment names, made on the
// first call (the agent's start-up, which hands them on): the registry's
// last-seen flush runs, and both are written at normal exit. They live as
// long as the process.
const StoresPtr& processStores();

// The request's stores: those the route table put on it. A request
// without them is a wiring fault: std::logic_error.
void attachStores(net::Request& r, StoresPtr s);
const StoresPtr& storesOf(const net::Request& r);
IdentityStore& devicesOf(const net::Request& r);
AuditLog& auditOf(const net::Request& r);
// Tells the request's stores' watch of a use of `device`'s token.
void noteDeviceAccess(const net::Request& r, const std::string& clientAddr, const std::string& kind,
                      const Device& device);

// Puts `s` on every request before `next` sees it.
net::Handler withStores(StoresPtr s, net::Handler next);

}  // namespace identity

#include "identity/stores.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "identity/audit.hpp"
#include "identity/devices.hpp"

namespace identity {

void Stores::shutdown() const {
  if (audit) audit->shutdown();
  if (devices) {
    devices->stopFlushLoop();
    (void)devices->flushSeen();
  }
}

StoresPtr makeStores(const std::string& devicesPath, const std::string& auditPath) {
  return std::make_shared<const Stores>(
      Stores{std::make_shared<IdentityStore>(devicesPath), std::make_shared<AuditLog>(auditPath)});
}

const StoresPtr& processStores() {
  // Never destroyed: the exit handlers still write through them after
  // static destructors began.
  static StoresPtr* made = [] {
    auto* p = new StoresPtr(makeStores(identityStorePath(), auditPath()));
    (*p)->devices->startFlushLoop();
    (*p)->audit->shutdownAtExit();
    // Last-seen data still pending is written when the process ends normally.
    std::atexit([] {
      const auto& d = processStores()->devices;
      d->stopFlushLoop();
      (void)d->flushSeen();
    });
    return p;
  }();
  return *made;
}

void attachStores(net::Request& r, StoresPtr s) { r.services = std::move(s); }

const StoresPtr& storesOf(const net::Request& r) {
  if (const auto* s = std::any_cast<StoresPtr>(&r.services); s && *s) return *s;
  // A handler mounted without its table's stores: a wiring fault, answered
  // as a failed request rather than served from stores nobody chose.
  throw std::logic_error("request without identity stores: " + r.path);
}

IdentityStore& devicesOf(const net::Request& r) { return *storesOf(r)->devices; }

AuditLog& auditOf(const net::Request& r) { return *storesOf(r)->audit; }

void noteDeviceAccess(const net::Request& r, const std::string& clientAddr, const std::string& kind,
                      const Device& device) {
  const StoresPtr& s = storesOf(r);
  if (s->accessWatch) s->accessWatch(s, clientAddr, kind, device);
}

net::Handler withStores(StoresPtr s, net::Handler next) {
  return [s = std::move(s), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    attachStores(r, s);
    next(w, r);
  };
}

}  // namespace identity

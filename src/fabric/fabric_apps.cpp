// App registration: a verified manifest binds its app id to its key.
#include <mutex>

#include "fabric/fabric_events.hpp"
#include "fabric/fabric_store.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace fabric {

util::Result<fabricApp> fabricStoreT::registerApp(fabricManifest m) {
  if (auto v = verifyFabricManifest(m); !v) {
    events_.emit("contract.reject", m.AppID, "manifest", false, "invalid manifest: " + v.error());
    return util::fail(v.error());
  }
  std::unique_lock lk(mu_);
  std::optional<fabricApp> previous;
  if (auto it = apps_.find(m.AppID); it != apps_.end()) {
    // Compared as text: the first registration's spelling of the key binds.
    if (it->second.PublicKey != m.PublicKey) {
      events_.emit("contract.reject", m.AppID, "manifest", false, "app id already bound to another key");
      return util::fail("app id is already bound to another key");
    }
    previous = it->second;
  }
  fabricApp app{m.AppID, m.Name, m.Version, m.PublicKey, m.Capabilities, util::rfc3339(util::now())};
  apps_[m.AppID] = app;
  if (auto s = persistAppLocked(m.AppID); !s) {
    if (previous) apps_[m.AppID] = *previous;
    else apps_.erase(m.AppID);
    return util::fail(s.error());
  }
  events_.emit("app.register", app.AppID, app.Version, true);
  return app;
}

std::vector<fabricApp> fabricStoreT::apps() const {
  std::shared_lock lk(mu_);
  std::vector<fabricApp> out;
  out.reserve(apps_.size());
  for (const auto& [id, a] : apps_) out.push_back(a);
  return out;  // the map keeps them in app id order
}

}  // namespace fabric

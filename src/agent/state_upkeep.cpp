/*
 * Tightens access to the state folder, then removes leftover temporaries in two passes: the base
 * folder as a whole, then the stores that settings have placed elsewhere. Both passes add to one
 * count, which is logged when anything was removed.
 */
#include "agent/state_upkeep.hpp"

#include <set>
#include <string>
#include <utility>

#include "fabric/fabric_store.hpp"
#include "harness/custom_harnesses.hpp"
#include "identity/audit.hpp"
#include "identity/devices.hpp"
#include "identity/main_device.hpp"
#include "mesh/discovery.hpp"
#include "mesh/mesh.hpp"
#include "mesh/pair_window.hpp"
#include "mesh/phone_leases.hpp"
#include "session/prefs.hpp"
#include "usage/pricing.hpp"
#include "usage/usage_cache.hpp"
#include "usage/watermark.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/temp_names.hpp"

namespace agent {

// runServe and runSessiond call this before they bind their listener, so no request is being
// served during the sweep.
void prepareStateFolder() {
  const std::string base = util::baseStateDir();
  // A failure here is only logged; the remaining steps and the role's start go on.
  if (auto s = util::ensurePrivateDir(base); !s) util::logf("state: %s", s.error().c_str());
  util::tightenFileModes(base);

  // In the state folder itself every temporary of the atomic writer is ours;
  // elsewhere (a store moved by a setting) only those of that store's file.
  int removed = util::sweepStaleTemps(base);
  std::set<std::pair<std::string, std::string>> stores;
  for (const std::string& path :
       {identity::identityStorePath(), identity::auditPath(), identity::mainDevicePath(), harness::harnessStatePath(),
        session::prefsPath(), mesh::pairWindowPath(), mesh::pairingFile(), mesh::deviceLeasePath(), mesh::adbPortPath(),
        mesh::meshIPPath(), util::joinPath(mesh::stateDir(mesh::nodeHostname()), mesh::kMeshStateFile),
        fabric::fabricStatePath(), usage::usageCachePath(), usage::usageWatermarksPath(), usage::usagePricingPath()}) {
    std::string dir = util::dirName(path);
    // The sweep of the base folder already covered these.
    if (dir == base) continue;
    // For "/data/x/usage.json" the pair is "/data/x" and "usage.json"; the set drops repeated
    // pairs, while two stores sharing a folder keep one entry each.
    stores.emplace(std::move(dir), util::baseName(path));
  }
  for (const auto& [dir, name] : stores) removed += util::sweepStaleTemps(dir, name);
  if (removed > 0) util::logf("state: removed %d temporary file(s) left by interrupted writes", removed);
}

}  // namespace agent

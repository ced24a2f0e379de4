/*
 * Connects the janitor's hook slots to the notifier, the mesh device leases and the usage caches,
 * then starts the janitor. The lambdas are stored once per process and do their work only when a
 * hook is called. Those that touch the lease store or the usage maps directly take the matching
 * mutex themselves. The slots are filled before the start call, so they are in place whatever the
 * janitor runs first.
 */
#include "agent/janitor_wiring.hpp"

#include <mutex>
#include <set>

#include "mesh/mesh.hpp"
#include "mesh/phone_leases.hpp"
#include "notify/notifier.hpp"
#include "ops/janitor.hpp"
#include "ops/janitor_hooks.hpp"
#include "usage/quota.hpp"
#include "usage/usage_cache.hpp"
#include "usage/watermark.hpp"
#include "util/log.hpp"

namespace agent {

void installJanitorHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& h = ops::janitorHooks();
    h.resolveDevice = [](const std::string& id, const std::string& decision) {
      notify::processNotifier().resolveDevice(id, decision);
    };
    h.quotaHistoryPath = usage::quotaHistoryPath;
    h.disableDeviceLease = [](const std::string& id) {
      auto [changed, err] = mesh::updateDeviceLease(id, "", "", 0, 0, false);
      if (!err.empty()) util::logf("janitor: lease of %s: %s", id.c_str(), err.c_str());
    };
    h.sweepDeviceLeases = [](const std::function<bool(int64_t)>& expired) {
      // Held from the read to the write, so that no other holder of this mutex changes the store
      // in between and loses its change.
      std::lock_guard lk(mesh::deviceLeaseMutex());
      mesh::deviceLeaseStore store = mesh::readDeviceLeaseStoreLocked();
      int removed = 0;
      for (auto it = store.devices.begin(); it != store.devices.end();) {
        if (expired(it->second.ts)) {
          // The selection must not name an erased device. This comes before the erase, which
          // invalidates `it`.
          if (store.selected_id == it->first) store.selected_id.clear();
          it = store.devices.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      if (removed > 0) {
        if (auto st = mesh::writeDeviceLeaseStoreLocked(store); !st)
          util::logf("janitor: lease store write: %s", st.error().c_str());
      }
      return removed;
    };
    h.usageTranscriptPaths = [] {
      auto& u = usage::usageState();
      std::lock_guard lk(u.mu);
      std::set<std::string> paths;
      if (u.cache)
        for (const auto& [path, agg] : *u.cache) paths.insert(path);
      if (u.watermarks)
        for (const auto& [path, wm] : *u.watermarks) paths.insert(path);
      return std::vector<std::string>(paths.begin(), paths.end());
    };
    h.usageDropVanished = [](const std::vector<std::string>& vanished) {
      auto& u = usage::usageState();
      std::shared_ptr<const usage::AggMap> cache;
      std::shared_ptr<const usage::WatermarkMap> marks;
      int dropped = 0;
      {
        std::lock_guard lk(u.mu);
        if (u.cache) {
          // The change is made on a copy that then replaces the shared pointer, so whoever still
          // holds the old map sees it unchanged.
          auto copy = std::make_shared<usage::AggMap>(*u.cache);
          int n = 0;
          for (const auto& p : vanished) n += int(copy->erase(p));
          if (n > 0) {
            u.cache = copy;
            u.cacheOnDisk = false;
            cache = copy;
            dropped += n;
          }
        }
        if (u.watermarks) {
          auto copy = std::make_shared<usage::WatermarkMap>(*u.watermarks);
          int n = 0;
          for (const auto& p : vanished) n += int(copy->erase(p));
          if (n > 0) {
            u.watermarks = copy;
            u.watermarksOnDisk = false;
            marks = copy;
            dropped += n;
          }
        }
      }
      // Saved outside the lock, from the snapshots just installed.
      if (cache && usage::persistUsageCache(*cache)) {
        std::lock_guard lk(u.mu);
        // Another thread may have installed a newer map during the save; the pointers then differ,
        // and the newer map is not marked as saved.
        if (u.cache == cache) u.cacheOnDisk = true;
      }
      if (marks && usage::persistUsageWatermarks(*marks)) {
        std::lock_guard lk(u.mu);
        if (u.watermarks == marks) u.watermarksOnDisk = true;
      }
      // Counts entries, not paths: three vanished paths, all in the cache and two also in the
      // watermarks, give 5.
      return dropped;
    };
  });
}

void startWiredJanitor(identity::StoresPtr stores) {
  installJanitorHooks();
  ops::startJanitor(std::move(stores));
}

}  // namespace agent

#pragma once
// What the janitor sweeps in other subsystems, reached through slots that
// src/agent fills at start-up: the notifier's approvals, the lease store, the
// quota history and the usage cache. Every slot is empty by default, and an
// empty slot skips its step, so the janitor runs (and is tested) on its own.
// The device registry and the audit log (identity) it calls directly.
//
// Each slot takes its subsystem's own lock inside and releases it before it
// returns: the janitor never holds two locks at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace ops {

struct JanitorHooks {
  // Resolves a device's open approval events with a decision.
  std::function<void(const std::string& deviceId, const std::string& decision)> resolveDevice;
  // Removes the device's SSH lease (the lease update with enable off).
  std::function<void(const std::string& deviceId)> disableDeviceLease;
  // Under the lease lock: removes every lease whose "ts" (Unix seconds)
  // `expired` accepts, clears the selection when the selected device's
  // lease went, writes the store back only when something was removed, and
  // returns how many were removed.
  std::function<int(const std::function<bool(int64_t ts)>& expired)> sweepDeviceLeases;
  // The ledgers of other subsystems ("" when there is none).
  std::function<std::string()> quotaHistoryPath;
  // Under the usage lock: the transcript paths that key the usage cache
  // and the watermark map.
  std::function<std::vector<std::string>()> usageTranscriptPaths;
  // Under the usage lock: installs copies of the cache and the watermark
  // map without these paths (a published map is never changed in place);
  // after releasing it, saves each map that changed. Returns how many
  // entries went.
  std::function<int(const std::vector<std::string>& vanished)> usageDropVanished;
};

// The process-wide slots. Set during start-up, before the janitor starts.
JanitorHooks& janitorHooks();

}  // namespace ops

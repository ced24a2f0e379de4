// The janitor's slots as this build fills them: device leases swept under
// the lease lock, and vanished transcripts dropped from both usage maps
// through new snapshots.
#include <gtest/gtest.h>

#include "agent/janitor_wiring.hpp"
#include "mesh/phone_leases.hpp"
#include "ops/janitor_hooks.hpp"
#include "usage/usage_cache.hpp"
#include "util/env.hpp"
#include "util/temp_dir.hpp"

namespace {

// The sweep is called through the hook table, so a slot left unfilled by installJanitorHooks fails
// here.
TEST(JanitorWiring, SweepsExpiredLeasesAndClearsTheirSelection) {
  TempDir dir;
  env::ScopedOverride state("XDG_STATE_HOME", dir.path);
  agent::installJanitorHooks();
  {
    // This scope releases the lock before the sweep, which takes the same lock itself and would
    // otherwise block.
    std::lock_guard lk(mesh::deviceLeaseMutex());
    mesh::deviceLeaseStore s;
    s.selected_id = "old";
    s.devices["old"] = mesh::deviceLease{"old", "Old phone", "100.64.0.9", 8022, 100};
    s.devices["new"] = mesh::deviceLease{"new", "New phone", "100.64.0.8", 8022, 5000};
    ASSERT_TRUE(mesh::writeDeviceLeaseStoreLocked(s));
  }
  auto& h = ops::janitorHooks();
  ASSERT_TRUE(h.sweepDeviceLeases);
  // The test's own rule decides expiry: 100 is below 1000, so "old" goes, while 5000 stays, giving
  // a count of 1.
  EXPECT_EQ(h.sweepDeviceLeases([](int64_t ts) { return ts < 1000; }), 1);
  {
    std::lock_guard lk(mesh::deviceLeaseMutex());
    auto s = mesh::readDeviceLeaseStoreLocked();
    EXPECT_EQ(s.devices.size(), 1u);
    EXPECT_TRUE(s.devices.count("new"));
    // The selection named the removed lease, so it has to be emptied with it.
    EXPECT_EQ(s.selected_id, "");
  }
  EXPECT_EQ(h.sweepDeviceLeases([](int64_t) { return false; }), 0);
}

TEST(JanitorWiring, VanishedTranscriptsLeaveBothUsageMapsThroughNewSnapshots) {
  TempDir dir;
  env::ScopedOverride state("XDG_STATE_HOME", dir.path);
  agent::installJanitorHooks();
  auto& u = usage::usageState();
  auto cache = std::make_shared<usage::AggMap>();
  (*cache)["/t/a.jsonl"] = std::make_shared<usage::fileAgg>();
  (*cache)["/t/b.jsonl"] = std::make_shared<usage::fileAgg>();
  auto marks = std::make_shared<usage::WatermarkMap>();
  (*marks)["/t/a.jsonl"] = std::make_shared<usage::usageWatermark>();
  std::shared_ptr<const usage::AggMap> before;
  {
    std::lock_guard lk(u.mu);
    u.cache = cache;
    u.watermarks = marks;
    // A second reference to the same map, kept to show later that the drop swapped in a copy.
    before = u.cache;
  }
  auto& h = ops::janitorHooks();
  auto paths = h.usageTranscriptPaths();
  EXPECT_EQ(paths, (std::vector<std::string>{"/t/a.jsonl", "/t/b.jsonl"}));
  // The count covers both maps: one cache entry plus one watermark for the same path makes 2.
  EXPECT_EQ(h.usageDropVanished({"/t/a.jsonl"}), 2);
  std::lock_guard lk(u.mu);
  EXPECT_EQ(u.cache->size(), 1u);
  EXPECT_TRUE(u.watermarks->empty());
  EXPECT_EQ(before->size(), 2u);  // the published map itself was never changed
  // The usage state outlives this test, so the maps are cleared for whatever test runs next.
  u.cache.reset();
  u.watermarks.reset();
}

}  // namespace

// Every store the agent rewrites, damaged three ways (cut short, a record of
// the wrong type, garbage): the damaged file is moved aside with its bytes
// and logged, and what is written afterwards is kept, together with the
// readable records of the damaged file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "../util/temp_dir.hpp"
#include "harness/custom_harnesses.hpp"
#include "identity/audit.hpp"
#include "identity/devices.hpp"
#include "identity/main_device.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_state.hpp"
#include "mesh/phone_leases.hpp"
#include "session/persist.hpp"
#include "session/prefs.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace {

// One store: where it lives, how a record named `name` is written through
// its own code (a fresh load each time, as a new process would), and which
// names a fresh load reads back.
struct Store {
  const char* name;
  std::function<std::string()> path;
  std::function<void(const std::string& name)> write;
  std::function<std::set<std::string>()> names;
  // Adds a record of the wrong type to the stored document.
  std::function<void(json& doc)> addWrongRecord;
  bool manyRecords = true;  // false: one value, replaced by each write
};

const std::string kAgentPubA = util::base64Encode(std::string(32, 'a'));
const std::string kAgentPubB = util::base64Encode(std::string(32, 'b'));

std::vector<Store> stores() {
  return {
      {"devices", [] { return identity::identityStorePath(); },
       [](const std::string& n) {
         identity::IdentityStore s(identity::identityStorePath());
         ASSERT_TRUE(s.Register("", n, "").err);
       },
       [] {
         identity::IdentityStore s(identity::identityStorePath());
         std::set<std::string> out;
         for (const auto& d : s.List()) out.insert(d.Label);
         return out;
       },
       [](json& doc) {
         doc.push_back({{"id", "d-bad"}, {"label", 7}});
       }},
      {"harnesses", harness::harnessStatePath,
       [](const std::string& n) {
         harness::HarnessAdapterManifest m;
         m.ID = n;
         m.Name = n;
         m.EntryPoint = n + "-cli";
         ASSERT_TRUE(harness::installCustomHarness(m));
       },
       [] {
         std::set<std::string> out;
         for (const auto& m : harness::loadCustomHarnesses()) out.insert(m.ID);
         return out;
       },
       [](json& doc) {
         doc.push_back({{"id", "bad"}, {"name", {1, 2}}});
       }},
      {"audit", identity::auditPath,
       [](const std::string& n) {
         identity::AuditLog log(identity::auditPath());
         log.record("store.test", n, "");
         log.flushNow();
       },
       [] {
         std::set<std::string> out;
         identity::AuditLog log(identity::auditPath());
         log.record("store.probe", "", "");  // loads the file
         for (const auto& e : log.entries())
           if (e.Action == "store.test") out.insert(e.Detail);
         return out;
       },
       [](json& doc) {
         doc.push_back({{"action", "store.test"}, {"detail", false}});
       }},
      {"device leases", mesh::deviceLeasePath,
       [](const std::string& n) {
         std::lock_guard lk(mesh::deviceLeaseMutex());
         auto s = mesh::readDeviceLeaseStoreLocked();
         s.devices[n] = mesh::deviceLease{n, n, "100.64.0.9", 22, 1700000000};
         ASSERT_TRUE(mesh::writeDeviceLeaseStoreLocked(s));
       },
       [] {
         std::lock_guard lk(mesh::deviceLeaseMutex());
         std::set<std::string> out;
         for (const auto& [id, l] : mesh::readDeviceLeaseStoreLocked().devices) out.insert(id);
         return out;
       },
       [](json& doc) {
         doc["devices"]["bad"] = {{"device_id", "bad"}, {"ip", 5}};
       }},
      {"prefs", session::prefsPath,
       [](const std::string& n) {
         session::resetPrefsCacheForTest();
         ASSERT_TRUE(session::savePrefs(n == "kept" ? "ayri" : "ortak"));
         session::resetPrefsCacheForTest();
       },
       [] {
         session::resetPrefsCacheForTest();
         std::string p = session::loadPrefs();
         session::resetPrefsCacheForTest();
         return std::set<std::string>{p == "ayri" ? "kept" : p == "ortak" ? "fresh" : p};
       },
       [](json& doc) { doc["session_home_policy"] = 3; }, false},
      {"pairing", mesh::pairingFile,
       [](const std::string& n) { mesh::savePairing("https://" + n + ".example", "tenant"); },
       [] {
         std::set<std::string> out;
         if (auto m = mesh::loadPairingMetadata()) out.insert(util::split((*m)["control_url"], ".")[0].substr(8));
         return out;
       },
       [](json& doc) { doc["tenant"] = json::array(); }, false},
      {"fleet main device", identity::mainDevicePath,
       [](const std::string& n) {
         auto s = identity::loadMainDeviceStore(identity::mainDevicePath());
         ASSERT_TRUE(s->set(n == "kept" ? kAgentPubA : kAgentPubB));
       },
       [] {
         std::string pub = identity::loadMainDeviceStore(identity::mainDevicePath())->get().AgentPub;
         return std::set<std::string>{pub == kAgentPubA ? "kept" : pub == kAgentPubB ? "fresh" : pub};
       },
       [](json& doc) { doc["agent_pub"] = "not a key"; }, false},
  };
}

std::vector<std::string> asideCopies(const std::string& path) {
  std::vector<std::string> out;
  std::string prefix = util::baseName(path) + ".corrupt-";
  for (const auto& e : std::filesystem::directory_iterator(util::dirName(path)))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

TEST(StoresDamage, EveryStoreSetsADamagedFileAsideAndKeepsWhatIsWrittenAfter) {
  enum class Damage { Truncated, WrongTypeRecord, Garbage };
  for (const auto& store : stores()) {
    for (Damage damage : {Damage::Truncated, Damage::WrongTypeRecord, Damage::Garbage}) {
      SCOPED_TRACE(std::string(store.name) + " / " +
                   (damage == Damage::Truncated         ? "truncated"
                    : damage == Damage::WrongTypeRecord ? "wrong type"
                                                        : "garbage"));
      TempDir t;
      env::ScopedOverride state("XDG_STATE_HOME", t.path);
      env::ScopedOverride devices("QUORVEL_BETA_DEVICES", std::nullopt);
      env::ScopedOverride audit("QUORVEL_BETA_AUDIT", std::nullopt);
      env::ScopedOverride pairing("QUORVEL_BETA_PAIRING_DIR", std::nullopt);
      const std::string path = store.path();
      ASSERT_TRUE(path.starts_with(t.path)) << path;

      store.write("kept");
      ASSERT_EQ(store.names(), std::set<std::string>{"kept"});
      std::string good = util::readFile(path).value_or("");
      ASSERT_FALSE(good.empty());
      std::string bad;
      switch (damage) {
        case Damage::Truncated: bad = good.substr(0, good.size() / 2); break;
        case Damage::WrongTypeRecord: {
          json doc = json::parse(good);
          store.addWrongRecord(doc);
          bad = doc.dump();
          break;
        }
        case Damage::Garbage: bad = std::string("\0\x7f garbage {", 12); break;
      }
      ASSERT_TRUE(util::writeFileAtomic(path, bad));

      testing::internal::CaptureStderr();
      store.write("fresh");
      std::string log = testing::internal::GetCapturedStderr();

      auto aside = asideCopies(path);
      ASSERT_EQ(aside.size(), 1u) << log;
      EXPECT_EQ(util::readFile(aside[0]).value_or(""), bad);
      EXPECT_NE(log.find(path + " is damaged"), std::string::npos) << log;
      EXPECT_NE(log.find("moved aside to " + aside[0]), std::string::npos) << log;

      // The record written after the damage is there; so are the readable
      // records of the damaged file.
      std::set<std::string> want{"fresh"};
      if (damage == Damage::WrongTypeRecord && store.manyRecords) want.insert("kept");
      EXPECT_EQ(store.names(), want);
      EXPECT_EQ(asideCopies(path).size(), 1u);  // the good file written since is not set aside
    }
  }
}

TEST(StoresDamage, ASnapshotThatCannotBeRestoredIsSetAsideNotOverwritten) {
  TempDir t;
  ASSERT_TRUE(util::writeFileAtomic(t / "s7.json", "{\"id\":\"s7\",\"shell\":"));
  ASSERT_TRUE(util::writeFileAtomic(t / "s8.json", R"({"id":"s9","shell":"bash"})"));
  testing::internal::CaptureStderr();
  auto plan = session::planRestore(t.path, 1'800'000'000);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(plan.keep.empty());
  EXPECT_EQ(asideCopies(t / "s7.json").size(), 1u) << log;
  EXPECT_EQ(asideCopies(t / "s8.json").size(), 1u) << log;
  EXPECT_FALSE(util::fileExists(t / "s7.json"));
  EXPECT_NE(log.find("session snapshot: " + (t / "s8.json") + " is damaged (names another session)"), std::string::npos)
      << log;
}

}  // namespace

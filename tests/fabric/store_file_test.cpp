// The store's file: first write, what is and is not written, loading,
// damaged files moved aside, failed writes rolled back, concurrent changes.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fabric_fixture.hpp"
#include "util/env.hpp"
#include "fabric/fabric_grants.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"

using namespace fabric;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

nlohmann::json readJSON(const std::string& p) { return nlohmann::json::parse(*util::readFile(p)); }

void writeText(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << s;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

class FabricStoreFile : public fabric_test::StoreFixture {};

TEST_F(FabricStoreFile, FirstChangeCreatesFolderAndFile) {
  EXPECT_FALSE(util::fileExists(path));
  registerApp("com.example.app");
  EXPECT_EQ(modeOf(dir / "state"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  auto j = readJSON(path);
  EXPECT_TRUE(j["apps"].contains("com.example.app"));
  EXPECT_TRUE(j["grants"].is_object() && j["grants"].empty());
  EXPECT_FALSE(j.contains("tasks"));
  EXPECT_FALSE(j.contains("evidence"));
  // Indented, two spaces per level.
  EXPECT_NE(util::readFile(path)->find("\n  \"apps\": {\n    \"com.example.app\": {\n      \"app_id\""),
            std::string::npos);
}

TEST_F(FabricStoreFile, RecordsSurviveAReload) {
  registerApp("com.example.app");
  auto g = store->issue("com.example.app", {"harness.run"}, 0);
  ASSERT_TRUE(g);
  std::string payload = R"({"harness_id": "h", "task": "say \"<hi>\"\u2028", "n": [1, 2.5e3]})";
  auto t = store->createTask("com.example.app", "key-00001", "harness.run", " target ", payload);
  ASSERT_TRUE(t) << t.error();
  auto e = store->addEvidence("com.example.app", "key-00002", t->task.ID, "Log", R"({"lines": 3})");
  ASSERT_TRUE(e) << e.error();
  ASSERT_TRUE(store->revoke(g->grant.ID));

  auto again = loadFabricStore(path);
  auto s = again->snapshotForTest();
  EXPECT_EQ(s.Apps.size(), 1u);
  ASSERT_EQ(s.Grants.size(), 1u);
  EXPECT_TRUE(s.Grants.begin()->second.Revoked);
  EXPECT_EQ(s.Grants.begin()->second.TokenHash, hashFabricToken(g->token));
  const auto& task = s.Tasks.at(t->task.ID);
  EXPECT_EQ(nlohmann::json::parse(task.Payload), nlohmann::json::parse(payload));
  EXPECT_EQ(task.Target, "target");
  EXPECT_EQ(task.IdempotencyKey, "key-00001");
  EXPECT_EQ(task.RequestSHA256, t->task.RequestSHA256);
  EXPECT_EQ(s.Evidence.at(e->evidence.ID).Kind, "log");
  // The same request still replays after the restart (the hash was stored).
  auto replay = again->createTask("com.example.app", "key-00001", "harness.run", "target", payload);
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(filesIn(dir / "state"), std::vector<std::string>{"fabric_v1.json"});
}

TEST_F(FabricStoreFile, DamagedFileIsMovedAsideNotOverwritten) {
  const std::string cases[] = {
      "{\"apps\": {\"a\": {\"app_id\": \"a\"",           // truncated
      "not json at all",                                 // garbage
      "{\"apps\": [], \"grants\": {}}",                  // a map of the wrong type
      "[1, 2]",                                          // not an object
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    TempDir d;
    std::string p = d / "fabric_v1.json";
    writeText(p, text);
    auto s = loadFabricStore(p);
    EXPECT_TRUE(s->snapshotForTest().Apps.empty());
    auto names = filesIn(d.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("fabric_v1.json.corrupt-2027", 0), 0u) << names[0];  // the fake clock's year
    EXPECT_EQ(*util::readFile(d / names[0]), text);
    // The next change writes a fresh file and leaves the old one alone.
    auto r = s->registerApp(fabric_test::signedManifest(key, "com.example.app", {"harness.run"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(filesIn(d.path).size(), 2u);
  }
}

TEST_F(FabricStoreFile, NullMapsLoadAsEmpty) {
  writeText(path, R"({"apps": {"com.example.app": {"app_id": "com.example.app", "name": "n", "version": "1",
    "public_key": "k", "capabilities": ["harness.run"], "registered_at": "2027-01-15T08:00:00Z"}},
    "grants": null, "tasks": null})");
  auto s = loadFabricStore(path);
  auto st = s->snapshotForTest();
  ASSERT_EQ(st.Apps.size(), 1u);
  EXPECT_EQ(st.Apps.begin()->second.Capabilities, std::vector<std::string>{"harness.run"});
  EXPECT_TRUE(st.Tasks.empty());
  EXPECT_EQ(filesIn(dir / "state"), std::vector<std::string>{"fabric_v1.json"});
}

TEST_F(FabricStoreFile, FailedWriteLeavesMemoryAndFileAsTheyWere) {
  registerApp("com.example.app");
  auto t = store->createTask("com.example.app", "key-00001", "harness.run", "",
                             R"({"harness_id":"h","task":"t"})");
  ASSERT_TRUE(t);
  std::string before = *util::readFile(path);
  auto stateBefore = store->snapshotForTest();

  // A store whose target is a non-empty folder: the rename fails.
  std::string blocked = dir / "blocked";
  fs::create_directories(blocked + "/fabric_v1.json/x");
  auto s = loadFabricStore(blocked + "/fabric_v1.json");
  auto reg = s->registerApp(fabric_test::signedManifest(key, "com.example.app", {"harness.run"}));
  ASSERT_FALSE(reg);
  EXPECT_TRUE(s->snapshotForTest().Apps.empty());
  EXPECT_EQ(filesIn(blocked), std::vector<std::string>{"fabric_v1.json"});  // no temporary file left

  // The same on the working store: make its file's place a folder.
  fs::rename(path, dir / "saved.json");
  fs::create_directories(path + "/x");
  auto fail = store->createTask("com.example.app", "key-00002", "harness.run", "", R"({"harness_id":"h","task":"u"})");
  ASSERT_FALSE(fail);
  auto claim = store->claimTask();
  ASSERT_FALSE(claim);
  auto done = store->completeTask(t->task.ID, "done", "", {});
  ASSERT_FALSE(done);
  EXPECT_FALSE(store->revoke("grant_none"));
  auto after = store->snapshotForTest();
  EXPECT_EQ(after.Tasks.size(), stateBefore.Tasks.size());
  EXPECT_EQ(after.Tasks.at(t->task.ID).Status, "queued");
  EXPECT_EQ(fabricMetricsSnapshot()["tasks_submitted_total"], 1u);
  EXPECT_EQ(fabricMetricsSnapshot()["tasks_completed_total"], 0u);
  // Restored: the rolled-back records are written as they were.
  fs::remove_all(path);
  fs::rename(dir / "saved.json", path);
  ASSERT_TRUE(store->claimTask());
  auto j = readJSON(path);
  EXPECT_EQ(j["tasks"].size(), 1u);
  EXPECT_EQ(j["tasks"][t->task.ID]["status"], "running");
  EXPECT_FALSE(before.empty());
}

TEST_F(FabricStoreFile, ConcurrentChangesAllLand) {
  registerApp("com.example.app");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto r = store->createTask("com.example.app", "key-" + std::to_string(i) + "-" + std::to_string(j) + "-xxxx",
                                   "harness.run", "", R"({"harness_id":"h","task":"t"})");
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(readJSON(path)["tasks"].size(), 40u);
  EXPECT_EQ(loadFabricStore(path)->snapshotForTest().Tasks.size(), 40u);
}

TEST(FabricStatePath, TrimmedSettingOrDefault) {
  {
    env::ScopedOverride o("TARVIK_FABRIC_STATE", "  /tmp/x/fabric.json \t");
    EXPECT_EQ(fabricStatePath(), "/tmp/x/fabric.json");
  }
  env::ScopedOverride o("TARVIK_FABRIC_STATE", "   ");
  EXPECT_EQ(fabricStatePath(), util::joinPath(util::baseStateDir(), "fabric_v1.json"));
}

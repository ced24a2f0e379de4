// The store's file: first write, what is and is not written, loading,
// damaged files moved aside, failed writes rolled back, concurrent changes.
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fabric/fabric_grants.hpp"
#include "fabric/fabric_records_json.hpp"
#include "fabric_fixture.hpp"
#include "util/env.hpp"
#include "util/file_probe.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"

using namespace fabric;
namespace fs = std::filesystem;

namespace {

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
  // The change is in the journal at once, in the store file once compacted.
  EXPECT_EQ(modeOf(path + ".journal"), 0600u);
  ASSERT_TRUE(store->compactNow());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(filesIn(dir / "state"), std::vector<std::string>{"fabric_v1.json"});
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

  // Read back from the journal alone, then from the compacted file.
  EXPECT_FALSE(util::fileExists(path));
  auto again = loadFabricStore(path);
  auto s = again->snapshotForTest();
  ASSERT_TRUE(again->compactNow());
  EXPECT_EQ(loadFabricStore(path)->snapshotForTest().Tasks.at(t->task.ID).Payload, payload);
  EXPECT_EQ(s.Apps.size(), 1u);
  ASSERT_EQ(s.Grants.size(), 1u);
  EXPECT_TRUE(s.Grants.begin()->second.Revoked);
  EXPECT_EQ(s.Grants.begin()->second.TokenHash, hashFabricToken(g->token));
  const auto& task = s.Tasks.at(t->task.ID);
  EXPECT_EQ(task.Payload, payload);  // byte for byte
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
      "{\"apps\": {\"a\": {\"app_id\": \"a\"",  // truncated
      "not json at all",                        // garbage
      "{\"apps\": [], \"grants\": {}}",         // a map of the wrong type
      "[1, 2]",                                 // not an object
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
  auto g = store->issue("com.example.app", {"harness.run"}, 0);
  ASSERT_TRUE(g);
  auto t = store->createTask("com.example.app", "key-00001", "harness.run", "", R"({"harness_id":"h","task":"t"})");
  ASSERT_TRUE(t);
  ASSERT_TRUE(store->compactNow());
  std::string before = *util::readFile(path);
  auto stateBefore = store->snapshotForTest();

  // A journal on a full disk: every append fails.
  fs::create_symlink("/dev/full", path + ".journal");
  auto fail = store->createTask("com.example.app", "key-00002", "harness.run", "", R"({"harness_id":"h","task":"u"})");
  ASSERT_FALSE(fail);
  EXPECT_NE(fail.error().find("No space left"), std::string::npos) << fail.error();
  EXPECT_FALSE(store->claimTask());
  EXPECT_FALSE(store->completeTask(t->task.ID, "done", "", {}));
  EXPECT_FALSE(store->revoke(g->grant.ID));
  EXPECT_FALSE(store->registerApp(fabric_test::signedManifest(key, "com.example.other", {"harness.run"})));
  auto after = store->snapshotForTest();
  EXPECT_EQ(after.Tasks.size(), stateBefore.Tasks.size());
  EXPECT_EQ(after.Tasks.at(t->task.ID).Status, "queued");
  EXPECT_FALSE(after.Grants.at(g->grant.ID).Revoked);
  EXPECT_EQ(after.Apps.size(), 1u);
  EXPECT_EQ(store->metrics().snapshot()["tasks_submitted_total"], 1u);
  EXPECT_EQ(store->metrics().snapshot()["tasks_completed_total"], 0u);
  EXPECT_EQ(*util::readFile(path), before);

  // Restored: the rolled-back records are written as they were.
  fs::remove(path + ".journal");
  ASSERT_TRUE(store->claimTask());
  auto reloaded = loadFabricStore(path)->snapshotForTest();
  EXPECT_EQ(reloaded.Tasks.size(), 1u);
  EXPECT_EQ(reloaded.Tasks.at(t->task.ID).Status, "running");
  ASSERT_TRUE(store->compactNow());
  EXPECT_EQ(readJSON(path)["tasks"][t->task.ID]["status"], "running");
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
  // Compactions run meanwhile; none loses a change that came during it.
  std::atomic<bool> done{false};
  std::thread compactor([&] {
    while (!done.load()) EXPECT_TRUE(store->compactNow());
  });
  for (auto& t : threads) t.join();
  done = true;
  compactor.join();
  EXPECT_EQ(loadFabricStore(path)->snapshotForTest().Tasks.size(), 40u);
  ASSERT_TRUE(store->compactNow());
  EXPECT_EQ(readJSON(path)["tasks"].size(), 40u);
}

// A flush the test holds: the first one waits until the test lets it go,
// and each one after it answers as told.
struct HeldFlush {
  std::mutex mu;
  std::condition_variable cv;
  size_t flushes = 0, waiting = 0;
  bool release = false;
  std::vector<bool> answers;  // of the flushes after the first; true when none is left

  fabricStoreOptions options() {
    fabricStoreOptions o;
    o.flush = [this](int fd) {
      std::unique_lock lk(mu);
      size_t n = ++flushes;
      cv.notify_all();
      if (n == 1) cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
      if (n >= 2 && n - 2 < answers.size() && !answers[n - 2]) {
        errno = EIO;
        return false;
      }
      return ::fdatasync(fd) == 0;
    };
    o.queued = [this](size_t n) {
      std::lock_guard lk(mu);
      waiting = n;
      cv.notify_all();
    };
    return o;
  }
  // Waits until the first flush is held, and `n` submissions wait behind
  // it.
  bool awaitWaiting(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return flushes >= 1 && (n == 0 || waiting == n); });
  }
  void letGo() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
};

// Submissions that arrive while a flush runs wait for one flush together,
// and each is on disk when it is answered.
TEST_F(FabricStoreFile, SubmissionsThatArriveDuringAFlushShareTheNext) {
  const std::string run = R"({"harness_id":"h","task":"t"})";
  HeldFlush held;
  auto s = loadFabricStore(path, held.options());
  std::thread first([&] { EXPECT_TRUE(s->createTask("com.example.app", "key-first-000", "harness.run", "", run)); });
  bool held1 = held.awaitWaiting(0);
  std::vector<std::thread> others;
  for (int i = 0; i < 7; ++i)
    others.emplace_back([&, i] {
      EXPECT_TRUE(s->createTask("com.example.app", "key-other-00" + std::to_string(i), "harness.run", "", run));
    });
  bool allWaiting = held.awaitWaiting(7);
  held.letGo();
  first.join();
  for (auto& t : others) t.join();
  ASSERT_TRUE(held1 && allWaiting);
  EXPECT_EQ(held.flushes, 2u);
  EXPECT_EQ(s->tasksForApp("com.example.app").size(), 8u);
  EXPECT_EQ(loadFabricStore(path)->tasksForApp("com.example.app").size(), 8u);
}

// A flush that fails fails every submission of its group, and leaves
// neither their lines nor their tasks behind; the next one goes through.
TEST_F(FabricStoreFile, AFailedFlushUndoesItsWholeGroup) {
  const std::string run = R"({"harness_id":"h","task":"t"})";
  HeldFlush held;
  held.answers = {false};
  auto s = loadFabricStore(path, held.options());
  std::thread first([&] { EXPECT_TRUE(s->createTask("com.example.app", "key-first-000", "harness.run", "", run)); });
  bool held1 = held.awaitWaiting(0);
  std::vector<std::thread> others;
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i)
    others.emplace_back([&, i] {
      // The last one replays the first, which is on disk already.
      std::string key = i == 2 ? "key-first-000" : "key-other-00" + std::to_string(i);
      auto r = s->createTask("com.example.app", key, "harness.run", "", run);
      if (!r && r.error().find("Input/output error") != std::string::npos) ++failed;
    });
  bool allWaiting = held.awaitWaiting(3);
  held.letGo();
  first.join();
  for (auto& t : others) t.join();
  ASSERT_TRUE(held1 && allWaiting);
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(s->snapshotForTest().Tasks.size(), 1u);
  auto again = s->createTask("com.example.app", "key-other-000", "harness.run", "", run);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->replayed);
  auto reloaded = loadFabricStore(path)->snapshotForTest().Tasks;
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_TRUE(reloaded.count(again->task.ID));
}

TEST_F(FabricStoreFile, JournalCutShortOrDamagedLosesOnlyThatLine) {
  registerApp("com.example.app");
  auto t1 = store->createTask("com.example.app", "key-00001", "harness.run", "", R"({"harness_id":"h","task":"a"})");
  ASSERT_TRUE(t1);
  std::string journal = path + ".journal";
  std::string good = *util::readFile(journal);

  // A crash in the middle of an append: the cut-short line is ignored and cut
  // off, so the next append starts a line of its own.
  std::ofstream(journal, std::ios::app) << R"(["tasks","    \"task_torn\": {)";
  {
    auto s = loadFabricStore(path);
    EXPECT_EQ(s->snapshotForTest().Tasks.size(), 1u);
    EXPECT_EQ(*util::readFile(journal), good);
    ASSERT_TRUE(s->createTask("com.example.app", "key-00002", "harness.run", "", R"({"harness_id":"h","task":"b"})"));
  }
  EXPECT_EQ(loadFabricStore(path)->snapshotForTest().Tasks.size(), 2u);

  // A damaged line in the middle: every readable line still counts, the
  // store file gets them at once, and the journal is kept aside.
  std::string text = *util::readFile(journal);
  size_t firstEnd = text.find('\n');
  writeText(journal, text.substr(0, firstEnd + 1) + "[\"tasks\", 12]\n{garbage\n" + text.substr(firstEnd + 1));
  auto s = loadFabricStore(path);
  EXPECT_EQ(s->snapshotForTest().Tasks.size(), 2u);
  auto names = filesIn(dir / "state");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "fabric_v1.json");
  EXPECT_EQ(names[1].rfind("fabric_v1.json.journal.corrupt-2027", 0), 0u) << names[1];
  EXPECT_EQ(readJSON(path)["tasks"].size(), 2u);
  EXPECT_EQ(loadFabricStore(path)->snapshotForTest().Tasks.size(), 2u);
}

TEST_F(FabricStoreFile, AnInterruptedCompactionIsFinishedByTheNext) {
  registerApp("com.example.app");
  ASSERT_TRUE(store->createTask("com.example.app", "key-00001", "harness.run", "", R"({"harness_id":"h","task":"a"})"));
  // As if a compaction had renamed the journal and stopped before writing.
  fs::rename(path + ".journal", path + ".journal.old");
  ASSERT_TRUE(store->createTask("com.example.app", "key-00002", "harness.run", "", R"({"harness_id":"h","task":"b"})"));
  auto s = loadFabricStore(path);
  EXPECT_EQ(s->snapshotForTest().Tasks.size(), 2u);
  EXPECT_EQ(s->snapshotForTest().Apps.size(), 1u);
  ASSERT_TRUE(s->compactNow());
  EXPECT_EQ(readJSON(path)["tasks"].size(), 2u);
  EXPECT_FALSE(util::fileExists(path + ".journal.old"));
  EXPECT_EQ(loadFabricStore(path)->snapshotForTest().Tasks.size(), 2u);
}

TEST_F(FabricStoreFile, PayloadsComeBackAsSubmittedAfterARestart) {
  registerApp("com.example.app");
  // Numbers beyond a double's precision and range of integers, members out
  // of order, inner white space: all kept.
  const std::string payload =
      R"({"task": "t", "harness_id": "h", "big": 123456789012345678901234567890, "f": 0.1000000000000000055511151231257827, "z": {"b": 1, "a": [1e-7, -0]}})";
  auto t = store->createTask("com.example.app", "key-00001", "harness.run", "", payload);
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(store->completeTask(t->task.ID, "done", R"({"n": 98765432109876543210, "b": 1, "a": 2})", {}));
  auto answerOf = [](const fabricTask& task) { return util::jsonEncode(taskJSON(publicTask(task))); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "from the compacted file" : "from the journal");
    if (round) { ASSERT_TRUE(store->compactNow()); }
    auto again = loadFabricStore(path);
    const fabricTask task = again->snapshotForTest().Tasks.at(t->task.ID);
    EXPECT_EQ(task.Payload, payload);
    std::string answer = answerOf(task);
    EXPECT_NE(answer.find(R"("payload":)" + payload +
                          R"(,"status":"done","result":{"n": 98765432109876543210, "b": 1, "a": 2},)"),
              std::string::npos)
        << answer;
    EXPECT_TRUE(nlohmann::json::accept(answer));
  }
  // In answers, "<" inside a raw value is escaped like everywhere else.
  auto lt = store->addEvidence("com.example.app", "key-00002", "", "log", R"({"html": "<b>&", "n": 1.50})");
  ASSERT_TRUE(lt);
  EXPECT_EQ(util::jsonEncode(evidenceJSON(lt->evidence)).find("<"), std::string::npos);
  EXPECT_NE(util::jsonEncode(evidenceJSON(lt->evidence)).find(R"({"html": "\u003cb\u003e\u0026", "n": 1.50})"),
            std::string::npos);
}

TEST_F(FabricStoreFile, AnAppStoresNoMoreThanItsBound) {
  env::ScopedOverride o("TARVIK_FABRIC_APP_MAX_MB", "1");
  auto bounded = loadFabricStore(dir / "bounded/fabric_v1.json");
  for (const char* app : {"com.example.big", "com.example.small"})
    ASSERT_TRUE(bounded->registerApp(fabric_test::signedManifest(key, app, fabric_test::kAllTaskCaps)));
  std::string text(8000, 'x');
  int stored = 0;
  util::Result<SubmittedTask> last = util::fail("none");
  for (int i = 0; i < 200; ++i) {
    last = bounded->createTask("com.example.big", "key-" + std::to_string(100000 + i), "harness.run", "",
                               R"({"harness_id":"h","task":")" + text + "\"}");
    if (!last) break;
    ++stored;
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "app storage limit reached (1 MiB)");
  EXPECT_GT(stored, 100);
  EXPECT_LE(bounded->appBytes("com.example.big"), uint64_t(1) << 20);
  auto ev = bounded->addEvidence("com.example.big", "key-evidence", "", "log", R"({"a":")" + text + "\"}");
  EXPECT_FALSE(ev);
  // Other apps are not held back, and a replay of a stored task still answers.
  EXPECT_TRUE(
      bounded->createTask("com.example.small", "key-000001", "harness.run", "", R"({"harness_id":"h","task":"t"})"));
  auto replay = bounded->createTask("com.example.big", "key-100000", "harness.run", "",
                                    R"({"harness_id":"h","task":")" + text + "\"}");
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  // The count survives a restart.
  EXPECT_EQ(loadFabricStore(dir / "bounded/fabric_v1.json")->appBytes("com.example.big"),
            bounded->appBytes("com.example.big"));
}

TEST(FabricStatePath, TrimmedSettingOrDefault) {
  {
    env::ScopedOverride o("TARVIK_FABRIC_STATE", "  /tmp/x/fabric.json \t");
    EXPECT_EQ(fabricStatePath(), "/tmp/x/fabric.json");
  }
  env::ScopedOverride o("TARVIK_FABRIC_STATE", "   ");
  EXPECT_EQ(fabricStatePath(), util::joinPath(util::baseStateDir(), "fabric_v1.json"));
}

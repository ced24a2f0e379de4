// The store's answers survive a reload unchanged, from the journal and from
// the compacted file; records are read the same whichever reader takes
// them; a record changed after a load is written back in the same form.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fabric/fabric_codec.hpp"
#include "fabric/fabric_json.hpp"
#include "fabric/fabric_records_json.hpp"
#include "fabric_fixture.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace fabric;
namespace fs = std::filesystem;

namespace {

void putFile(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Everything a caller can ask the store, as text.
std::string answers(fabricStoreT& s) {
  std::string out;
  for (const auto& t : s.allTasks()) out += util::jsonEncode(taskAdminItemJSON(t)) + "\n";
  auto st = s.snapshotForTest();
  std::set<std::string> apps;
  for (const auto& [key, t] : st.Tasks) {
    apps.insert(t.AppID);
    out += key + " " + util::jsonEncode(taskJSON(t)) + "\n";  // internal fields too
  }
  for (const auto& [key, e] : st.Evidence) {
    apps.insert(e.AppID);
    out += key + " " + util::jsonEncode(evidenceJSON(e)) + "\n";
  }
  for (const auto& app : apps) {
    out += app + " bytes " + std::to_string(s.appBytes(app)) + "\n";
    for (const auto& t : s.tasksForApp(app)) out += util::jsonEncode(taskJSON(t)) + "\n";
  }
  auto run = s.taskForRun("run-1");
  out += "run " + (run ? run->ID : run.error()) + "\n";
  return out;
}

// A decoded record of one section, or none.
struct Collect : fabricRecordSink {
  fabricState st;
  void app(const std::string& k, const fabricApp& a) override { st.Apps[k] = a; }
  void grant(const std::string& k, const fabricGrant& g) override { st.Grants[k] = g; }
  void task(std::string k, taskRecord t) override { st.Tasks[k] = t->unpack(); }
  void evidence(std::string k, evidenceRecord e) override { st.Evidence[k] = e->unpack(); }
  void clear() override { st = {}; }
};

}  // namespace

class FabricStoreReload : public fabric_test::StoreFixture {
 protected:
  // Tasks and evidence with every optional field, escapes, non-ASCII text,
  // numbers beyond a double and raw values laid out by hand.
  void fill() {
    registerApp("com.example.app");
    registerApp("com.example.other");
    int n = 0;
    auto task = [&](const std::string& app, const std::string& target, const std::string& payload) {
      clk.advance(std::chrono::seconds(1));
      auto t = store->createTask(app, "key-" + std::to_string(10000 + n++), "harness.run", target, payload);
      EXPECT_TRUE(t) << t.error();
      return t ? t->task.ID : "";
    };
    std::string a = task("com.example.app", "", R"({"harness_id":"h","task":"plain"})");
    std::string b = task("com.example.app", "tab\there \"quoted\" \\ é \u2028",
                         R"({"task": "t", "harness_id": "h", "big": 123456789012345678901234567890})");
    std::string c = task("com.example.other", "x", "{\n  \"harness_id\": \"h\",\n  \"task\": \"\\ud83d\\ude00\"\n}");
    task("com.example.app", "", R"({"harness_id":"h","task":"queued"})");
    auto ev = store->addEvidence("com.example.app", "key-ev-1", a, "log", R"({"lines": [1, 2.50, "x"]})");
    ASSERT_TRUE(ev) << ev.error();
    ASSERT_TRUE(store->addEvidence("com.example.other", "key-ev-2", "", "note", "[]"));
    ASSERT_TRUE(store->claimTaskID(a));
    ASSERT_TRUE(store->bindTaskRun(a, "run-1"));
    ASSERT_TRUE(store->claimTaskID(b));
    ASSERT_TRUE(store->completeTask(b, "done", R"({"n": 98765432109876543210, "b": 1, "a": 2})", {}));
    ASSERT_TRUE(store->completeTask(c, "error", "", {}));
    ASSERT_TRUE(store->completeTask(a, "done", "[]", {ev->evidence.ID}));
  }
};

TEST_F(FabricStoreReload, AnswersAreTheSameBeforeAndAfterAReload) {
  fill();
  const std::string before = answers(*store);
  auto fromJournal = loadFabricStore(path);
  EXPECT_EQ(answers(*fromJournal), before);
  ASSERT_TRUE(store->compactNow());
  auto fromFile = loadFabricStore(path);
  EXPECT_EQ(answers(*fromFile), before);

  // Replays, conflicts and the claim order hold after the reload too.
  auto replay =
      fromFile->createTask("com.example.app", "key-10000", "harness.run", "", R"({"harness_id":"h","task":"plain"})");
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_FALSE(fromFile->createTask("com.example.app", "key-10000", "harness.run", "", R"({"harness_id":"h"})"));
  auto claimed = fromFile->claimTask();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->Payload, R"({"harness_id":"h","task":"queued"})");
}

TEST_F(FabricStoreReload, AChangeAfterALoadIsWrittenAsWithoutTheLoad) {
  fill();
  ASSERT_TRUE(store->compactNow());
  // A second store loaded from a copy of the file, then the same change to
  // both: the files they write are the same, byte for byte.
  std::string copy = dir / "copy/fabric_v1.json";
  putFile(copy, *util::readFile(path));
  auto loaded = loadFabricStore(copy);
  EXPECT_EQ(*util::readFile(copy), *util::readFile(path));
  for (auto* s : {store.get(), loaded.get()}) {
    auto t = s->claimTask();
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(s->completeTask(t->ID, "cancelled", "{\"why\": \"\\u00e9\"}", {}));
    ASSERT_TRUE(s->compactNow());
  }
  EXPECT_EQ(*util::readFile(copy), *util::readFile(path));
  EXPECT_EQ(loaded->appBytes("com.example.app"), store->appBytes("com.example.app"));
}

TEST_F(FabricStoreReload, FieldsKeepEveryByteInMemory) {
  // Bytes the file form cannot hold as they are (white space around a raw
  // value, a bad UTF-8 byte, "null" as a payload) stay as put in the record
  // the store holds.
  fabricTask t;
  t.ID = "task_a";
  t.AppID = "com.example.app";
  t.Type = "harness.run";
  t.Target = "bad \xff byte";
  t.Payload = " null ";
  t.Status = "queued";
  t.Result = "";
  t.EvidenceIDs = {"", "ev_1", std::string(300, 'e')};
  t.CreatedAt = t.UpdatedAt = "2027-01-15T10:00:00Z";
  const fabricTask got = draftTask(t).rec->unpack();
  EXPECT_EQ(got.Target, t.Target);
  EXPECT_EQ(got.Payload, t.Payload);
  EXPECT_EQ(got.EvidenceIDs, t.EvidenceIDs);
  EXPECT_EQ(got.IdempotencyKey, "");
}

// The size of a string's JSON form, counted without making it, is that of
// the form made.
TEST(FabricJSONString, SizeIsThatOfTheText) {
  const std::string cases[] = {"", "plain", "\"q\" \\", "\b\f\n\r\t", std::string("\x01\x1f\x7f", 3),
                               std::string(1, '\0'), "é€😀", "\u2028\u2029", "\xff", "\xe2\x82", "\xed\xa0\x80",
                               "\xc0\xaf", "a\xf4\x90\x80\x80z",
                               // Runs longer than a word, the odd byte at each place of one.
                               "0123456789abcdefABCDEFGH", "01234567\"9abcdef", "0123456\\89abcdef",
                               std::string("012345678\x1f", 10), "0123456789é", "01234567\x7f"};
  for (const auto& s : cases) EXPECT_EQ(jsonStringSize(s), jsonString(s).size()) << jsonString(s);
}

// Each record as both readers see it: the quick one takes what is plainly
// well formed, the careful one everything else, and the answer is the same.
TEST(FabricRecordReading, RecordsReadAsTheTreeReaderReadsThem) {
  const std::string head = R"("id": "t", "app_id": "a", "type": "harness.run", )";
  struct Case {
    std::string record;
    bool damaged;
    std::string status, payload, result, target;
    std::vector<std::string> evidence;
  };
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {"{" + head + R"("status": "queued", "payload": {"a": 1})" + "}", false, "queued", R"({"a": 1})", "", "", {}},
      // A later duplicate wins.
      {"{" + head + R"("status": "queued", "payload": 1, "status": "done", "payload": [2])" + "}",
       false,
       "done",
       "[2]",
       "",
       "",
       {}},
      {"{" + head + R"("status": "s", "evidence_ids": ["a"], "payload": {}, "evidence_ids": ["b"])" + "}", false, "s",
       "{}", "", "", std::vector<std::string>{"b"}},
      // Names written with escapes.
      {"{" + head + R"("st\u0061tus": "done", "p\u0061yload": [ 1 ])" + "}", false, "done", "[ 1 ]", "", "", {}},
      {"{" + head + R"("status": null, "payload": null, "result": null, "target": null)" + "}",
       false,
       "",
       "",
       "",
       "",
       {}},
      {"{" + head + R"("status": "s", "payload": 12345678901234567890123, "result": -0.0E+2)" + "}",
       false,
       "s",
       "12345678901234567890123",
       "-0.0E+2",
       "",
       {}},
      {"{" + head + R"("status": "s", "payload": {
        "pretty": [1,
          2]  },  "zzz": {"a": [true, {"b": null}]}, "target": "a\"b\u00e9\/")" +
           "}",
       false,
       "s",
       "{\n        \"pretty\": [1,\n          2]  }",
       "",
       "a\"b\xc3\xa9/",
       {}},
      {"{" + head + R"("status": "s", "payload": )" + deep + "}", false, "s", deep, "", "", {}},
      {"{" + head + R"("status": "s", "evidence_ids": ["e1", "e\u0032"], "payload": {})" + "}", false, "s", "{}", "",
       "", std::vector<std::string>{"e1", "e2"}},
      // Damage: what fits is kept, the record is noted.
      {"{" + head + R"("status": 5, "payload": {})" + "}", true, "", "{}", "", "", {}},
      {"{" + head + R"("status": "s", "evidence_ids": ["e1", 2], "payload": {})" + "}", true, "s", "{}", "", "",
       std::vector<std::string>{"e1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Collect got;
    bool ok = decodeSection(fabricSection::Tasks, R"({"k": )" + c.record + "}", got);
    EXPECT_EQ(ok, !c.damaged);
    ASSERT_EQ(got.st.Tasks.size(), 1u);
    const fabricTask& t = got.st.Tasks.at("k");
    EXPECT_EQ(t.ID, "t");
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.Payload, c.payload);
    EXPECT_EQ(t.Result, c.result);
    EXPECT_EQ(t.Target, c.target);
    EXPECT_EQ(t.EvidenceIDs, c.evidence);
  }
  // Not records at all: dropped, noted.
  for (std::string bad : {"[1]", R"({"id": "\ud800"})", R"({"id": "t", "x": [1,,2]})", R"({"id": "t", "x": 1e400})",
                          "{\"id\": \"\xff\"}"}) {
    SCOPED_TRACE(bad);
    Collect got;
    EXPECT_FALSE(decodeSection(fabricSection::Tasks, R"({"k": )" + bad + "}", got));
    EXPECT_TRUE(got.st.Tasks.empty());
  }
}

TEST_F(FabricStoreReload, OddFilesLoadAsTheyAlwaysHave) {
  auto rec = [](const std::string& id, const std::string& status) {
    return "\"" + id + R"(": {"id": ")" + id +
           R"(", "app_id": "a", "type": "harness.run", "payload": {}, "status": ")" + status +
           R"(", "created_at": "2027-01-15T10:00:00Z"})";
  };
  struct Case {
    std::string text;
    std::vector<std::string> tasks;  // key=status
    bool movedAside;
  };
  const Case cases[] = {
      // Two maps of one name: the last counts.
      {"{\"tasks\": {" + rec("t1", "queued") + "}, \"tasks\": {" + rec("t2", "done") + "}}", {"t2=done"}, false},
      // Records out of key order, and one twice: the last counts.
      {"{\"tasks\": {" + rec("t2", "queued") + ", " + rec("t1", "queued") + ", " + rec("t2", "done") + "}}",
       {"t1=queued", "t2=done"},
       false},
      // A damaged record after good ones: the rest is kept, the file set aside.
      {"{\"tasks\": {" + rec("t1", "queued") + ", \"t2\": {\"status\": 5}}}", {"t1=queued", "t2="}, true},
      // Other members at the top are only delimited.
      {"{\"x\": [1,,2], \"tasks\": {" + rec("t1", "queued") + "}}", {"t1=queued"}, false},
      {"{\"tasks\": {" + rec("t1", "queued") + "}} trailing", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir d;
    std::string p = d / "fabric_v1.json";
    putFile(p, c.text);
    auto s = loadFabricStore(p);
    std::vector<std::string> got;
    for (const auto& [key, t] : s->snapshotForTest().Tasks) got.push_back(key + "=" + t.Status);
    EXPECT_EQ(got, c.tasks);
    EXPECT_EQ(!util::fileExists(p), c.movedAside);
  }
}

// A store file of thousands of records (read in pieces on several threads)
// loads as a small one does: records in file order, a later one of a name
// replacing an earlier one wherever they fall, and a damaged record late in
// the file keeping what fits and setting the file aside.
TEST_F(FabricStoreReload, LargeFilesLoadAsSmallOnesDo) {
  auto name = [](int i) {
    char id[16];
    std::snprintf(id, sizeof id, "t%05d", i);
    return std::string(id);
  };
  auto task = [&](int i, const std::string& status) {
    std::string id = name(i);
    return "    \"" + id + R"(": {"id": ")" + id + R"(", "app_id": "a", "type": "harness.run", "payload": {"n": )" +
           std::to_string(i) + R"(, "pad": ")" + std::string(300, 'p') + R"("}, "status": ")" + status +
           R"(", "idempotency_key": "key-000)" + std::to_string(i) + R"(", "created_at": "2027-01-15T10:00:00Z"})";
  };
  auto evidence = [](int i) {
    return "    \"e" + std::to_string(i) + R"(": {"id": "e)" + std::to_string(i) +
           R"(", "app_id": "a", "kind": "log", "payload": {"blob": ")" + std::string(300000, char('a' + i)) +
           R"("}, "sha256": "x", "created_at": "2027-01-15T10:00:00Z"})";
  };
  const int kTasks = 5000;
  auto file = [&](int damagedAt) {
    std::string out = "{\"apps\": {}, \"grants\": {}, \"tasks\": {\n";
    for (int i = 0; i < kTasks; ++i) {
      std::string rec = task(i, "queued");
      if (i == damagedAt) rec = "    \"" + name(i) + R"(": {"id": "x", "status": 5})";
      out += rec + ",\n";
    }
    // Names already written, again: the later record wins.
    out += task(7, "done") + ",\n" + task(kTasks - 3, "done") + "\n  },\n  \"evidence\": {\n";
    for (int i = 0; i < 10; ++i) out += evidence(i) + (i < 9 ? ",\n" : "\n");
    return out + "  }\n}\n";
  };
  for (int damagedAt : {-1, kTasks - 10}) {
    SCOPED_TRACE(damagedAt);
    TempDir d;
    std::string p = d / "fabric_v1.json";
    putFile(p, file(damagedAt));
    auto s = loadFabricStore(p);
    auto st = s->snapshotForTest();
    ASSERT_EQ(st.Tasks.size(), size_t(kTasks));
    int i = 0;
    for (const auto& [key, t] : st.Tasks) {
      ASSERT_EQ(key, name(i));
      if (i == damagedAt) {
        EXPECT_EQ(t.ID, "x");
        EXPECT_EQ(t.Status, "");
      } else {
        EXPECT_EQ(t.Status, i == 7 || i == kTasks - 3 ? "done" : "queued") << key;
        EXPECT_EQ(t.Payload, R"({"n": )" + std::to_string(i) + R"(, "pad": ")" + std::string(300, 'p') + R"("})");
      }
      ++i;
    }
    ASSERT_EQ(st.Evidence.size(), 10u);
    for (int e = 0; e < 10; ++e)
      EXPECT_EQ(st.Evidence.at("e" + std::to_string(e)).Payload,
                R"({"blob": ")" + std::string(300000, char('a' + e)) + R"("})");
    // The idempotency index answers for every key.
    auto again = s->createTask("a", "key-0004000", "harness.run", "", R"({"harness_id":"h","task":"t"})");
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->replayed);
    EXPECT_EQ(again->task.ID, "t04000");
    EXPECT_EQ(!util::fileExists(p), damagedAt >= 0);
  }
}

// Another process cuts the store file short while a load reads it: the load
// sees a damaged file (moved aside, nothing of it lost) and the host goes
// on; a page mapped past the new end would have ended it with SIGBUS.
TEST_F(FabricStoreReload, AFileCutShortDuringItsLoadIsADamagedFileNotACrash) {
  TempDir d;
  std::string p = d / "fabric_v1.json";
  std::string text = "{\"apps\": {}, \"grants\": {}, \"tasks\": {}, \"evidence\": {\n";
  for (int i = 0; i < 8; ++i)
    text += "    \"e" + std::to_string(i) + R"(": {"id": "e)" + std::to_string(i) +
            R"(", "app_id": "a", "kind": "log", "payload": {"blob": ")" + std::string(1 << 19, char('a' + i)) +
            R"("}, "sha256": "x", "created_at": "2027-01-15T10:00:00Z"})" + (i < 7 ? ",\n" : "\n");
  text += "}}\n";
  putFile(p, text);
  fabricStoreOptions o;
  o.fileOpened = [&] { ASSERT_EQ(::truncate(p.c_str(), off_t(text.size() / 2)), 0); };
  auto s = loadFabricStore(p, std::move(o));
  EXPECT_FALSE(util::fileExists(p));
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(d.path))
    if (e.path().filename().string().starts_with("fabric_v1.json.corrupt-")) aside = fs::file_size(e.path());
  EXPECT_EQ(aside, text.size() / 2);
  EXPECT_LT(s->snapshotForTest().Evidence.size(), 8u);
}

TEST_F(FabricStoreReload, ARecordFiledUnderAnotherNameCanBeClaimed) {
  // A hand-edited file: the member name and the record's id differ.
  putFile(path, R"({"tasks": {"task_other": {"id": "task_l", "app_id": "a", "type": "harness.run",
    "payload": {}, "status": "queued", "created_at": "2027-01-15T10:00:00Z"}}})");
  auto s = loadFabricStore(path);
  auto t = s->claimTask();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->ID, "task_l");
  auto st = s->snapshotForTest();
  ASSERT_EQ(st.Tasks.size(), 1u);
  EXPECT_EQ(st.Tasks.at("task_other").Status, "running");
  EXPECT_TRUE(s->completeTask("task_other", "done", "", {}));
  EXPECT_EQ(s->snapshotForTest().Tasks.at("task_other").Status, "done");
}

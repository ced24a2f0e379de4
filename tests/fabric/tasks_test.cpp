// Task submission and evidence: idempotency, the request hash over the raw
// payload, the four contracts, and evidence ownership.
#include <nlohmann/json.hpp>
#include "fabric/fabric_contracts.hpp"
#include "fabric_fixture.hpp"
#include "util/crypto.hpp"

using namespace fabric;

namespace {
// Requests are compared by the exact bytes of this text, so reformatting it here would also change
// which of the payloads below count as equal to it.
const std::string kRun = R"({"harness_id":"codex","task":"fix it"})";
}

// Two apps are registered before each test, because idempotency keys and task ownership are scoped
// by app and the tests need a second owner to show it. The expected counter values are absolute,
// so they hold only while each test starts from a store with no earlier submissions.
class FabricTasks : public fabric_test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    registerApp("com.example.app");
    registerApp("com.example.other");
  }
  // Takes a fresh snapshot on each call, so the value is the one at the moment of the call and not
  // at the start of the test.
  uint64_t counter(const char* name) { return store->metrics().snapshot()[name]; }
};

TEST_F(FabricTasks, SameRequestReplaysDifferentOneConflicts) {
  // The padded key and the mixed-case type are deliberate. The next call sends the trimmed,
  // lower-case forms and must replay, which works only if both are normalised before the key is
  // looked up and the request is hashed.
  auto first = store->createTask("com.example.app", "  key-00001 ", " Harness.Run ", "repo", kRun);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->task.Type, "harness.run");
  EXPECT_EQ(first->task.Status, "queued");
  EXPECT_EQ(first->task.ID.size(), 21u);

  auto second = store->createTask("com.example.app", "key-00001", "harness.run", "repo", kRun);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->replayed);
  EXPECT_EQ(second->task.ID, first->task.ID);
  // The stored hash is internal, so a replayed task comes back with the field blanked.
  EXPECT_TRUE(second->task.RequestSHA256.empty());

  // Only white space differs inside the payload: a different request.
  auto spaced = store->createTask("com.example.app", "key-00001", "harness.run", "repo",
                                  R"({"harness_id": "codex","task":"fix it"})");
  // The payload differs from kRun by one space after the first colon. Parsing and re-encoding
  // before hashing would make the two equal and turn this conflict into a replay.
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error(), "idempotency key reused with different request");
  auto other = store->createTask("com.example.app", "key-00001", "harness.run", "other-repo", kRun);
  // The payload is byte for byte the same here and only the target differs, so the target has to
  // be part of what is compared.
  ASSERT_FALSE(other);

  // The same key under another app is another task.
  auto app2 = store->createTask("com.example.other", "key-00001", "harness.run", "repo", kRun);
  ASSERT_TRUE(app2);
  EXPECT_FALSE(app2->replayed);
  EXPECT_NE(app2->task.ID, first->task.ID);

  // The two submissions are the first task and the one of the other app. The trimmed repeat is the
  // single replay, and the changed white space and the changed target are the two conflicts.
  EXPECT_EQ(counter("tasks_submitted_total"), 2u);
  EXPECT_EQ(counter("tasks_replayed_total"), 1u);
  EXPECT_EQ(counter("idempotency_conflicts_total"), 2u);
  auto conflicts = store->events().snapshot("contract.reject", "com.example.app", true, 0);
  ASSERT_EQ(conflicts.size(), 2u);
  // The event refers to the task that already holds the key, since the refused request never got
  // an ID of its own.
  EXPECT_EQ(conflicts[0].Ref, first->task.ID);
  // The event text says "a different request" while the error returned to the caller has no
  // article. They are separate strings, and changing one does not change the other.
  EXPECT_EQ(conflicts[0].Reason, "idempotency key reused with a different request");
}

TEST_F(FabricTasks, ReplayShowsTheCurrentState) {
  auto t = store->createTask("com.example.app", "key-00001", "harness.run", "", kRun);
  ASSERT_TRUE(t);
  // Finishing the task between two identical requests shows that a replay reads the live record
  // instead of returning a saved copy of the first answer.
  ASSERT_TRUE(store->completeTask(t->task.ID, "done", R"({"ok":true})", {}));
  auto again = store->createTask("com.example.app", "key-00001", "harness.run", "", kRun);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->task.Status, "done");
  EXPECT_EQ(again->task.Result, R"({"ok":true})");
}

TEST_F(FabricTasks, EnvelopeRefusals) {
  // Each row breaks one rule. Seven characters are too few for a key, 129 are too many, and a line
  // break inside is refused at any length. The text null is well-formed JSON, so it passes the
  // parse and fails later in the harness.run contract, hence its different error. The byte 0xff is
  // never valid UTF-8, so that row already fails as a payload.
  struct Case {
    std::string key, type, payload, err;
  } cases[] = {
      {"1234567", "harness.run", kRun, "valid Idempotency-Key required"},
      {"12345678\nx", "harness.run", kRun, "valid Idempotency-Key required"},
      {std::string(129, 'k'), "harness.run", kRun, "valid Idempotency-Key required"},
      {"key-00001", "shell.exec", kRun, "invalid task envelope"},
      {"key-00001", "harness.run", "", "invalid task payload"},
      {"key-00001", "harness.run", "{\"harness_id\":", "invalid task payload"},
      {"key-00001", "harness.run", "null", "invalid harness.run payload"},
      {"key-00001", "harness.run", "{\"harness_id\":\"h\",\"task\":\"\xff\"}", "invalid task payload"},
  };
  for (const auto& c : cases) {
    auto r = store->createTask("com.example.app", c.key, c.type, "", c.payload);
    ASSERT_FALSE(r) << c.key << " " << c.type << " " << c.payload;
    EXPECT_EQ(r.error(), c.err);
  }
  // A refusal must leave no trace except its event: no task is stored and the submission counter
  // stays at zero.
  EXPECT_TRUE(store->snapshotForTest().Tasks.empty());
  EXPECT_EQ(counter("tasks_submitted_total"), 0u);
  auto ev = store->events().snapshot("contract.reject", "", true, 0);
  // One event is expected per row, and the empty app filter does not narrow the result.
  ASSERT_EQ(ev.size(), std::size(cases));
  // Events come newest first, so with eight rows index 4 is row 7 - 4 = 3, the shell.exec one, and
  // index 0 is the last row. Adding or moving rows shifts these indexes.
  EXPECT_EQ(ev[4].Reason, "invalid task envelope: shell.exec");
  EXPECT_EQ(ev[0].Reason, "invalid task payload: invalid task payload");
  // 128 bytes after trimming is a valid key.
  EXPECT_TRUE(store->createTask("com.example.app", "  " + std::string(128, 'k') + " ", "harness.run", "", kRun));
}

// Calls the validator directly, without a store, so a failure here points at the contracts and not
// at key handling or storage.
TEST(FabricContracts, Payloads) {
  auto run = [](const std::string& task) { return nlohmann::json{{"harness_id", "h"}, {"task", task}}.dump(); };
  // Callers pass further fields with their own leading comma. An empty string therefore gives the
  // smallest accepted bundle, and each refused variant differs from it only by the added field.
  auto research = [](const std::string& extra) { return R"({"schema_version":"1.0","query":"q")" + extra + "}"; };
  std::string sources65 = ",\"sources\":[";
  // The comma is left out for index 0 only. Every URL is well formed by itself, so the refusal can
  // come only from there being 65 of them.
  for (int i = 0; i < 65; ++i) sources65 += std::string(i ? "," : "") + "\"https://e.org/" + std::to_string(i) + "\"";
  sources65 += "]";
  // Rows sit in pairs around a limit where there is one: 8192 characters of task pass and 8193
  // fail, 100 steps pass and 101 fail. URL schemes match in any case and surrounding blanks are
  // tolerated, but the sync direction is case-sensitive. The raw string a\\b is JSON for one
  // backslash, which a device name may not contain.
  struct Case {
    const char* type;
    std::string payload;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"harness.run", run(std::string(8192, 'x')), nullptr},
      {"harness.run", run(std::string(8193, 'x')), "invalid harness.run payload"},
      {"harness.run", run("   "), "invalid harness.run payload"},
      {"harness.run", R"({"harness_id":"h","task":"t","model":5})", "invalid harness.run payload"},
      {"harness.run", "[1]", "invalid harness.run payload"},
      {"research.bundle", research(""), nullptr},
      {"research.bundle", research(R"(,"max_steps":100,"sources":["HTTPS://e.org/a"," http://[::1]:8080/x "])"),
       nullptr},
      {"research.bundle", research(R"(,"max_steps":-1)"), "invalid research.bundle bounds"},
      {"research.bundle", research(R"(,"max_steps":101)"), "invalid research.bundle bounds"},
      {"research.bundle", research(sources65), "invalid research.bundle bounds"},
      {"research.bundle", R"({"schema_version":"1.0","query":"  "})", "invalid research.bundle bounds"},
      {"research.bundle", research(R"(,"sources":["ftp://e.org/a"])"), "research source must be an http(s) URL"},
      {"research.bundle", research(R"(,"sources":["/etc/passwd"])"), "research source must be an http(s) URL"},
      {"research.bundle", research(R"(,"sources":["http://"])"), "research source must be an http(s) URL"},
      {"research.bundle", research(R"(,"sources":["https:e.org"])"), "research source must be an http(s) URL"},
      {"research.bundle", R"({"schema_version":"1","query":"q"})", "research.bundle schema_version must be 1.0"},
      {"workspace.sync", R"({"schema_version":"1.0","workspace_id":"w1","direction":"push"})", nullptr},
      {"workspace.sync", R"({"schema_version":"1.0","workspace_id":"w1","direction":"Push"})",
       "workspace.sync direction must be push, pull or bidirectional"},
      {"workspace.sync", R"({"schema_version":"1.0","workspace_id":"a/b","direction":"push"})",
       "invalid workspace.sync payload"},
      {"workspace.handoff", R"({"schema_version":"1.0","run_id":"s12","destination_device":"d"})", nullptr},
      {"workspace.handoff", R"({"schema_version":"1.0","run_id":"s/12","destination_device":"d"})",
       "invalid workspace.handoff payload"},
      {"workspace.handoff", R"({"schema_version":"1.0","run_id":"s12","destination_device":"a\\b"})",
       "invalid workspace.handoff payload"},
      {"other.type", "{}", "unknown task type"},
  };
  for (const auto& c : cases) {
    auto r = validateFabricTaskPayload(c.type, c.payload);
    // A null error marks an accepted row. It has to be tested first, because the other branch
    // compares the text it points to.
    if (!c.err) {
      EXPECT_TRUE(r) << c.type << " " << c.payload.substr(0, 120) << ": " << (r ? "" : r.error());
    } else {
      // The payload is cut to 120 characters in messages, since some rows are over 8000 characters
      // long.
      ASSERT_FALSE(r) << c.type << " " << c.payload.substr(0, 120);
      EXPECT_EQ(r.error(), c.err) << c.payload.substr(0, 120);
    }
  }
}

TEST_F(FabricTasks, TasksForAppNewestFirstWithoutInternals) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->createTask("com.example.app", "key-0000" + std::to_string(i), "harness.run", "", kRun));
    // Without the step all tasks could share one creation time, and the strict comparisons below
    // would fail.
    clk.advance(std::chrono::seconds(1));
  }
  // This task is the newest of all, so if the list were not filtered by app it would come first
  // and make the size four.
  ASSERT_TRUE(store->createTask("com.example.other", "key-00009", "harness.run", "", kRun));
  auto list = store->tasksForApp("com.example.app");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_GT(list[0].CreatedAt, list[1].CreatedAt);
  EXPECT_GT(list[1].CreatedAt, list[2].CreatedAt);
  for (const auto& t : list) {
    EXPECT_TRUE(t.IdempotencyKey.empty());
    EXPECT_TRUE(t.RequestSHA256.empty());
  }
}

TEST_F(FabricTasks, EvidenceReplayAndOwnership) {
  auto mine = store->createTask("com.example.app", "key-00001", "harness.run", "", kRun);
  // The same key under both apps yields two tasks, which gives the ownership checks below a real
  // task that belongs to someone else.
  auto theirs = store->createTask("com.example.other", "key-00001", "harness.run", "", kRun);
  ASSERT_TRUE(mine && theirs);
  auto first = store->addEvidence("com.example.app", "ev-key-01", mine->task.ID, " Screenshot ", R"({"a":1})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->evidence.Kind, "screenshot");
  // The hash covers the payload text exactly as sent, while the kind is trimmed and put in lower
  // case.
  EXPECT_EQ(first->evidence.SHA256, util::sha256Hex(R"({"a":1})"));
  EXPECT_TRUE(first->evidence.IdempotencyKey.empty());

  // Another payload under the same key: the first record, replayed.
  auto again = store->addEvidence("com.example.app", "ev-key-01", mine->task.ID, "other", R"({"a":2})");
  // Evidence differs from tasks here: a reused key with another kind and payload is not a
  // conflict. The stored record wins and the new payload is dropped.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->evidence.ID, first->evidence.ID);
  EXPECT_EQ(again->evidence.Payload, R"({"a":1})");

  // Another app's task is refused even where the key would replay.
  auto foreign = store->addEvidence("com.example.app", "ev-key-01", theirs->task.ID, "log", R"({"a":1})");
  // The key and payload match the first record, so looking up the key before checking the owner
  // would answer with a replay.
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "task not owned by app");
  auto unknown = store->addEvidence("com.example.app", "ev-key-02", "task_missing", "log", "{}");
  ASSERT_FALSE(unknown);
  // A missing task gives the same error as a foreign one, so the answer does not reveal whether an
  // ID exists.
  EXPECT_EQ(unknown.error(), "task not owned by app");

  // The task ID is left empty for these rows, so ownership plays no part and only the key, the
  // kind or the payload can cause the refusal.
  struct Case {
    std::string key, kind, payload;
  } bad[] = {{"short", "log", "{}"}, {"ev-key-03", "  ", "{}"}, {"ev-key-03", "log", ""}, {"ev-key-03", "log", "{"}};
  for (const auto& c : bad) {
    auto r = store->addEvidence("com.example.app", c.key, "", c.kind, c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid evidence envelope");
  }
  // No task at all is allowed.
  EXPECT_TRUE(store->addEvidence("com.example.app", "ev-key-04", "", "note", "null"));
  // The two writes are the first record and the one without a task. The replay and the refusals do
  // not count.
  EXPECT_EQ(store->metrics().snapshot()["evidence_written_total"], 2u);
}

TEST_F(FabricTasks, FailedRandomSourceCreatesNothing) {
  // The same store file, read by a store whose random source fails.
  fabric::fabricStoreOptions failing;
  // Returns an empty string whatever size is asked for, which is how a failed source shows itself
  // to the store.
  failing.random = [](size_t) { return std::string(); };
  // The new store is loaded before the assignment replaces the fixture's own, and from here on
  // every call reaches the failing one.
  store = fabric::loadFabricStore(path, failing);
  auto t = store->createTask("com.example.app", "key-00001", "harness.run", "", kRun);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "entropy unavailable");
  auto e = store->addEvidence("com.example.app", "key-00002", "", "log", "{}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "entropy unavailable");
  // The failure must come before anything is recorded, so neither list holds a partly built entry.
  EXPECT_TRUE(store->snapshotForTest().Tasks.empty());
  EXPECT_TRUE(store->snapshotForTest().Evidence.empty());
  EXPECT_EQ(store->metrics().snapshot()["tasks_submitted_total"], 0u);
}

TEST_F(FabricTasks, DeeplyNestedValuesAreRefused) {
  // Every answer encodes the stored value again; a depth beyond any real use
  // is refused at the door instead of exhausting a stack later.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto e = store->addEvidence("com.example.app", "ev-key-01", "", "log", deep);
  // The brackets balance, so the text is valid JSON and only its depth can be the reason for the
  // refusal.
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "invalid evidence envelope");
  // A hundred levels still pass, which keeps the limit from being set so low that ordinary nested
  // data is refused.
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(store->addEvidence("com.example.app", "ev-key-02", "", "log", fine));
  // The deep value sits in a field other than the two the task needs, so the depth check has to
  // cover the whole payload.
  std::string run = R"({"harness_id":"h","task":"t","x":)" + deep + "}";
  auto t = store->createTask("com.example.app", "key-00001", "harness.run", "", run);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "invalid task payload");
}

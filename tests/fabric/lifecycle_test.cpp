// The task lifecycle: claim order, binding to runs, completion rules.
#include <set>

#include "fabric_fixture.hpp"

using namespace fabric;

namespace {

// Checks how a task moves from queued to running to a terminal status, and which moves are
// refused. The tests write a store file holding prepared queued tasks, load it, and then claim,
// bind and complete them through the store. Refusals are compared by their exact message, and some
// tests look at the stored task afterwards to see that a refusal changed nothing. This helper
// makes one such task, with equal creation and update times.
fabricTask queued(const std::string& id, const std::string& created, const std::string& app = "com.example.app") {
  fabricTask t;
  t.ID = id;
  t.AppID = app;
  t.Type = "harness.run";
  t.Payload = R"({"harness_id":"h","task":"t"})";
  t.Status = "queued";
  t.CreatedAt = t.UpdatedAt = created;
  return t;
}

}  // namespace

class FabricLifecycle : public fabric_test::StoreFixture {};

TEST_F(FabricLifecycle, ClaimsOldestFirst) {
  // The tasks are written out of time order (b, a, c), so the expected a, b, c can only come from
  // comparing CreatedAt.
  loadWithTasks({queued("task_b", "2027-01-15T10:00:01Z"), queued("task_a", "2027-01-15T10:00:00Z"),
                 queued("task_c", "2027-01-15T10:00:02Z")});
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto t = store->claimTask();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->Status, "running");
    order.push_back(t->ID);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"task_a", "task_b", "task_c"}));
  auto none = store->claimTask();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no queued task");
}

// With equal times the order is left open. Three different ids in the set show that no task was
// handed out twice, and the fourth claim finds nothing.
TEST_F(FabricLifecycle, TiesAreEachClaimedOnce) {
  loadWithTasks({queued("task_x", "2027-01-15T10:00:00Z"), queued("task_y", "2027-01-15T10:00:00Z"),
                 queued("task_z", "2027-01-15T10:00:00Z")});
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.insert(store->claimTask()->ID);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(store->claimTask());
}

TEST_F(FabricLifecycle, ClaimByIDAndRunBinding) {
  loadWithTasks({queued("task_a", "2027-01-15T10:00:00Z")});
  // A run can be bound only to a running task, so the claim has to come first.
  auto notRunning = store->bindTaskRun("task_a", "s1");
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error(), "task is not running");
  ASSERT_TRUE(store->claimTaskID("task_a"));
  // The first claim already moved the task to running, so claiming it by id again is refused.
  auto again = store->claimTaskID("task_a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "task is not queued");
  ASSERT_TRUE(store->bindTaskRun("task_a", "s1"));
  auto found = store->taskForRun("s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "task_a");
  EXPECT_EQ(found->Payload, R"({"harness_id":"h","task":"t"})");
  ASSERT_TRUE(store->completeTask("task_a", "done", "", {}));
  // Completion ends the lookup by run, even though the task was bound to s1.
  auto gone = store->taskForRun("s1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no Fabric task for run");
}

TEST_F(FabricLifecycle, CompletionRules) {
  // This has to come before the registrations: it replaces the store with one read from a file
  // that holds only the tasks, so apps registered earlier would be lost.
  loadWithTasks({queued("task_a", "2027-01-15T08:00:00Z")});
  registerApp("com.example.app");
  registerApp("com.example.other");
  // Both apps use the same key and both calls succeed, so a key is scoped to its app.
  auto mineOtherTask = store->addEvidence("com.example.app", "ev-key-01", "", "log", "{}");
  auto theirs = store->addEvidence("com.example.other", "ev-key-01", "", "log", "{}");
  ASSERT_TRUE(mineOtherTask && theirs);

  // Status and id are matched exactly, without trimming or case folding: " done", "Done" and "
  // task_a" are all refused. Evidence must exist and belong to the task's own app.
  struct Case {
    std::string id, status, result;
    std::vector<std::string> evidence;
    const char* err;
  } refusals[] = {
      {"task_a", "Done", "", {}, "invalid terminal status"},
      {"task_a", " done", "", {}, "invalid terminal status"},
      {"task_a", "done", "{oops", {}, "invalid result"},
      {" task_a", "done", "", {}, "task not found"},
      {"task_a", "done", "", {theirs->evidence.ID}, "invalid evidence reference"},
      {"task_a", "done", "", {"ev_missing"}, "invalid evidence reference"},
  };
  for (const auto& c : refusals) {
    auto r = store->completeTask(c.id, c.status, c.result, c.evidence);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error(), c.err);
  }
  // None of the refused calls may have moved the task; the cancellation below relies on it still
  // being queued.
  EXPECT_EQ(store->snapshotForTest().Tasks.at("task_a").Status, "queued");

  // Queued straight to cancelled, citing the app's own evidence of no task.
  auto done = store->completeTask("task_a", "cancelled", R"([1,2])", {mineOtherTask->evidence.ID});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->Status, "cancelled");
  EXPECT_EQ(done->EvidenceIDs, std::vector<std::string>{mineOtherTask->evidence.ID});
  // Taken after the first completion, so the refused second one can be shown to leave the counters
  // alone.
  auto before = store->metrics().snapshot();
  auto twice = store->completeTask("task_a", "done", R"("other")", {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "task already terminal");
  EXPECT_EQ(store->metrics().snapshot(), before);
  EXPECT_EQ(store->snapshotForTest().Tasks.at("task_a").Result, "[1,2]");
  // A cancelled task counts as completed and also as failed, so one cancellation raises both
  // counters to 1.
  EXPECT_EQ(before["tasks_completed_total"], 1u);
  EXPECT_EQ(before["tasks_failed_total"], 1u);
}

TEST_F(FabricLifecycle, AdminListNewestFirst) {
  loadWithTasks(
      {queued("task_a", "2027-01-15T10:00:00Z", "app.one"), queued("task_b", "2027-01-15T11:00:00Z", "app.two")});
  // The list covers both apps and runs opposite to claiming: the 11:00 task comes before the 10:00
  // one.
  auto all = store->allTasks();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "task_b");
  EXPECT_EQ(all[1].ID, "task_a");
}

// Fabric tasks run by the agent itself: the owner's launch through the route
// table over a real session manager whose consoles are bash shells with the
// fake harness tools on PATH, and the "done" hook that completes the task.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../fabric/store_file_writer.hpp"
#include "fabric/fabric_research.hpp"
#include "fabric/fabric_store.hpp"
#include "fixtures/fakecli.hpp"
#include "harness/custom_harnesses.hpp"
#include "harness/install_status.hpp"
#include "identity/audit.hpp"
#include "route_manager_fixture.hpp"
#include "runs/run_seeding.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/clock.hpp"
#include "util/eventually.hpp"
#include "util/json.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace std::chrono_literals;
using identity_test::kOwner;

// Follows tasks from the store to their result. queued() puts a task in the store and launch()
// claims it through the route; a refusal ends the task as an error, while an accepted launch
// starts a session whose ID becomes the task's RunID. Tests then compare the store snapshot, the
// fake tool's log of arguments and input, and the audit entries. A done report sent through hook()
// finds the task again by its session. The two FabricResearch tests call the prompt builder and
// the harness choice directly, without a host.
constexpr const char* kApp = "com.example.ustrel";

// The arguments of a logged argv line (each written by printf %q).
std::vector<std::string> loggedArgs(const std::string& line) {
  util::ProcessOptions o;
  // The shell itself undoes the %q quoting: `--print it\'s` becomes the two arguments `--print`
  // and `it's`. The "_" fills $0, so that the line arrives as $1, and `set --` keeps a leading
  // dash from being read as an option. Each argument is printed with a NUL behind it, because an
  // argument can hold a line feed but no NUL.
  o.argv = {"bash", "-c", "eval \"set -- $1\"; printf '%s\\0' \"$@\"", "_", line};
  std::string out = util::runProcess(o).out;
  std::vector<std::string> args;
  size_t b = 0;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\0') {
      args.push_back(out.substr(b, i - b));
      b = i + 1;
    }
  return args;
}

// Two lower-case digits per byte, the form in which the fake tool logs what it read: "go" becomes
// "676f". The bytes are taken as unsigned char, since a negative char would give an index outside
// the digit table.
std::string hexOf(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class FabricLaunch : public api_test::RouteManagerFixture {
 protected:
  // The refusal case that asks for "gemini" relies on it not being among these tools.
  FabricLaunch() : RouteManagerFixture({"claude", "codex"}) {}
  void beforeManager() override {
    // The one allowed root for workspaces. The cases with "/etc" and "work/../../x" are refused
    // because they lead outside it.
    setEnv("QUORVEL_BETA_DIFF_ROOTS", dir.file("work"));
    // Cleared, so that a value in the developer's own environment cannot choose the harness.
    setEnv("TARVIK_RESEARCH_HARNESS", std::nullopt);
    std::filesystem::create_directories(dir.file("work/repo"));
    std::ofstream(dir.file("work/notes.txt")) << "x";
    harness::resetWSLCacheForTest();
    std::vector<fabric::fabricTask> old;
    for (const auto& [type, payload] : kOldPayloads) {
      fabric::fabricTask t;
      // Numbered from 1 in the order of kOldPayloads; queued() works out the same ids from the
      // array index.
      t.ID = "task_old_" + std::to_string(old.size() + 1);
      t.AppID = kApp;
      t.Type = type;
      t.Payload = payload;
      // Any other status would make the launch answer 409 before the payload is looked at.
      t.Status = "queued";
      t.CreatedAt = t.UpdatedAt = util::rfc3339Nano(util::now());
      old.push_back(std::move(t));
    }
    std::filesystem::create_directories(dir.file("state"));
    fabric_test::writeStoreWithTasks(dir.file("state/fabric_v1.json"), old);
  }
  // Tasks queued before their payloads were checked as they are now: the
  // store file holds them when the host starts.
  static constexpr std::pair<const char*, const char*> kOldPayloads[] = {
      {"harness.run", R"({"harness_id":5,"task":"t"})"},
      {"harness.run", R"({"harness_id":"researcher","task":"   "})"},
      {"research.bundle", R"({"schema_version":"1.0","query":"q","sources":"x"})"},
  };

  // An ASSERT macro returns from the function it stands in, so a failure here leaves install() and
  // the calling test still goes on.
  static void install(const std::string& body) {
    auto man = harness::manifestFromJSON(json::parse(body)).value();
    ASSERT_TRUE(harness::normalizeHarnessManifest(man));
    ASSERT_TRUE(harness::installCustomHarness(man));
  }

  // A queued task, submitted as the app would; returns its id. A payload
  // the store takes no more is one of the tasks the store file held.
  std::string queued(const std::string& type, const std::string& payload) {
    // Each call uses a key of its own, so the same type and payload can be queued twice in one
    // test and give two separate tasks.
    auto r = fabricStore->createTask(kApp, "launch-key-" + std::to_string(++seq), type, "", payload);
    if (r) return r->task.ID;
    // Both type and payload must match as text. The payload with the blank task stands at index 1,
    // so it gives "task_old_2".
    for (size_t i = 0; i < std::size(kOldPayloads); ++i)
      if (kOldPayloads[i].first == type && kOldPayloads[i].second == payload)
        return "task_old_" + std::to_string(i + 1);
    ADD_FAILURE() << "not queued: " << r.error();
    return "";
  }
  // Returns a copy from a new snapshot, so a task that a test holds on to keeps its old values for
  // a later comparison. An unknown id throws.
  fabric::fabricTask task(const std::string& id) { return fabricStore->snapshotForTest().Tasks.at(id); }

  net::ResponseRecorder launch(const std::string& id) {
    return call("POST", "/api/v1/fabric/tasks/launch?id=" + id, kOwner);
  }
  // Launches and returns the new session's id (the test fails otherwise).
  std::string launched(const std::string& id) {
    auto w = launch(id);
    EXPECT_EQ(w.code(), 200) << w.body();
    json j = json::parse(w.body());
    EXPECT_EQ(j.value("task_id", ""), id);
    return j["run"].value("id", "");
  }
  net::ResponseRecorder hook(const json& body) { return call("POST", "/api/hook", kOwner, body.dump()); }

  std::vector<std::string> logged(const std::string& tool, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& [k, data] : tools->logOf(tool))
      if (k == kind) out.push_back(data);
    return out;
  }
  // A typed line may reach the tool in several reads, so the pieces are joined before a test
  // searches them; a text split between two entries is still found.
  std::string readHex(const std::string& tool) {
    std::string all;
    for (const auto& l : logged(tool, "read")) all += l;
    return all;
  }

  int seq = 0;
};

}  // namespace

// Each refusal has to show in three places: a 400 with the reason, the same reason in the task's
// stored result, and no session started. The cases cover the checks on type, payload, harness,
// workspace and prompt length.
TEST_F(FabricLaunch, RefusalsCompleteTheTaskAsError) {
  install(R"({"id":"researcher","name":"Researcher","entrypoint":"claude"})");
  std::string longQuery(4096, 'q');
  json manySources = json::array();
  // Each address has 20 + 80 = 100 characters, so 64 of them and the 4096-character query make
  // 10,496 characters before the prompt's fixed wording is added. The payload itself still passes
  // the store's checks, so the refusal comes from the launch.
  for (int i = 0; i < 64; ++i) manySources.push_back("https://example.com/" + std::string(80, 's'));
  struct Case {
    std::string type, payload, research, error;
  } cases[] = {
      {"workspace.sync", R"({"schema_version":"1.0","workspace_id":"w","direction":"push"})", "",
       "task type does not have a local executor"},
      {"harness.run", R"({"harness_id":5,"task":"t"})", "", "invalid harness payload"},
      {"harness.run", R"({"harness_id":"researcher","task":"   "})", "", "harness_id and bounded task are required"},
      {"harness.run", R"({"harness_id":"nope","task":"t"})", "", "unknown harness"},
      {"harness.run", json{{"harness_id", "researcher"}, {"task", "t"}, {"workspace", "/etc"}}.dump(), "",
       "workspace outside allowed roots"},
      {"harness.run", json{{"harness_id", "researcher"}, {"task", "t"}, {"workspace", dir.file("work/../../x")}}.dump(),
       "", "workspace outside allowed roots"},
      {"harness.run",
       json{{"harness_id", "researcher"}, {"task", "t"}, {"workspace", dir.file("work/notes.txt")}}.dump(), "",
       "workspace is not a directory"},
      {"research.bundle", R"({"schema_version":"1.0","query":"q","sources":"x"})", "", "invalid research payload"},
      {"research.bundle", R"({"schema_version":"1.0","query":"q"})", "gemini",
       "configured research harness is not installed"},
      // The prompt outgrows the bound of a typed task.
      {"research.bundle", json{{"schema_version", "1.0"}, {"query", longQuery}, {"sources", manySources}}.dump(),
       "researcher", "harness_id and bounded task are required"},
  };
  for (const auto& c : cases) {
    // An empty `research` field means that the setting is absent, not that it is set to an empty
    // text.
    setEnv("TARVIK_RESEARCH_HARNESS", c.research.empty() ? std::nullopt : std::optional<std::string>(c.research));
    std::string id = queued(c.type, c.payload);
    auto w = launch(id);
    EXPECT_EQ(w.code(), 400) << c.payload;
    EXPECT_EQ(w.body(), c.error + "\n");
    auto t = task(id);
    EXPECT_EQ(t.Status, "error");
    // The response body ends in a line feed, but the stored reason does not.
    EXPECT_EQ(t.Result, util::jsonEncode(json{{"error", c.error}}));
    EXPECT_TRUE(t.RunID.empty());
  }
  EXPECT_TRUE(m->List().empty());

  // A finished, unknown or already claimed task is not queued.
  const std::string sync = R"({"schema_version":"1.0","workspace_id":"w","direction":"push"})";
  std::string first = queued("workspace.sync", sync);
  EXPECT_EQ(launch(first).code(), 400);
  // The first launch already ended this task as an error. An unknown id gets the same 409, so the
  // answer does not tell the two apart.
  auto again = launch(first);
  EXPECT_EQ(again.code(), 409);
  EXPECT_EQ(again.body(), "task is not queued\n");
  EXPECT_EQ(launch("task_unknown").code(), 409);
  // Owner-only, POST only.
  auto [plainID, plain] = addDevice("phone", false);
  std::string fresh = queued("workspace.sync", sync);
  EXPECT_EQ(call("POST", "/api/v1/fabric/tasks/launch?id=" + fresh, plain).code(), 403);
  EXPECT_EQ(call("GET", "/api/v1/fabric/tasks/launch?id=" + fresh, kOwner).code(), 405);
  // Neither refused call may claim the task; it can still be launched later.
  EXPECT_EQ(task(fresh).Status, "queued");
}

TEST_F(FabricLaunch, ControlCharactersInTheTaskAreRefused) {
  install(R"({"id":"oneline","name":"One Line","command_templates":{"task":"claude --print {{task}}"}})");
  // 0x03 is what Ctrl-C sends, "\x1b[A" is the up arrow and 0x7f is delete, so a terminal would
  // act on them instead of taking them as text. In these literals a hex escape runs on over any
  // hex digits that follow, so take care with the character after it.
  for (std::string bad : {"stop\x03 now", "\x1b[A up", "erase\x7f", "nul\x01"}) {
    std::string id = queued("harness.run", json{{"harness_id", "oneline"}, {"task", bad}}.dump());
    auto w = launch(id);
    EXPECT_EQ(w.code(), 400) << hexOf(bad);
    EXPECT_EQ(w.body(), "task text holds control characters\n");
    EXPECT_EQ(task(id).Status, "error");
  }
  EXPECT_TRUE(m->List().empty());
}

TEST_F(FabricLaunch, SingleLineTemplateGetsTheQuotedTaskAndTypesNothing) {
  install(R"({"id":"oneline","name":"One Line","command_templates":{"task":"claude --print {{task}}"}})");
  std::string pwn = dir.file("pwned");
  // A line feed is allowed; a quote is closed and reopened around, and
  // nothing in the text reaches the shell as syntax.
  std::string text = "it's \"x\" $HOME `touch " + pwn + "1` $(touch " + pwn + "2); touch " + pwn + "3\nnext line";
  std::string id = queued("harness.run", json{{"harness_id", "oneline"}, {"task", text}, {"title", " Fix "}}.dump());
  auto w = launch(id);
  ASSERT_EQ(w.code(), 200) << w.body();
  json run = json::parse(w.body())["run"];
  std::string sid = run.value("id", "");
  // The payload's title " Fix " comes back trimmed.
  EXPECT_EQ(run.value("title", ""), "Fix");
  EXPECT_EQ(run.value("harness_id", ""), "oneline");
  EXPECT_EQ(run.value("role", ""), std::string("fabric:") + kApp);
  // The run points to its task here, and the task points back through RunID.
  EXPECT_EQ(run.value("parent_run_id", ""), id);
  auto t = task(id);
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.RunID, sid);

  // The console's shell starts the tool some time after the launch has answered, hence the wait;
  // the screen text is printed if the tool never starts.
  ASSERT_TRUE(eventually([&] { return !logged("claude", "argv").empty(); })) << m->Get(sid)->previewText(30);
  // The whole text arrives as one argument, with its quotes and its line feed intact.
  EXPECT_EQ(loggedArgs(logged("claude", "argv")[0]), (std::vector<std::string>{"--print", text}));
  // Waiting for "ready" first gives the check on typed input its meaning: before that point, an
  // empty log could just mean that nothing had been typed yet.
  ASSERT_TRUE(eventually([&] { return m->Get(sid)->record().get().taskState == "ready"; }));
  EXPECT_EQ(readHex("claude"), "");
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(std::filesystem::exists(pwn + std::to_string(i))) << i;

  bool audited = false;
  // The detail is the task's id, a space and the session's id, and this entry carries no IP.
  for (const auto& e : auditLog->entries())
    if (e.Action == "fabric.harness.launch" && e.Detail == id + " " + sid && e.IP.empty()) audited = true;
  EXPECT_TRUE(audited);
}

TEST_F(FabricLaunch, TwoLineTemplateTypesTheSecondLineInTheWorkspace) {
  // The first line of the template is the command to start, and the second is typed into the
  // running tool. The task therefore never appears among the arguments.
  install(R"({"id":"twoline","name":"Two Line","command_templates":{"task":"claude --fast\ngo: {{task}}"}})");
  std::string id =
      queued("harness.run",
             json{{"harness_id", "twoline"}, {"task", " fix the bug "}, {"workspace", dir.file("work/repo")}}.dump());
  std::string sid = launched(id);
  ASSERT_FALSE(sid.empty());
  auto s = m->Get(sid);
  // Without a title in the payload, the harness name and the app's id make one.
  EXPECT_EQ(s->record().get().title, std::string("Two Line - ") + kApp);
  // Compared in canonical form, because the test's folder may itself be reached through a symbolic
  // link.
  EXPECT_EQ(s->record().get().workspace, std::filesystem::canonical(dir.file("work/repo")).string());
  ASSERT_TRUE(eventually([&] { return !logged("claude", "argv").empty(); })) << s->previewText(30);
  EXPECT_EQ(loggedArgs(logged("claude", "argv")[0]), (std::vector<std::string>{"--fast"}));
  // The task " fix the bug " is trimmed before it goes into the template. This is a search and not
  // an exact match, since other bytes may come before or after the text.
  ASSERT_TRUE(eventually([&] { return readHex("claude").find(hexOf("go: fix the bug")) != std::string::npos; }))
      << readHex("claude");
  // Enter may reach the tool as a carriage return, or as a line feed if the terminal translates
  // it, so both endings pass.
  EXPECT_TRUE(eventually([&] { return readHex("claude").ends_with("0d") || readHex("claude").ends_with("0a"); }));
}

TEST_F(FabricLaunch, DoneHookCompletesTheBoundTaskOnce) {
  install(R"({"id":"researcher","name":"Researcher","entrypoint":"claude"})");
  // The spaces around the id have to be ignored for the launch below to find the harness.
  setEnv("TARVIK_RESEARCH_HARNESS", " researcher ");
  std::string research = queued("research.bundle", R"({"schema_version":"1.0","query":"Which queue?"})");
  std::string rsid = launched(research);
  ASSERT_FALSE(rsid.empty());
  {
    auto s = m->Get(rsid);
    EXPECT_EQ(s->record().get().title, std::string("Ustrel research - ") + kApp);
  }
  std::string plainRun = queued("harness.run", R"({"harness_id":"researcher","task":"tidy up"})");
  std::string psid = launched(plainRun);
  ASSERT_FALSE(psid.empty());

  // An error report, and a done report of a session without a task, leave
  // the tasks running.
  EXPECT_EQ(hook({{"session", psid}, {"type", "error"}, {"summary", "boom"}}).code(), 200);
  // A session made by hand belongs to no task, so its done report has nothing to complete.
  auto other = m->Create("bash", "other", "", "", 80, 24);
  ASSERT_TRUE(other);
  EXPECT_EQ(hook({{"session", (*other)->ID}, {"type", "done"}, {"summary", "x"}}).code(), 200);
  EXPECT_EQ(task(plainRun).Status, "running");
  EXPECT_EQ(task(research).Status, "running");

  EXPECT_EQ(hook({{"session", rsid}, {"type", "done"}, {"summary", "found 3 <sources>"}}).code(), 200);
  auto t = task(research);
  EXPECT_EQ(t.Status, "done");
  // The expected text comes from the encoder as well, because results are compared as text and the
  // angle brackets must be written the same way.
  EXPECT_EQ(t.Result, util::jsonEncode(json{{"summary", "found 3 <sources>"}}));
  auto ev = fabricStore->snapshotForTest().Evidence;
  // A finished research task leaves exactly one piece of evidence, and the task and the evidence
  // name each other.
  ASSERT_EQ(ev.size(), 1u);
  const auto& e = ev.begin()->second;
  EXPECT_EQ(t.EvidenceIDs, std::vector<std::string>{e.ID});
  EXPECT_EQ(e.AppID, kApp);
  EXPECT_EQ(e.TaskID, research);
  EXPECT_EQ(e.Kind, "research.run_summary");
  EXPECT_EQ(json::parse(e.Payload), (json{{"run_id", rsid}, {"summary", "found 3 <sources>"}}));

  // The same report again changes nothing.
  EXPECT_EQ(hook({{"session", rsid}, {"type", "done"}, {"summary", "again"}}).code(), 200);
  auto after = task(research);
  EXPECT_EQ(after.Result, t.Result);
  // An equal time shows that the repeated report did not touch the record at all, rather than
  // writing the same values again.
  EXPECT_EQ(after.UpdatedAt, t.UpdatedAt);
  EXPECT_EQ(fabricStore->snapshotForTest().Evidence.size(), 1u);

  // A status report saying done completes a harness task, without evidence.
  EXPECT_EQ(hook({{"session", psid}, {"type", "status"}, {"state", "completed"}, {"summary", "tidied"}}).code(), 200);
  EXPECT_EQ(task(plainRun).Status, "done");
  EXPECT_EQ(task(plainRun).Result, R"({"summary":"tidied"})");
  EXPECT_TRUE(task(plainRun).EvidenceIDs.empty());
  int completions = 0;
  for (const auto& a : auditLog->entries())
    if (a.Action == "fabric.task.auto_complete") ++completions;
  // Three reports said done for a bound session, but the repeated one adds no entry: one
  // completion for the research task and one for the harness task.
  EXPECT_EQ(completions, 2);
}

TEST(FabricResearch, PromptParts) {
  std::string tail =
      " investigation steps. Prefer primary sources, distinguish facts from inference, and finish with a concise "
      "synthesis plus a citation list containing direct URLs. Do not perform purchases, send messages, change "
      "credentials, or modify source code.";
  // The query and the sources go in as given: the spaces around " Why? " stay, and the second
  // source has two spaces after its dash.
  EXPECT_EQ(fabric::researchTaskPrompt("1.0", " Why? ", {"https://a.example/x", " http://b.example"}, 5),
            "Research this question for Ustrel:\n\n Why? \n\nSeed sources (verify them; do not assume they are "
            "correct):\n- https://a.example/x\n-  http://b.example\n\nUse at most 5" +
                tail);
  // A step count of 0 is replaced by the default of 12, and an empty source list gets a sentence
  // of its own instead of an empty list.
  EXPECT_EQ(fabric::researchTaskPrompt("1.0", "Why?", {}, 0),
            "Research this question for Ustrel:\n\nWhy?\n\nNo seed sources were supplied. Discover relevant primary "
            "sources.\n\nUse at most 12" +
                tail);
}

TEST(FabricResearch, HarnessChoice) {
  harness::resetWSLCacheForTest();
  {
    // The block limits how long these tools are on PATH; if they were still there below, codex
    // would be chosen again and "gemini" would never be reached.
    fakecli::FakeTools tools({"claude", "codex"});
    struct Case {
      std::optional<std::string> setting;
      std::string want;  // harness id, or the error
    } cases[] = {{std::nullopt, "codex"},
                 {"", "codex"},
                 {" claude-code ", "claude-code"},
                 {"gemini", "configured research harness is not installed"},
                 {"no-such", "configured research harness is not installed"}};
    // With claude and codex both present, an unset or empty setting picks codex. A setting that
    // names a missing or unknown harness is an error, with no fallback to an installed one.
    for (const auto& c : cases) {
      env::ScopedOverride o("TARVIK_RESEARCH_HARNESS", c.setting);
      auto h = fabric::researchHarness();
      // The chosen id and the error text share one string, so a single table covers both outcomes.
      EXPECT_EQ(h ? h->ID : h.error(), c.want) << c.setting.value_or("(unset)");
    }
  }
  env::ScopedOverride o("TARVIK_RESEARCH_HARNESS", std::nullopt);
  {
    fakecli::FakeTools gemini({"gemini"});
    auto h = fabric::researchHarness();
    EXPECT_EQ(h ? h->ID : h.error(), "gemini");
  }
  // A tool is present, but not one that research can use, so the choice fails instead of taking
  // whatever it finds.
  fakecli::FakeTools none({"grok"});
  auto h = fabric::researchHarness();
  EXPECT_EQ(h ? h->ID : h.error(), "no supported research harness is installed");
}

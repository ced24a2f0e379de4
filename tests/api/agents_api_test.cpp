// The agent run routes over a real session manager whose consoles are bash
// shells, with the fake harness tools first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "../identity/access_fixture.hpp"
#include "api/runs/agents_api.hpp"
#include "fixtures/instant_auth_checks.hpp"
#include "harness/health.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/live_connections.hpp"
#include "net/mux.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "notify/notifier.hpp"
#include "realcli_fixtures.hpp"
#include "runs/run_seeding.hpp"
#include "runs/task_envelope.hpp"
#include "runs/task_text.hpp"
#include "session/manager.hpp"
#include "session/session_start.hpp"
#include "util/eventually.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;
using identity_test::kOwner;

class AgentsApiTest : public identity_test::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    home = dir.file("home");
    logDir = dir.file("log");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(logDir);
    std::string fake = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/fakecli";
    setEnv("PATH", fake + ":" + env::get("PATH"));
    setEnv("HOME", home);
    setEnv("SHELL", "/bin/bash");
    setEnv("XDG_STATE_HOME", dir.file("xdg"));
    setEnv("QUORVEL_BETA_STATE", dir.file("sessions"));
    setEnv("FAKECLI_LOG", logDir);
    setEnv("ANTHROPIC_API_KEY", std::nullopt);
    setEnv("PS1", "$ ");
    runs::resetTrevaskReplayForTest();
    // The gates read the sign-in checks' answers at once: these tests are
    // about the runs, not about how long a check's process takes.
    checks.emplace();
    m = session::NewManager();
  }
  void TearDown() override {
    for (const auto& s : m->List()) m->Remove(s->ID);
    // A run's seeder holds its session, whose console lives on the
    // manager's loops: it must be done before they go.
    EXPECT_TRUE(runs::waitSeedersDone(10s));
    m.reset();
    checks.reset();
    AccessFixture::TearDown();
  }

  void signIn() {
    std::filesystem::create_directories(home + "/.claude");
    std::ofstream(home + "/.claude/.credentials.json") << "{}";
  }

  using H = void (*)(session::Manager&, net::ResponseWriter&, net::Request&);
  net::ResponseRecorder call(H h, std::string method, std::string target, std::string body = "",
                             std::string token = kOwner) {
    net::ResponseRecorder w;
    auto r = net::makeRequest(std::move(method), std::move(target), std::move(body));
    r.headers.set("Authorization", "Bearer " + token);
    identity::attachStores(r, stores);
    h(*m, w, r);
    return w;
  }
  static json body(const net::ResponseRecorder& w) { return util::jsonDecodeFirst(w.body()).value_or(json()); }
  json create(const json& req, int want = 200) {
    auto w = call(handleAgentRuns, "POST", "/api/agents/runs", req.dump());
    EXPECT_EQ(w.code(), want) << w.body();
    return body(w);
  }
  json runOf(const std::string& id) {
    return body(call(handleAgentInspect, "GET", "/api/agents/inspect?id=" + id)).value("run", json());
  }
  json action(const json& req, int want = 200) {
    auto w = call(handleAgentActions, "POST", "/api/agents/actions", req.dump());
    EXPECT_EQ(w.code(), want) << req.dump() << " " << w.body();
    return body(w);
  }
  std::vector<std::string> logLines(const std::string& tool, const std::string& kind) {
    std::vector<std::string> out;
    auto data = util::readFile(logDir + "/" + tool + ".log", 1 << 20);
    if (!data) return out;
    for (const auto& line : util::split(*data, "\n")) {
      auto parts = util::split(line, "\t");
      if (parts.size() >= 4 && parts[0] == kind) out.push_back(std::string(parts[3]));
    }
    return out;
  }
  // The bursts the tool read, as hex, each between "|" marks. The tool's terminal
  // turns a typed CR into LF (icrnl); it is shown as the CR that was typed.
  std::string readHex(const std::string& tool) {
    std::string all = "|";
    for (const auto& l : logLines(tool, "read")) {
      for (size_t i = 0; i + 1 < l.size(); i += 2) all += l.compare(i, 2, "0a") == 0 ? "0d" : l.substr(i, 2);
      all += "|";
    }
    return all;
  }
  bool sawRead(const std::string& tool, const std::string& hex) {
    return eventually([&] { return readHex(tool).find(hex) != std::string::npos; });
  }
  // A claude-code run whose task has been typed.
  std::string claudeRun(const std::string& task) {
    signIn();
    json r = create({{"harness_id", "claude-code"}, {"task", task}});
    std::string id = r.value("id", "");
    EXPECT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "submitted"; })) << runOf(id).dump();
    EXPECT_TRUE(eventually([&] { return readHex("claude").ends_with("|0d|"); })) << readHex("claude");
    return id;
  }

  std::string home, logDir;
  std::optional<fakecli::InstantAuthChecks> checks;
  session::ManagerPtr m;
};

// The arguments of a logged argv line (each written by printf %q).
std::vector<std::string> loggedArgs(const std::string& line) {
  util::ProcessOptions o;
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

TEST_F(AgentsApiTest, OpencodeTaskArrivesAsExactlyOneArgument) {
  std::string pwn = dir.file("pwned");
  std::string task =
      "it's \xE2\x80\x99 \"x\" & | ; $(touch " + pwn + "1) `touch " + pwn + "2` %PATH% a\x03; touch " + pwn + "3";
  json r = create({{"harness_id", "opencode"}, {"task", task}});
  EXPECT_EQ(r["run"].value("harness_id", ""), "opencode");
  std::vector<std::string> want = {"run", runs::runTaskText(task)};
  // The model catalog also runs "opencode models" in the background; only
  // the launches count here.
  auto launches = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : logLines("opencode", "argv"))
      if (auto args = loggedArgs(line); !args.empty() && args[0] == "run") out.push_back(args);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !launches().empty(); })) << m->Get(r.value("id", ""))->previewText(30);
  EXPECT_EQ(launches()[0], want);
  // The shell runs what it is given in order: once the tool has left and a
  // marker typed after it has run, anything the launch line could have
  // smuggled in (before or after the tool) has run too.
  auto s = m->Get(r.value("id", ""));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write("/exit\r"));
  ASSERT_TRUE(s->Write("echo after-$((6*7))\r"));
  ASSERT_TRUE(eventually([&] { return s->previewText(30).find("after-42") != std::string::npos; }))
      << s->previewText(30);
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(std::filesystem::exists(pwn + std::to_string(i))) << i;
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(AgentsApiTest, ClaudeTaskTypedAfterTheBannerAndCompletedByADoneHook) {
  std::string id = claudeRun("hello world");
  // The text and its Enter arrive as separate writes.
  EXPECT_TRUE(sawRead("claude", "|68656c6c6f20776f726c64|0d|")) << readHex("claude");
  json run = runOf(id);
  EXPECT_EQ(run.value("task_state", ""), "submitted");
  EXPECT_EQ(run.value("task_accepted", false), true);
  EXPECT_EQ(run.value("phase", ""), "running");
  notify::processNotifier().emitTagged(id, "done", "finished", "", "", "", 0);
  run = runOf(id);
  EXPECT_EQ(run.value("phase", ""), "completed");
  EXPECT_EQ(run.value("completion_source", ""), "done_hook");
  EXPECT_EQ(run.value("completion_confidence", ""), "precise");
  EXPECT_EQ(run.value("contract_version", ""), "zembrak.run.v1");
  EXPECT_FALSE(run.contains("task"));
}

std::string realScreen(const std::string& name) { return realCLIPath(name); }

// Today's first run in a new folder: Claude Code asks whether the folder is
// trusted, with "No, exit" chosen. The run stops there with the question
// named and the task kept; nothing is typed into the question.
TEST_F(AgentsApiTest, TodaysTrustQuestionStopsTheRunWithTheTaskKept) {
  signIn();
  setEnv("FAKECLI_CLAUDE_SCREEN_FILE", realScreen("screen-claude-trust.bin"));
  json r = create({{"harness_id", "claude-code"}, {"task", "fix the tests"}});
  std::string id = r.value("id", "");
  ASSERT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "blocked"; })) << runOf(id).dump();
  json run = runOf(id);
  EXPECT_EQ(run.value("task_blocked_by", ""), "workspace_trust") << m->Get(id)->previewText(30);
  EXPECT_EQ(run.value("phase", ""), "waiting_approval");
  EXPECT_EQ(run.value("task", ""), "fix the tests");
  // The run follows the question until the session goes: nothing is typed
  // into it meanwhile.
  m->Remove(id);
  EXPECT_TRUE(runs::waitSeedersDone(10s));
  EXPECT_EQ(readHex("claude"), "|");
}

// A screen that never shows the harness ready (Claude Code's first run
// offline greets, then has no prompt) gets nothing typed: past the
// deadline the run says the deadline passed, and keeps its task.
TEST_F(AgentsApiTest, AScreenNeverReadyKeepsItsTaskPastTheDeadline) {
  signIn();
  setEnv("FAKECLI_CLAUDE_SCREEN_FILE", realScreen("screen-claude-offline-first-run.bin"));
  json r = create({{"harness_id", "claude-code"}, {"task", "fix the tests"}});
  std::string id = r.value("id", "");
  ASSERT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "blocked"; }, 30s)) << runOf(id).dump();
  json run = runOf(id);
  EXPECT_EQ(run.value("task_blocked_by", ""), "ready_timeout");
  EXPECT_EQ(run.value("task", ""), "fix the tests");
  EXPECT_FALSE(run.value("task_accepted", false));
  EXPECT_EQ(readHex("claude"), "|");
}

// Codex shows its prompt, takes the text into its input box and leaves the
// first Enter unanswered. The run is not "submitted" while the text sits
// there: it presses Enter again, and reports the task once Codex took it.
TEST_F(AgentsApiTest, CodexHoldingTheTaskGetsAnotherEnter) {
  setEnv("FAKECLI_CODEX_SCREEN_FILE", realScreen("screen-codex-ready.bin"));
  setEnv("FAKECLI_CODEX_PROMPT", "\\r\\n\u203a ");
  setEnv("FAKECLI_CODEX_BOX", "1");
  setEnv("FAKECLI_CODEX_HOLD_ENTERS", "1");
  setEnv("FAKECLI_CODEX_ROLLOUT", "0");
  json r = create({{"harness_id", "codex"}, {"task", "say hello"}});
  std::string id = r.value("id", "");
  session::SessionPtr s = m->Get(id);
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return readHex("codex").find("|0d|") != std::string::npos; })) << readHex("codex");
  // Held: the text is still in the box, and the run does not claim it.
  EXPECT_NE(runOf(id).value("task_state", ""), "submitted");
  ASSERT_TRUE(eventually([&] { return s->previewText(30).find("fake codex got: say hello") != std::string::npos; }))
      << s->previewText(30);
  ASSERT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "submitted"; })) << runOf(id).dump();
  EXPECT_EQ(s->record().get().taskSubmitSource, "already_ready");
  // The tool logs a burst once it has acted on it.
  EXPECT_TRUE(eventually([&] {
    std::string hex = readHex("codex");
    return hex.find("|0d|") != hex.rfind("|0d|");
  })) << "two Enters: "
      << readHex("codex");
}

// A harness that never takes the task stops the run after its Enters, with
// the reason, instead of reporting it submitted.
TEST_F(AgentsApiTest, ATaskNeverTakenIsNotReportedSubmitted) {
  setEnv("FAKECLI_CODEX_SCREEN_FILE", realScreen("screen-codex-ready.bin"));
  setEnv("FAKECLI_CODEX_PROMPT", "\\r\\n\u203a ");
  setEnv("FAKECLI_CODEX_BOX", "1");
  setEnv("FAKECLI_CODEX_HOLD_ENTERS", "99");
  setEnv("FAKECLI_CODEX_ROLLOUT", "0");
  json r = create({{"harness_id", "codex"}, {"task", "say hello"}});
  std::string id = r.value("id", "");
  ASSERT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "blocked"; }, 30s)) << runOf(id).dump();
  json run = runOf(id);
  EXPECT_EQ(run.value("task_blocked_by", ""), "submit_unconfirmed");
  EXPECT_EQ(run.value("task", ""), "say hello");
  EXPECT_FALSE(run.value("task_accepted", false));
}

// Codex draws its prompt, takes the task's Enter, and only then asks whether
// to trust the new folder (marking the question with its own state
// sequence): the run is stopped at the question, never "submitted". Once
// the user trusts the folder and Codex shows its prompt again, the kept
// task goes in as on a first start and the run's phase follows.
TEST_F(AgentsApiTest, AQuestionAfterThePromptStopsTheRunUntilTheUserIsPastIt) {
  setEnv("FAKECLI_CODEX_SCREEN_FILE", realScreen("screen-codex-ready.bin"));
  setEnv("FAKECLI_CODEX_FIRST_REPLY_FILE", realScreen("screen-codex-trust-over-prompt.bin"));
  setEnv("FAKECLI_CODEX_FIRST_REPLY_SLEEP", "0.5");  // as Codex asked, half a second after the Enter
  setEnv("FAKECLI_CODEX_REPLY_FILE", realScreen("screen-codex-ready.bin"));
  setEnv("FAKECLI_CODEX_PROMPT", "\\r\\n\u203a ");
  setEnv("FAKECLI_CODEX_BOX", "1");
  setEnv("FAKECLI_CODEX_ROLLOUT", "0");
  json r = create({{"harness_id", "codex"}, {"task", "say hello"}});
  std::string id = r.value("id", "");
  session::SessionPtr s = m->Get(id);
  ASSERT_TRUE(s);
  std::set<std::string> states;
  ASSERT_TRUE(eventually([&] {
    std::string st = runOf(id).value("task_state", "");
    states.insert(st);
    return st == "blocked";
  })) << runOf(id).dump();
  EXPECT_FALSE(states.contains("submitted"));
  json run = runOf(id);
  EXPECT_EQ(run.value("task_blocked_by", ""), "workspace_trust") << s->previewText(30);
  EXPECT_EQ(run.value("phase", ""), "waiting_approval");
  EXPECT_EQ(run.value("task", ""), "say hello");
  // The user trusts the folder; Codex starts over with its prompt.
  s->Write("1\r");
  ASSERT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "submitted"; }, 30s)) << runOf(id).dump();
  run = runOf(id);
  EXPECT_EQ(run.value("task_blocked_by", ""), "");
  EXPECT_NE(run.value("phase", ""), "waiting_approval");
  EXPECT_TRUE(run.value("task_accepted", false));
  // Typed once before the question, once after it.
  const std::string task = "|7361792068656c6c6f|";
  std::string hex = readHex("codex");
  EXPECT_NE(hex.find(task), hex.rfind(task)) << hex;
}

// A harness that exits at its start-up question (the user chose to leave)
// ends the run as exited: nothing is left to approve.
TEST_F(AgentsApiTest, AHarnessThatExitsAtItsQuestionEndsTheRun) {
  signIn();
  setEnv("FAKECLI_CLAUDE_SCREEN_FILE", realScreen("screen-claude-trust.bin"));
  setEnv("FAKECLI_CLAUDE_EXIT_AFTER", "4");
  setEnv("FAKECLI_CLAUDE_EXIT", "1");
  json r = create({{"harness_id", "claude-code"}, {"task", "fix the tests"}});
  std::string id = r.value("id", "");
  ASSERT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "blocked"; })) << runOf(id).dump();
  EXPECT_EQ(runOf(id).value("task_blocked_by", ""), "workspace_trust");
  ASSERT_TRUE(eventually([&] { return runOf(id).value("phase", "") == "exited"; }, 30s)) << runOf(id).dump();
  json run = runOf(id);
  EXPECT_EQ(run.value("task_blocked_by", ""), "harness_exited");
  EXPECT_FALSE(run.value("needs_action", true));
  EXPECT_EQ(run.value("task", ""), "fix the tests");
  EXPECT_EQ(readHex("claude"), "|");
}

// The harness greets and ends at start (Claude Code's first run offline:
// its welcome, then "Unable to connect"). The task is never typed, into the
// harness or the shell left behind: the run says the harness exited, in its
// phase too, and keeps the task text.
TEST_F(AgentsApiTest, AHarnessGoneBeforeItsTaskLeavesTheTaskUntyped) {
  signIn();
  setEnv("FAKECLI_CLAUDE_SCREEN_FILE", realScreen("screen-claude-offline-first-run.bin"));
  setEnv("FAKECLI_CLAUDE_EXIT_AFTER", "1.5");
  setEnv("FAKECLI_CLAUDE_EXIT", "1");
  json r = create({{"harness_id", "claude-code"}, {"task", "echo typed-into-the-shell > " + dir.file("leak")}});
  std::string id = r.value("id", "");
  ASSERT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "blocked"; })) << runOf(id).dump();
  json run = runOf(id);
  EXPECT_EQ(run.value("task_blocked_by", ""), "harness_exited");
  EXPECT_EQ(run.value("phase", ""), "exited");
  EXPECT_EQ(run.value("task", ""), "echo typed-into-the-shell > " + dir.file("leak"));
  EXPECT_FALSE(run.value("task_accepted", false));
  EXPECT_EQ(run.value("completion_source", ""), "");
  // A "done" of the shell left behind does not complete a task never typed.
  notify::processNotifier().emitTagged(id, "done", "prompt back", "", "", "", 0);
  EXPECT_EQ(runOf(id).value("phase", ""), "exited");
  // Once the run's seeder is done nothing more is typed for it.
  EXPECT_TRUE(runs::waitSeedersDone(10s));
  EXPECT_FALSE(std::filesystem::exists(dir.file("leak")));
  EXPECT_EQ(readHex("claude"), "|");
}

// The harness takes the text and ends before the Enter: the Enter is not
// sent to the shell left behind, and the run says the harness exited.
TEST_F(AgentsApiTest, AHarnessGoneBeforeTheEnterGetsNoEnter) {
  signIn();
  setEnv("FAKECLI_CLAUDE_EXIT_ON_INPUT", "1");
  setEnv("FAKECLI_CLAUDE_EXIT", "1");
  json r = create({{"harness_id", "claude-code"}, {"task", "fix the tests"}});
  std::string id = r.value("id", "");
  ASSERT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "blocked"; })) << runOf(id).dump();
  json run = runOf(id);
  EXPECT_EQ(run.value("task_blocked_by", ""), "harness_exited");
  EXPECT_EQ(run.value("phase", ""), "exited");
  EXPECT_EQ(readHex("claude"), "|66697820746865207465737473|");
  // The shell left behind shows its prompt once: no Enter reached it.
  EXPECT_TRUE(runs::waitSeedersDone(10s));
  int prompts = 0;
  for (const auto& line : util::split(m->Get(id)->previewText(30), "\n")) {
    std::string_view l = util::trimSpace(line);
    prompts += l.ends_with('$') || l.ends_with('#');
  }
  EXPECT_EQ(prompts, 1) << m->Get(id)->previewText(30);
}

// A sign-in run follows the sign-in command: one that ends with the
// harness still not signed in (offline, say) stops the run with the reason,
// one that leaves it signed in makes the run ready.
TEST_F(AgentsApiTest, ASignInRunIsReadyOnlyOnceTheSignInPassed) {
  struct Case {
    const char* loginExit;
    const char* statusExit;
    const char* state;
    const char* source;
  } cases[] = {
      {"1", "1", "blocked", "sign_in_failed"},
      {"0", "0", "ready", "signed_in"},
  };
  for (const auto& c : cases) {
    harness::resetAuthCachesForTest();
    setEnv("FAKECLI_CODEX_LOGIN_DEVICE_AUTH_SLEEP", "1");
    setEnv("FAKECLI_CODEX_LOGIN_DEVICE_AUTH_ERR", "Error: error sending request for url (https://auth.openai.com)\n");
    setEnv("FAKECLI_CODEX_LOGIN_DEVICE_AUTH_EXIT", c.loginExit);
    setEnv("FAKECLI_CODEX_LOGIN_STATUS_EXIT", c.statusExit);
    json r = create({{"harness_id", "codex"}, {"setup_auth", true}});
    std::string id = r.value("id", "");
    ASSERT_TRUE(eventually([&] {
      std::string st = runOf(id).value("task_state", "");
      return st == "blocked" || st == "ready";
    })) << runOf(id).dump();
    json run = runOf(id);
    EXPECT_EQ(run.value("task_state", ""), c.state) << c.loginExit;
    EXPECT_EQ(m->Get(id)->record().get().taskSubmitSource, c.source);
    m->Remove(id);
  }
}

// Only the sign-in command's outcome decides a sign-in run: the harness
// was signed in all the while its login ran (a check then passes), and the
// login ended by removing those credentials, as an offline device sign-in
// does. The run fails; it never said ready while the login ran.
TEST_F(AgentsApiTest, ASignInRunIsDecidedOnlyAfterItsSignInCommandEnded) {
  const std::string creds = home + "/.codex/auth.json";
  std::filesystem::create_directories(home + "/.codex");
  std::ofstream(creds) << "{}";
  harness::AuthChecks fromCreds;
  fromCreds.codex = [creds](const std::string&) { return harness::AuthAnswer{std::filesystem::exists(creds), true}; };
  harness::setAuthChecks(fromCreds);
  // With no setting of its own the fake's login runs in its interactive
  // mode until it is told to exit.
  for (const char* k : {"SLEEP", "ERR", "EXIT", "OUT"})
    setEnv(std::string("FAKECLI_CODEX_LOGIN_DEVICE_AUTH_") + k, std::nullopt);
  json r = create({{"harness_id", "codex"}, {"setup_auth", true}});
  std::string id = r.value("id", "");
  auto s = m->Get(id);
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return s->previewText(30).find("OpenAI Codex (fake)") != std::string::npos; }))
      << s->previewText(30);
  // A run that looked while the login ran said ready within one check
  // (2 s); this one waits for the login however long it runs.
  EXPECT_FALSE(eventually([&] { return runOf(id).value("task_state", "") == "ready"; }, 5s));
  std::filesystem::remove(creds);
  EXPECT_TRUE(s->Write("exit\r"));
  ASSERT_TRUE(eventually([&] {
    std::string st = runOf(id).value("task_state", "");
    return st == "blocked" || st == "ready";
  })) << runOf(id).dump();
  EXPECT_EQ(runOf(id).value("task_state", ""), "blocked");
  EXPECT_EQ(s->record().get().taskSubmitSource, runs::kSignInFailed);
  EXPECT_TRUE(s->record().get().signIn);
}

// A sign-in check that has not finished (a busy machine, a check still
// running in the background) is unknown: it refuses no run, where a known
// "not signed in" does.
TEST_F(AgentsApiTest, AnUnfinishedSignInCheckRefusesNoRun) {
  struct Case {
    harness::AuthAnswer answer;
    int code;
  } cases[] = {
      {{false, false, true}, 200},
      {{false, true, false}, 409},
      {{true, true, false}, 200},
  };
  for (const auto& c : cases) {
    harness::resetAuthCachesForTest();
    harness::AuthChecks fixed;
    fixed.codex = [a = c.answer](const std::string&) { return a; };
    harness::setAuthChecks(fixed);
    json r = create({{"harness_id", "codex"}}, c.code);
    if (c.code == 409) {
      EXPECT_EQ(r.value("error", ""), "provider_auth_required");
    } else {
      EXPECT_FALSE(r.value("id", "").empty()) << r.dump();
    }
  }
}

TEST_F(AgentsApiTest, DryRunComesBeforeTheGates) {
  json req = {{"harness_id", "claude-code"}, {"task", "t"}, {"dry_run", true}, {"model", "opus"}};
  json plan = create(req)["plan"];
  EXPECT_EQ(plan.value("command", ""), "claude --model opus");
  EXPECT_EQ(plan.value("task", false), true);
  EXPECT_EQ(m->List().size(), 0u);
  req["confirm"] = true;
  auto w = call(handleAgentRuns, "POST", "/api/agents/runs", req.dump());
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  json gate = body(w);
  EXPECT_EQ(gate.value("error", ""), "provider_auth_required");
  EXPECT_EQ(gate.value("state", ""), "auth_required");
  EXPECT_EQ(gate.value("message", ""), "Claude Code needs sign-in on this PC");
  // The credential variable in "env" passes the sign-in gate.
  req.erase("dry_run");
  req["env"] = {{"ANTHROPIC_API_KEY", "k"}};
  create(req);
}

TEST_F(AgentsApiTest, CreationErrors) {
  struct Case {
    std::string body;
    int code;
    std::string text;
  } cases[] = {
      {"[1]", 400, "bad request\n"},
      {R"({"fan_out":[{"harness_id":"codex"}]})", 400, "fan-out is not available in this build\n"},
      {R"({"harness_id":"nope"})", 400, "unknown harness\n"},
      {R"({"task_envelope":"abc"})", 403, "invalid Trevask task envelope\n"},
  };
  for (const auto& c : cases) {
    auto w = call(handleAgentRuns, "POST", "/api/agents/runs", c.body);
    EXPECT_EQ(w.code(), c.code) << c.body;
    EXPECT_EQ(w.body(), c.text) << c.body;
  }
  EXPECT_EQ(call(handleAgentRuns, "PUT", "/api/agents/runs").code(), 405);
  // "env" carries only the tool's own key variables: any other is refused
  // by name, not dropped while the run starts without it.
  for (const char* key : {"HOME", "CLAUDE_CONFIG_DIR", "ANTHROPIC_BASE_URL"}) {
    json req = {{"harness_id", "claude-code"}, {"env", {{"ANTHROPIC_API_KEY", "k"}, {key, "v"}}}};
    auto w = call(handleAgentRuns, "POST", "/api/agents/runs", req.dump());
    EXPECT_EQ(w.code(), 400) << key;
    EXPECT_TRUE(
        w.body().starts_with("env variable \"" + std::string(key) + "\" is not passed to claude-code; it takes only "))
        << w.body();
    EXPECT_NE(w.body().find("ANTHROPIC_API_KEY"), std::string::npos) << w.body();
  }
  auto empty = call(handleAgentRuns, "POST", "/api/agents/runs",
                    json{{"harness_id", "claude-code"}, {"env", {{"ANTHROPIC_API_KEY", ""}}}}.dump());
  EXPECT_EQ(empty.code(), 400);
  EXPECT_EQ(empty.body(),
            "env variable \"ANTHROPIC_API_KEY\": the value is empty, longer than 4096 bytes or holds a NUL\n");
  EXPECT_TRUE(m->List().empty());
}

TEST_F(AgentsApiTest, SessionLimit) {
  for (int i = 0; i < session::kMaxSessions; ++i) {
    auto s = std::make_shared<session::Session>(sesstest::archivedStart());
    s->ID = "s" + std::to_string(100 + i);
    ASSERT_TRUE(m->adopt(s));
  }
  auto w = call(handleAgentRuns, "POST", "/api/agents/runs", "");
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.body(), "session limit reached\n");
  EXPECT_EQ(m->List().size(), size_t(session::kMaxSessions));
}

TEST_F(AgentsApiTest, EmptyBodyIsAPlainShellRun) {
  json r = create(json::object());
  EXPECT_EQ(r["run"].value("title", ""), "Agent run");
  EXPECT_EQ(r["run"].value("shell", ""), "cmd");
  EXPECT_FALSE(r["run"].contains("command"));
  auto runs = body(call(handleAgentRuns, "GET", "/api/agents/runs"))["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].value("id", ""), r.value("id", ""));

  // ?id= names one run: the list holds that run alone.
  json other = create(json{{"title", "Other"}});
  ASSERT_EQ(body(call(handleAgentRuns, "GET", "/api/agents/runs"))["runs"].size(), 2u);
  for (const json* want : {&r, &other}) {
    std::string id = want->value("id", "");
    auto one = body(call(handleAgentRuns, "GET", "/api/agents/runs?id=" + id))["runs"];
    ASSERT_EQ(one.size(), 1u) << id;
    EXPECT_EQ(one[0].value("id", ""), id);
    EXPECT_EQ(one[0].value("title", ""), (*want)["run"].value("title", ""));
  }
  auto missing = call(handleAgentRuns, "GET", "/api/agents/runs?id=s999");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), "no run\n");
}

TEST_F(AgentsApiTest, EnvelopeLaunchesOnceWithThePreface) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
  json p = {{"v", 1},
            {"harness_id", "opencode"},
            {"title", "Voice"},
            {"workspace", home},
            {"task", "fix; it"},
            {"risk", "low"},
            {"policy", {{"max_minutes", 5}, {"approval_mode", "tarvik"}}},
            {"owner", runs::trevaskTaskOwner(kOwner)},
            {"issued_unix", now},
            {"expiry_unix", now + 60}};
  std::string token = runs::signTrevaskEnvelopeForTest(p.dump());
  json r = create({{"task_envelope", token}, {"command", "touch " + dir.file("pwned")}});
  EXPECT_EQ(r["run"].value("role", ""), "trevask-voice");
  EXPECT_EQ(r["run"].value("title", ""), "Voice");
  // Background catalog reads ("opencode models") may be logged too.
  auto launched = [&] {
    for (const auto& line : logLines("opencode", "argv"))
      if (line.find("Maximum\\ task\\ window:\\ 5m0s") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(eventually(launched)) << testing::PrintToString(logLines("opencode", "argv"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
  // The same envelope again is refused like a forged one.
  auto w = call(handleAgentRuns, "POST", "/api/agents/runs", json{{"task_envelope", token}}.dump());
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body(), "invalid Trevask task envelope\n");
  // Another device's token does not own it.
  p["nonce"] = "2";
  w = call(handleAgentRuns, "POST", "/api/agents/runs",
           json{{"task_envelope", runs::signTrevaskEnvelopeForTest(p.dump())}}.dump(), "other");
  EXPECT_NE(w.code(), 200);
}

TEST_F(AgentsApiTest, ActionsTypeTheirBytes) {
  std::string id = claudeRun("go");
  auto& n = notify::processNotifier();
  auto approval = [&] {
    notify::Event e;
    e.Session = id;
    e.Tool = "Bash";
    n.emitApprovalEvent(e, 60s);
  };
  // No pending approval: refused before anything is typed.
  action({{"action", "approve"}, {"run_id", id}}, 409);
  approval();
  EXPECT_EQ(runOf(id).value("phase", ""), "waiting_approval");
  std::string mark = readHex("claude");
  action({{"action", "  Approve "}, {"run_id", id}});
  EXPECT_TRUE(eventually([&] { return readHex("claude").substr(mark.size()) == "0d|"; })) << readHex("claude");
  EXPECT_FALSE(n.hasPendingApproval(id));
  approval();
  action({{"action", "deny"}, {"run_id", id}});
  EXPECT_TRUE(sawRead("claude", "6e0d"));
  approval();
  action({{"action", "deny"}, {"run_id", id}, {"key", "x"}}, 400);

  action({{"action", "send_keys"}, {"run_id", id}, {"keys", "Up up ENTER"}});
  EXPECT_TRUE(sawRead("claude", "1b5b411b5b410d"));
  std::string before = readHex("claude");
  json bad = action({{"action", "send_keys"}, {"run_id", id}, {"keys", "up f5"}}, 400);
  action({{"action", "paste"}, {"run_id", id}, {"text", std::string(100, 'p')}});
  auto bytesAfter = [&] {
    std::string hex = util::replaceAll(readHex("claude").substr(before.size()), "|", "");
    return *util::hexDecode(hex);
  };
  EXPECT_TRUE(eventually([&] { return bytesAfter() == std::string(100, 'p'); })) << bytesAfter().size();
  // Nothing of the refused keys and no Enter after the paste.
  std::string after = readHex("claude").substr(before.size());
  EXPECT_EQ(after.find("1b5b41"), std::string::npos);
  EXPECT_EQ(after.find("0d"), std::string::npos);

  // ^C reaches the tool as its terminal's interrupt; the run shows the note.
  action({{"action", "interrupt"}, {"run_id", id}});
  EXPECT_EQ(runOf(id).value("summary", ""), "Interrupted (Ctrl-C)");
  json ok = action({{"action", "view_diff"}, {"run_id", "nope"}});
  EXPECT_EQ(ok.value("hint", ""), "view_diff");
  action({{"action", "stop"}, {"run_id", "s999"}});
  action({{"action", "paste"}, {"run_id", "s999"}, {"text", "x"}}, 404);
  action({{"action", "fly"}, {"run_id", id}}, 400);
  action({{"action", "dismiss"}}, 400);
  action({{"action", "dismiss"}, {"event_id", "nope"}}, 404);
}

TEST_F(AgentsApiTest, PasteIsCutAtACharacterBoundary) {
  // A raw terminal, so the line discipline's own line limit does not apply.
  // The marker file says the terminal is raw before anything is pasted.
  std::string out = dir.file("pasted"), raw = dir.file("raw");
  json r = create({{"command", "stty raw -echo && : > " + raw + "; cat > " + out}});
  std::string id = r.value("id", "");
  ASSERT_TRUE(eventually([&] { return runOf(id).value("task_state", "") == "ready"; }));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(raw); }));
  std::string text = std::string(8191, 'p') + "\xC3\xA9" + std::string(1000, 'q');
  action({{"action", "paste"}, {"run_id", id}, {"text", text}});
  EXPECT_TRUE(eventually([&] { return util::readFile(out, 1 << 20).value_or("") == std::string(8191, 'p'); }))
      << util::readFile(out, 1 << 20).value_or("").size();
}

TEST_F(AgentsApiTest, CompactNeedsAProviderWithACommand) {
  json r = create({{"command", "gemini"}});
  std::string id = r.value("id", "");
  auto s = m->Get(id);
  ASSERT_TRUE(eventually([&] {
    return !logLines("gemini", "argv").empty() || s->previewText(30).find("Gemini CLI") != std::string::npos;
  }));
  s->record().update([&](session::RunInfo& rec) { rec.provider = "gemini"; });
  action({{"action", "compact_context"}, {"run_id", id}});
  EXPECT_TRUE(sawRead("gemini", "2f636f6d7072657373")) << readHex("gemini");
  s->record().update([&](session::RunInfo& rec) { rec.provider = "grok"; });
  auto w = call(handleAgentActions, "POST", "/api/agents/actions",
                json{{"action", "compact_context"}, {"run_id", id}}.dump());
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), "provider has no compact command\n");
}

TEST_F(AgentsApiTest, NewSessionReplacesTheRun) {
  json r = create({{"title", "keep"}});
  std::string old = r.value("id", "");
  json a = action({{"action", "new_session"}, {"run_id", old}});
  EXPECT_EQ(a.value("replaced", ""), old);
  std::string fresh = a.value("run_id", "");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(m->Get(old), nullptr);
  json run = runOf(fresh);
  EXPECT_EQ(run.value("parent_run_id", ""), old);
  EXPECT_EQ(run.value("title", ""), "keep");

  // A replacement that cannot start leaves the run it was to replace.
  m->startConsole = [](const std::vector<std::string>&, const std::string&, int, int,
                       const std::vector<std::string>&) -> util::Result<session::PtyPtr> {
    return util::fail("no console");
  };
  auto w = call(handleAgentActions, "POST", "/api/agents/actions",
                json{{"action", "new_session"}, {"run_id", fresh}}.dump());
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "no console\n");
  EXPECT_NE(m->Get(fresh), nullptr);
}

// A run reports the folder it was asked for: one that is not there is
// refused. A replacement whose folder has gone since starts in the home
// folder (never the agent's own) and says so.
TEST_F(AgentsApiTest, AWorkspaceThatIsNotThere) {
  std::ofstream(dir.file("a-file")) << "x";
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("gone"), "workspace does not exist: " + dir.file("gone") + "\n"},
      {dir.file("a-file"), "workspace is not a folder: " + dir.file("a-file") + "\n"},
      {"build", "workspace must be an absolute path: build\n"},
  };
  for (const auto& [ws, want] : cases) {
    auto w = call(handleAgentRuns, "POST", "/api/agents/runs", json{{"workspace", ws}, {"task", "t"}}.dump());
    EXPECT_EQ(w.code(), 400) << ws;
    EXPECT_EQ(w.body(), want);
  }
  EXPECT_TRUE(m->List().empty());

  const std::string ws = dir.file("proj");
  std::filesystem::create_directories(ws);
  std::string old = create({{"title", "keep"}, {"workspace", ws}}).value("id", "");
  std::filesystem::remove_all(ws);
  json a = action({{"action", "new_session"}, {"run_id", old}});
  EXPECT_EQ(a.value("workspace", ""), home);
  EXPECT_EQ(a.value("note", ""), "workspace does not exist: " + ws + "; started in " + home);
  session::SessionPtr s = m->Get(a.value("run_id", ""));
  ASSERT_TRUE(s);
  s->Write("pwd\r");
  EXPECT_TRUE(eventually([&] { return s->previewText(30).find("\n" + home + "\n") != std::string::npos; }))
      << s->previewText(30);
}

TEST_F(AgentsApiTest, EitherFlagAsksForResolvedEvents) {
  auto& n = notify::processNotifier();
  const std::string sid = "events-flags-" + std::to_string(::getpid());
  auto open = n.emitTagged(sid, "info", "still open", "", "", "", 0);
  auto gone = n.emitTagged(sid + "-b", "info", "resolved one", "", "", "", 0);
  ASSERT_TRUE(open && gone);
  ASSERT_TRUE(n.resolveID(gone->ID));
  struct {
    const char* query;
    bool resolvedShown;
  } cases[] = {
      {"", false},
      {"?resolved=1", true},
      {"?all=1", true},
      {"?resolved=0&all=1", true},
      {"?all=0&resolved=1", true},
      {"?resolved=true", false},
      {"?resolved=0&all=0", false},
  };
  for (const auto& c : cases) {
    auto w = call(handleAgentEvents, "GET", std::string("/api/agents/events") + c.query);
    ASSERT_EQ(w.code(), 200) << c.query;
    auto body = util::jsonDecodeFirst(w.body());
    ASSERT_TRUE(body) << c.query;
    bool sawOpen = false, sawResolved = false;
    for (const auto& e : (*body)["events"]) {
      std::string id = e.value("id", "");
      sawOpen |= id == open->ID;
      sawResolved |= id == gone->ID;
    }
    EXPECT_TRUE(sawOpen) << c.query;
    EXPECT_EQ(sawResolved, c.resolvedShown) << c.query;
  }
}

TEST_F(AgentsApiTest, InspectAndTree) {
  json r = create(json::object());
  std::string id = r.value("id", "");
  std::string ids;
  for (int i = 0; i < 70; ++i) ids += (i == 1 ? "," : "") + (i == 69 ? id : "x" + std::to_string(i)) + ",";
  json prev = body(call(handleAgentInspect, "GET", "/api/agents/inspect?ids=" + id + "," + ids));
  EXPECT_TRUE(prev["previews"].contains(id));
  EXPECT_EQ(prev["previews"].size(), 1u);
  json snap = body(call(handleAgentInspect, "GET", "/api/agents/inspect?id=" + id + "&mode=snapshot"));
  EXPECT_TRUE(snap.contains("ansi"));
  EXPECT_FALSE(snap.contains("preview"));
  EXPECT_TRUE(snap.contains("grid_seq"));
  EXPECT_EQ(call(handleAgentInspect, "GET", "/api/agents/inspect").code(), 400);
  EXPECT_EQ(call(handleAgentInspect, "GET", "/api/agents/inspect?id=s999").code(), 404);
  EXPECT_EQ(call(handleAgentTree, "GET", "/api/agents/tree").code(), 400);
  json tree = body(call(handleAgentTree, "GET", "/api/agents/tree?parent=" + id));
  EXPECT_TRUE(tree["nodes"].is_array());
  EXPECT_TRUE(tree["nodes"].empty());
}

// The agents WebSocket on a loopback server.
class AgentsWsTest : public AgentsApiTest {
 protected:
  void SetUp() override {
    AgentsApiTest::SetUp();
    setEnv("QUORVEL_BETA_WS_INSECURE", std::nullopt);
    setEnv("QUORVEL_BETA_WS_ORIGINS", std::nullopt);
    net::Mux mux;
    mux.handle("/ws/agents", identity::withStores(
                                 stores, [this](net::ResponseWriter& w, net::Request& r) { handleAgentWS(*m, w, r); }));
    auto s = net::Server::start("127.0.0.1:0", mux.handler());
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  void TearDown() override {
    // A revocation's closers run on a thread of their own and hold the
    // stream they end: they finish before the server and the manager go.
    EXPECT_TRUE(identity::liveConnections().waitClosers(10s));
    if (server) server->stop();
    server.reset();
    AgentsApiTest::TearDown();
  }
  util::Result<std::shared_ptr<net::WsConn>> dial(const std::string& token) {
    net::WsDialOptions o;
    o.subprotocols = {"quorvel-token." + token};
    return net::wsDial("ws://" + server->addr() + "/ws/agents", o);
  }
  json next(net::WsConn& c) {
    auto msg = c.read(10s);
    return msg ? util::jsonDecodeFirst(msg->data).value_or(json()) : json();
  }
  std::unique_ptr<net::Server> server;
};

TEST_F(AgentsWsTest, RunsFirstThenOpenEventsThenLiveEvents) {
  auto& n = notify::processNotifier();
  size_t subsBefore = n.subscriberCount();
  json r = create(json::object());
  std::string id = r.value("id", "");
  auto open = n.emitTagged(id, "status", "before", "", "", "", 0);
  ASSERT_TRUE(open);
  auto c = dial(kOwner);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->subprotocol(), std::string("quorvel-token.") + kOwner);
  json first = next(**c);
  EXPECT_EQ(first.value("type", ""), "runs");
  EXPECT_TRUE(first["runs"].is_array());
  // The open events follow, oldest first, ending with the one raised above.
  json ev;
  do ev = next(**c);
  while (ev.is_object() && ev["event"].value("id", "") != open->ID);
  ASSERT_EQ(ev.value("type", ""), "event");
  ASSERT_TRUE(eventually([&] { return n.subscriberCount() == subsBefore + 1; }));
  notify::Event appr;
  appr.Session = id;
  auto live = n.emitApprovalEvent(appr, 60s);
  json got = next(**c);
  EXPECT_EQ(got.value("type", ""), "event");
  EXPECT_EQ(got["event"].value("id", ""), live.ID);
  EXPECT_EQ(got["event"].value("run_id", ""), id);
  (*c)->close();
  EXPECT_TRUE(eventually([&] { return n.subscriberCount() == subsBefore; }));
}

TEST_F(AgentsWsTest, ARevokedDevicesStreamIsClosed) {
  auto [devID, devToken] = addDevice();
  auto c = dial(devToken);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(next(**c).value("type", ""), "runs");
  ASSERT_TRUE(eventually([&] { return identity::liveConnections().count(devID) == 1; }));
  identity::liveConnections().closeDevice(devID);
  ASSERT_TRUE(eventually([&] {
    (*c)->read(100ms);
    return (*c)->closed();
  }));
  EXPECT_EQ((*c)->closeCode(), identity::kRevokedCloseCode);
  EXPECT_TRUE(eventually([&] { return identity::liveConnections().count(devID) == 0; }));
}

TEST_F(AgentsWsTest, WrongTokenIsRefusedAndLocksOut) {
  auto c = dial("wrong");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("401"), std::string::npos) << c.error();
  auto open = [&](const std::string& token) {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", "/ws/agents", "", "198.51.100.9:1");
    r.headers.set("Sec-WebSocket-Protocol", "quorvel-token." + token);
    identity::attachStores(r, stores);
    handleAgentWS(*m, w, r);
    return w;
  };
  EXPECT_EQ(open("bad").body(), "unauthorized\n");
  for (int i = 0; i < 8; ++i) open("bad");
  auto w = open(kOwner);
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.body(), "too many attempts\n");
}

}  // namespace
}  // namespace api

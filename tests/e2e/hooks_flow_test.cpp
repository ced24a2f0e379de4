// A harness hook's approval as a user sees it, through the real binaries:
// the front end proxies to the durable session host, a phone follows the
// event stream with curl, `agent hook-emit` raises an approval from inside a
// session's environment, the approval expires after its time to live, and
// approving with a key types it into the session once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

extern char** environ;

namespace {

using namespace roles_e2e;
using namespace std::chrono_literals;

constexpr const char* kToken = "owner-secret";

// A process that is not the agent (curl), killed at the end.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::string& outPath) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class HooksFlow : public FrontEndTest {
 protected:
  // The front end answers its health check.
  bool frontUp() {
    auto r = net::httpGet("http://" + front_ + "/health", 2s);
    return r && r->status == 200;
  }
  std::string file(const std::string& name) { return util::readFile(dir_.path() + "/" + name).value_or(""); }
  util::Result<net::ClientResponse> call(const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + front_ + path;
    req.headers.set("Authorization", std::string("Bearer ") + kToken);
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.timeout = 10s;
    return net::httpDo(req);
  }
  std::string preview(const std::string& id) {
    auto r = call("GET", "/api/sessions/preview?id=" + id);
    if (!r || r->status != 200) return "";
    return json::parse(r->body).value("preview", "");
  }
  // `agent hook-emit <args>` as a harness hook in session `sid` runs it.
  std::pair<int, std::string> hookEmit(const std::string& sid, std::vector<std::string> args) {
    args.insert(args.begin(), "hook-emit");
    std::string out = dir_.path() + "/emit-" + std::to_string(++emits_) + ".out";
    Child c(args, env({"QZ_SESSION=" + sid, "QUORVEL_BETA_HOOK_URL=http://" + host_}), out);
    auto st = c.wait(30s);
    return {st.value_or(-1000), util::readFile(out).value_or("")};
  }

  int emits_ = 0;
};

TEST_F(HooksFlow, ApprovalStreamsExpiresAndIsAnsweredOnce) {
  Child fe({"serve", "--addr", front_}, env(), dir_.path() + "/fe.out");
  front_ = bannerAddr(dir_.path() + "/fe.out");
  ASSERT_TRUE(waitFor([&] { return frontUp(); }, 60s)) << file("fe.out");

  auto created = call("POST", "/api/sessions", R"({"Shell":"bash","Title":"hooks","Cols":100,"Rows":30})");
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string sid = json::parse(created->body).value("id", "");
  ASSERT_FALSE(sid.empty());

  Proc curl(
      {"curl", "-sN", "-H", std::string("Authorization: Bearer ") + kToken, "http://" + front_ + "/api/events/stream"},
      dir_.path() + "/stream.out");
  ASSERT_TRUE(curl.ok());
  ASSERT_TRUE(waitFor([&] { return file("stream.out").find(": tarvik-replay-end\n\n") != std::string::npos; }))
      << file("stream.out");

  auto [rc, out] = hookEmit(sid, {"--type", "approval", "--tool", "Bash", "--risk", "high", "--ttl", "5"});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok\n");
  const auto raised = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return file("stream.out").find("\"type\":\"approval\"") != std::string::npos; }, 10s))
      << file("stream.out");
  // The expiry comes through the stream as the same event, resolved.
  ASSERT_TRUE(waitFor([&] { return file("stream.out").find("\"decision\":\"expired\"") != std::string::npos; }, 20s))
      << file("stream.out");
  const auto expiredAfter = std::chrono::steady_clock::now() - raised;
  EXPECT_GE(expiredAfter, 3s);
  EXPECT_LE(expiredAfter, 15s);
  {
    std::string s = file("stream.out");
    size_t approval = s.find("\"type\":\"approval\"");
    json first = json::parse(
        s.substr(s.rfind("data: ", approval) + 6, s.find('\n', approval) - s.rfind("data: ", approval) - 6));
    EXPECT_EQ(first["session"], sid);
    EXPECT_EQ(first["tool"], "Bash");
    EXPECT_EQ(first["risk"], "high");
    EXPECT_EQ(first["state"], "waiting_approval");
  }

  // Wait for the shell's prompt so the key lands on its input line.
  ASSERT_TRUE(waitFor([&] {
    std::string p = preview(sid);
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r' || p.back() == ' ')) p.pop_back();
    return !p.empty() && (p.back() == '$' || p.back() == '#');
  })) << preview(sid);

  std::tie(rc, out) = hookEmit(sid, {"--type", "approval", "--tool", "Bash", "--risk", "high", "--ttl", "60"});
  ASSERT_EQ(rc, 0) << out;
  auto ok = call("POST", "/api/approve?id=" + sid + "&key=y");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->body, "{\"ok\":true,\"session\":\"" + sid + "\"}\n");
  EXPECT_TRUE(waitFor([&] {
    std::string p = preview(sid);
    return p.find("$ y") != std::string::npos || p.find("# y") != std::string::npos;
  })) << preview(sid);
  auto again = call("POST", "/api/approve?id=" + sid + "&key=y");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "no pending approval for session\n");

  // A finished turn reported by the hook shows in the cockpit as done.
  std::tie(rc, out) = hookEmit(sid, {"--type", "done", "--summary", "tests green"});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok\n");
  auto cockpit = call("GET", "/api/cockpit");
  ASSERT_TRUE(cockpit) << cockpit.error();
  ASSERT_EQ(cockpit->status, 200);
  bool seen = false;
  const json doc = json::parse(cockpit->body);
  for (const auto& row : doc["sessions"]) {
    if (row.value("id", "") != sid) continue;
    seen = true;
    EXPECT_EQ(row.value("last_summary", ""), "tests green");
    EXPECT_EQ(row.value("just_done", false), true);
  }
  EXPECT_TRUE(seen) << cockpit->body;
}

// What Claude Code does for a Notification hook after `make run`: the
// command from `agent hooks` runs with the event as JSON on standard input
// and the owner token only in the file QUORVEL_BETA_TOKEN_FILE names.
TEST_F(HooksFlow, ClaudeNotificationOnStandardInputReachesTheHookThroughTheTokenFile) {
  const std::string tokenFile = dir_.path() + "/owner_token";
  ASSERT_TRUE(util::writeFileAtomic(tokenFile, std::string(kToken) + "\n", 0600));
  const std::vector<std::string> byFile = {"QUORVEL_BETA_TOKEN=", "QUORVEL_BETA_TOKEN_FILE=" + tokenFile};
  Child fe({"serve", "--addr", front_}, env(byFile), dir_.path() + "/fe.out");
  front_ = bannerAddr(dir_.path() + "/fe.out");
  ASSERT_TRUE(waitFor([&] { return frontUp(); }, 60s)) << file("fe.out");
  auto created = call("POST", "/api/sessions", R"({"Shell":"bash","Title":"claude hooks","Cols":100,"Rows":30})");
  ASSERT_TRUE(created && created->status == 200) << (created ? created->body : created.error());
  const std::string sid = json::parse(created->body).value("id", "");

  // The Notification command that `agent hooks` prints is this executable's
  // hook-emit with no flags: the event says the rest.
  {
    Child hooks({"hooks"}, env(), dir_.path() + "/hooks.out");
    ASSERT_EQ(hooks.wait(30s), 0);
    EXPECT_NE(file("hooks.out")
                  .find("\"Notification\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"" + agentBinary() +
                        " hook-emit\"}]}]"),
              std::string::npos)
        << file("hooks.out");
  }
  const std::string event = dir_.path() + "/event.json";
  ASSERT_TRUE(util::writeFileAtomic(
      event,
      R"({"session_id":"0b6cf5a2-1d7e-4c55-9d7a-3f1f0c1a2b3c","transcript_path":"/home/ana/.claude/projects/-home-ana/0b6cf5a2.jsonl",)"
      R"("cwd":"/home/ana","hook_event_name":"Notification","message":"Claude needs your permission to use Bash",)"
      R"("notification_type":"permission_prompt"})",
      0600));
  auto emit = [&](const std::vector<std::string>& extraEnv, const std::string& in) {
    std::string out = dir_.path() + "/emit-" + std::to_string(++emits_) + ".out";
    std::vector<std::string> e = byFile;
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    e.push_back("QZ_SESSION=" + sid);
    e.push_back("QUORVEL_BETA_HOOK_URL=http://" + host_);
    Child c({"hook-emit"}, env(e), out, in);
    auto st = c.wait(30s);
    return std::make_pair(st.value_or(-1000), util::readFile(out).value_or(""));
  };
  auto [rc, out] = emit({}, event);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok\n");
  auto events = call("GET", "/api/events");
  ASSERT_TRUE(events && events->status == 200) << (events ? events->body : events.error());
  bool seen = false;
  const json doc = json::parse(events->body);
  const json& list = doc.is_array() ? doc : doc.value("events", json::array());
  for (const auto& ev : list) {
    if (ev.value("session", "") != sid || ev.value("type", "") != "approval") continue;
    seen = true;
    EXPECT_EQ(ev.value("tool", ""), "Bash") << ev.dump();  // from the message
    EXPECT_EQ(ev.value("state", ""), "waiting_approval") << ev.dump();
  }
  EXPECT_TRUE(seen) << events->body;

  // A token file that holds the wrong token: 401, and the answer says where
  // the token was looked for.
  const std::string wrong = dir_.path() + "/wrong_token";
  ASSERT_TRUE(util::writeFileAtomic(wrong, "not-the-token\n", 0600));
  std::tie(rc, out) = emit({"QUORVEL_BETA_TOKEN_FILE=" + wrong}, event);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("hook-emit: status 401\n"), std::string::npos) << out;
  EXPECT_NE(out.find("QUORVEL_BETA_TOKEN_FILE (" + wrong + " holds a token)"), std::string::npos) << out;
}

// The settings `agent hooks` gives for Claude Code, Codex and Gemini CLI,
// run as each CLI runs them with the payloads captured from the installed
// CLIs: a permission prompt is one approval, the end of the turn resolves it
// and carries the harness's own last words, and Codex's conversation-naming
// turn raises no event.
TEST_F(HooksFlow, HooksSettingsOfTodaysCLIsReportTheirPromptsAndLastWords) {
  Child fe({"serve", "--addr", front_}, env(), dir_.path() + "/fe.out");
  front_ = bannerAddr(dir_.path() + "/fe.out");
  ASSERT_TRUE(waitFor([&] { return frontUp(); }, 60s)) << file("fe.out");
  Child hooks({"hooks"}, env(), dir_.path() + "/hooks.out");
  ASSERT_EQ(hooks.wait(30s), 0);
  const std::string text = file("hooks.out");
  // The two JSON settings blocks (Claude's, then Gemini's) and Codex's line.
  auto block = [&](size_t nth) {
    size_t from = 0;
    for (size_t i = 0; i <= nth; ++i) from = text.find("  \"hooks\": {", i ? from + 1 : 0);
    size_t to = text.find("\n  }\n", from);
    EXPECT_NE(to, std::string::npos) << text;
    return json::parse("{" + text.substr(from, to + 4 - from) + "}")["hooks"];
  };
  const json claude = block(0), gemini = block(1);
  size_t at = text.find("  notify = ");
  ASSERT_NE(at, std::string::npos) << text;
  const json notify = json::parse(text.substr(at + 11, text.find('\n', at) - at - 11));
  ASSERT_TRUE(notify.is_array() && notify.size() == 2) << text;

  auto session = [&](const std::string& title) {
    auto created = call("POST", "/api/sessions", R"({"Shell":"bash","Title":")" + title + R"("})");
    EXPECT_TRUE(created && created->status == 200) << (created ? created->body : created.error());
    return created ? json::parse(created->body).value("id", "") : "";
  };
  const std::string fixtures = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/realcli/";
  auto run = [&](const std::string& sid, std::vector<std::string> argv, const std::string& payload) {
    std::string out = dir_.path() + "/hook-" + std::to_string(++emits_) + ".out";
    // Run the way a harness runs its hooks: the argument vector as it is
    // (Codex's notify) or a command line through bash (Claude Code, Gemini
    // CLI), the event on standard input.
    Child hook(argv, env({"QZ_SESSION=" + sid, "QUORVEL_BETA_HOOK_URL=http://" + host_}), out,
               payload.empty() ? "/dev/null" : fixtures + payload, false);
    auto st = hook.wait(30s);
    EXPECT_EQ(st, 0) << util::readFile(out).value_or("");
    return util::readFile(out).value_or("");
  };
  auto viaShell = [&](const json& settings, const char* event) {
    return std::vector<std::string>{"/bin/bash", "-c", settings[event][0]["hooks"][0]["command"].get<std::string>()};
  };
  auto events = [&](const std::string& sid) {
    std::vector<json> out;
    auto r = call("GET", "/api/events");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return out;
    const json doc = json::parse(r->body);
    for (const auto& ev : doc["events"])
      if (ev.value("session", "") == sid) out.push_back(ev);
    return out;
  };

  const std::string c = session("claude");
  std::string said = run(c, viaShell(claude, "Notification"), "hooks-claude-notification.json");
  said += run(c, viaShell(claude, "Notification"), "hooks-claude-notification.json");  // one prompt, reported again
  auto open = events(c);
  ASSERT_EQ(open.size(), 1u) << json(open).dump() << said;
  EXPECT_EQ(open[0]["type"], "approval");
  run(c, viaShell(claude, "Stop"), "hooks-claude-stop.json");
  open = events(c);
  ASSERT_EQ(open.size(), 1u) << json(open).dump();
  EXPECT_EQ(open[0]["type"], "done");
  EXPECT_EQ(open[0]["summary"], "Done: the stand-in model answered.");

  const std::string g = session("gemini");
  EXPECT_EQ(run(g, viaShell(gemini, "Notification"), "hooks-gemini-notification.json"),
            "");  // nothing on Gemini's screen
  open = events(g);
  ASSERT_EQ(open.size(), 1u) << json(open).dump();
  EXPECT_EQ(open[0]["type"], "approval");
  EXPECT_EQ(open[0]["arg_preview"], "touch standin-was-here.txt");
  run(g, viaShell(gemini, "AfterAgent"), "hooks-gemini-after-agent.json");
  open = events(g);
  ASSERT_EQ(open.size(), 1u) << json(open).dump();
  EXPECT_EQ(open[0]["type"], "done");
  EXPECT_EQ(open[0]["summary"], "Done: the stand-in model answered.");

  const std::string x = session("codex");
  std::vector<std::string> argv = notify.get<std::vector<std::string>>();
  auto withEvent = [&](const std::string& name) {
    auto v = argv;
    v.push_back(util::readFile(fixtures + name).value_or(""));
    return v;
  };
  EXPECT_EQ(run(x, withEvent("hooks-codex-notify-title.json"), ""), "ok\n");
  EXPECT_TRUE(events(x).empty());
  EXPECT_EQ(run(x, withEvent("hooks-codex-notify.json"), ""), "ok\n");
  open = events(x);
  ASSERT_EQ(open.size(), 1u) << json(open).dump();
  EXPECT_EQ(open[0]["type"], "done");
  EXPECT_EQ(open[0]["summary"], "Done: the stand-in model answered.");
}

// Claude Code's permission prompt, replayed by the fake claude from the
// bytes the real one printed: its Notification hook fires twice for the one
// prompt, and once the prompt is answered in Claude's own terminal (no hook
// says so) the approval is gone from the cockpit.
TEST_F(HooksFlow, ClaudePromptAnsweredInItsOwnTerminalEndsItsApproval) {
  Child fe({"serve", "--addr", front_}, env(), dir_.path() + "/fe.out");
  front_ = bannerAddr(dir_.path() + "/fe.out");
  ASSERT_TRUE(waitFor([&] { return frontUp(); }, 60s)) << file("fe.out");
  const std::string fixtures = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/realcli/";
  // No echo of the typed answer, and no prompt of the fake's own: the
  // captured redraw lands where the real Claude left its cursor.
  const std::string run = "stty -echo; FAKECLI_CLAUDE_SCREEN_FILE=" + fixtures + "prompt-claude-permission.bin" +
                          " FAKECLI_CLAUDE_REPLY_FILE=" + fixtures + "prompt-claude-answered.bin" +
                          " FAKECLI_CLAUDE_PROMPT='\\e[0m' " + AGENT_SOURCE_DIR + "/tests/fixtures/fakecli/claude";
  auto created = call("POST", "/api/sessions", R"({"Shell":"bash","Title":"claude","Cols":100,"Rows":30})");
  ASSERT_TRUE(created && created->status == 200) << (created ? created->body : created.error());
  const std::string sid = json::parse(created->body).value("id", "");
  ASSERT_TRUE(waitFor([&] { return !preview(sid).empty(); }, 20s));
  auto typed = call("POST", "/api/sessions/send?id=" + sid, json{{"Text", run}, {"Enter", true}}.dump());
  ASSERT_TRUE(typed && typed->status == 200) << (typed ? typed->body : typed.error());
  ASSERT_TRUE(waitFor([&] { return preview(sid).find("Do you want to proceed?") != std::string::npos; }, 20s))
      << preview(sid);

  auto pending = [&] {
    auto r = call("GET", "/api/cockpit");
    if (!r || r->status != 200) return -1;
    const json doc = json::parse(r->body);
    for (const auto& row : doc["sessions"])
      if (row.value("id", "") == sid) return row.value("pending_approvals", -1);
    return -1;
  };
  // The user looks at the prompt before answering: the screen watcher has
  // seen it (its question event is there).
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = call("GET", "/api/events");
        return r && r->status == 200 && r->body.find("\"type\":\"question\"") != std::string::npos;
      },
      15s));
  const std::string notification = fixtures + "hooks-claude-notification.json";
  for (int i = 0; i < 2; ++i) {
    std::string out = dir_.path() + "/emit-" + std::to_string(++emits_) + ".out";
    Child c({"hook-emit"}, env({"QZ_SESSION=" + sid, "QUORVEL_BETA_HOOK_URL=http://" + host_}), out, notification);
    ASSERT_EQ(c.wait(30s), 0) << util::readFile(out).value_or("");
  }
  EXPECT_EQ(pending(), 1);
  // The user picks "1. Yes" at the PC.
  auto sent = call("POST", "/api/sessions/send?id=" + sid, R"({"Text":"1","Enter":true})");
  ASSERT_TRUE(sent && sent->status == 200) << (sent ? sent->body : sent.error());
  EXPECT_TRUE(waitFor([&] { return pending() == 0; }, 15s)) << preview(sid);
  EXPECT_EQ(preview(sid).find("Do you want to proceed?"), std::string::npos) << preview(sid);
}

TEST_F(HooksFlow, HookEmitWithoutAHostFailsWithStatusOne) {
  // Nothing listens on this host's port.
  auto [rc, out] = hookEmit("", {"--type", "done"});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.rfind("hook-emit: ", 0), 0u) << out;
}

}  // namespace

#include "agent/dispatch.hpp"
#include "agent/mcp_stdio.hpp"

#include <cctype>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "agent/channel.hpp"
#include "agent/roles.hpp"
#include "agent/roles_mesh.hpp"
#include "agent/selftest.hpp"
#include "agent/word_flags.hpp"
#include "agent/word_help.hpp"
#include "api/identity/anomaly.hpp"
#include "api/identity/devices_command.hpp"
#include "api/identity/pair_command.hpp"
#include "api/identity/pair_offline.hpp"
#include "chat/chat_latency.hpp"
#include "diag/diagnostics.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "mesh/fleet_invite.hpp"
#include "mesh/org_command.hpp"
#include "net/event_loop.hpp"
#include "notify/hook_emit.hpp"
#include "notify/notifier.hpp"
#include "notify/watchers.hpp"
#include "notify/zumble_bridge.hpp"
#include "ops/cli_test.hpp"
#include "ops/client_diag.hpp"
#include "ops/doctor.hpp"
#include "ops/drive.hpp"
#include "ops/probe.hpp"
#include "ops/service_command.hpp"
#include "ops/smoke.hpp"
#include "ops/status.hpp"
#include "ops/support_bundle.hpp"
#include "ops/update_command.hpp"
#include "runs/gemini_live.hpp"
#include "runs/resume_rewrite.hpp"
#include "session/manager.hpp"
#include "util/build_info.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/runtime_info.hpp"
#include "util/strings.hpp"

namespace agent {

namespace {

// One word of a shell command line: as it is when it needs no quoting,
// else in single quotes.
std::string shellWord(const std::string& s) {
  bool plain = !s.empty();
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@'))
      plain = false;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string hooksExecutable() {
  std::string exe(util::trimSpace(env::get("QUORVEL_AGENT_EXE")));
  if (exe.empty()) exe = util::executablePath();
  return exe.empty() ? "agent" : exe;
}

std::string hooksText(const std::string& exe) {
  const std::string cmd = shellWord(exe) + " hook-emit";
  // The command strings as they stand inside the JSON settings file.
  auto inJSON = [](const std::string& c) { return util::jsonQuote(c); };
  return "Zembrak multi-agent hooks \xE2\x80\x94 wire ANY AI CLI to push approvals/status to your phone.\n"
         "\n"
         "Universal emitter (every CLI's hooks call it; `agent` need not be on PATH, so use this full path).\n"
         "It reads $QZ_SESSION, $QUORVEL_BETA_HOOK_URL and the owner token ($QUORVEL_BETA_TOKEN, else the\n"
         "file named by $QUORVEL_BETA_TOKEN_FILE, else .token beside the executable):\n"
         "  " +
         cmd +
         " --type approval --tool \"<command>\" --risk high --ttl 60\n"
         "  " +
         cmd +
         " --type done --summary \"tests green\"\n"
         "  " +
         cmd +
         " --type status            # turn running/idle\n"
         "A hook event passed as JSON on standard input (as Claude Code and Gemini CLI do), or as the last\n"
         "argument (as Codex's notify does), is read too: what it asks permission for, the harness's own\n"
         "last words at the end of a turn, its session id and transcript path; flags win over it.\n"
         "\n"
         "Claude Code: add to ~/.claude/settings.json\n"
         "  \"hooks\": {\n"
         "    \"Notification\": [{\"hooks\": [{\"type\": \"command\", \"command\": " +
         inJSON(cmd) +
         "}]}],\n"
         "    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": " +
         inJSON(cmd + " --type done") +
         "}]}]\n"
         "  }\n"
         "\n"
         "Codex: add to ~/.codex/config.toml (a top-level key, above any [table])\n"
         "  notify = [" +
         inJSON(exe) +
         ", \"hook-emit\"]\n"
         "  Codex runs the turns of all its sessions, and this command, in one background server: the\n"
         "  server reads notify when it starts and keeps the environment (QZ_SESSION) of the session that\n"
         "  started it. A report goes to the session whose Codex conversation it names; QZ_SESSION counts\n"
         "  only when no session has that conversation. After changing notify, end every Codex session\n"
         "  (the server stops with the last one) so the next start reads it.\n"
         "\n"
         "Gemini CLI: add to ~/.gemini/settings.json (Gemini shows a hook's output, hence the redirect)\n"
         "  \"hooks\": {\n"
         "    \"Notification\": [{\"matcher\": \"*\", \"hooks\": [{\"type\": \"command\", \"command\": " +
         inJSON(cmd + " >/dev/null") +
         "}]}],\n"
         "    \"AfterAgent\": [{\"matcher\": \"*\", \"hooks\": [{\"type\": \"command\", \"command\": " +
         inJSON(cmd + " >/dev/null") +
         "}]}]\n"
         "  }\n"
         "\n"
         "Kimi, Qwen, Cursor, OpenCode and others:\n"
         "  point their notification or turn-complete hook (or a thin wrapper script) at the same hook-emit\n"
         "  command; the agent puts QZ_SESSION into every session it spawns, so the hook reaches the right\n"
         "  session without per-tool configuration.\n";
}

namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// What an unknown word gets, with where the words are listed.
int unknownWord(const std::string& word) {
  err("agent: unknown word " + util::goQuote(word) + "; `agent help` lists the words\n");
  return 2;
}

// The session manager of this process. Created for every word except
// "mcp-stdio" and "room", before the word's handler runs, so that every
// such process also runs the manager's watchers.
// The notifier's session callbacks (names, providers) read this manager.
// It runs on the process's loops, which the servers and the process-wide
// chores share: one pool of loops per process.
std::shared_ptr<session::Manager> createSessionManager() {
  auto m = session::NewManager(&net::LoopPool::shared());
  notify::connectManager(notify::processNotifier(), *m);
  notify::startScreenWatchers(notify::processNotifier(), *m);
  return m;
}

int wordVersion(const Invocation&) {
  out(versionLine(util::kAgentVersion, util::buildDescribe()) + "\n");
  return 0;
}

int wordHooks(const Invocation&) {
  out(hooksText(hooksExecutable()));
  return 0;
}

int wordRoom(const Invocation&) {
  std::fputs("Tarvik Colvane agent communication is available only in Tarvik Dev\n", stderr);
  return 2;
}

// "serve": the channel guard, then the front end on inv.listenAddr.
int wordServe(const Invocation& inv) {
  assertChannelConsistent("serve");
  return runServeWord(inv);
}

// "sessiond": the channel guard, then the durable session host on inv.hostAddr.
int wordSessiond(const Invocation& inv) {
  assertChannelConsistent("sessiond");
  return runSessiondWord(inv);
}

// "mesh-serve": the auth key is the third argument; "-" means none. The mesh
// node runs the channel guard itself.
int wordMeshServe(const Invocation& inv) {
  std::string authKey = inv.args.empty() || inv.args[0] == "-" ? "" : inv.args[0];
  return runMeshServe(*inv.manager, authKey);
}

int wordMeshTest(const Invocation& inv) {
  if (inv.argv.size() < 4) {
    out("need authkey agentIP\n");
    return 2;
  }
  return runMeshTest(inv.argv[2], inv.argv[3]);
}

// "diag chat-latency" is the chat latency report, which lives with the chat
// view; everything else is the client diagnostics view.
int wordDiag(const Invocation& inv) {
  if (!inv.args.empty() && inv.args[0] == "chat-latency") return chat::runChatLatencyDiag();
  return ops::runDiag(inv.args);
}

// "relay-report" is "probe" with "relay" in front of the arguments.
int wordRelayReport(const Invocation& inv) {
  Invocation probe = inv;
  probe.word = "probe";
  probe.args.insert(probe.args.begin(), "relay");
  return findWord("probe")->run(probe);
}

}  // namespace

// The word table: each word, its handler (int runX(const Invocation& inv):
// inv.args are the arguments after the word, inv.manager the session
// manager; it returns the exit status).
const std::vector<WordEntry>& wordTable() {
  static const std::vector<WordEntry> table = {
      {"version", wordVersion, true},
      {"serve", wordServe, true},
      {"sessiond", wordSessiond, true},
      {"proxy", runProxyWord, true},
      {"selftest", runSelftest, true},
      {"room", wordRoom, false},
      {"hooks", wordHooks, true},
      {"mcp-stdio", [](const Invocation&) { return runMCPStdioProxy(); }, false},
      {"hook-emit", [](const Invocation& inv) { return notify::runHookEmit(inv.args); }, true},
      {"devices", [](const Invocation& inv) { return api::runDevices(inv.args); }, true},
      {"zumble-bridge", [](const Invocation& inv) { return notify::runZumbleBridge(inv.args); }, true, false, true},
      {"mesh-serve", wordMeshServe, true},
      {"mesh-test", wordMeshTest, true},
      {"pair", [](const Invocation& inv) { return api::runPair(inv.args); }, true},
      {"pair-arm", [](const Invocation& inv) { return api::runPairArm(inv.args); }, true},
      {"pair-offline", [](const Invocation& inv) { return api::runPairOffline(*identity::processStores(), inv.args); },
       true},
      {"fleet-invite", [](const Invocation& inv) { return mesh::runFleetInvite(inv.args); }, true},
      {"org", [](const Invocation& inv) { return mesh::runOrg(inv.args); }, true},
      {"gemini-live", [](const Invocation& inv) { return runs::runGeminiLive(inv.args); }, true},
      {"resume-rewrite",
       [](const Invocation&) {
         std::ostringstream report;
         int rc = runs::runResumeRewrite(report);
         out(report.str());
         return rc;
       },
       true},
      {"status", [](const Invocation& inv) { return ops::runStatusArgs(inv.args); }, true},
      {"ip", [](const Invocation&) { return ops::runIP(); }, true},
      {"doctor", [](const Invocation& inv) { return ops::runDoctor(inv.args); }, true},
      {"diag", wordDiag, true},
      {"probe", [](const Invocation& inv) { return ops::runProbe(inv.args); }, true},
      {"relay-report", wordRelayReport, true},
      {"test", [](const Invocation& inv) { return ops::runCLITest(inv.args); }, true},
      {"logs", [](const Invocation& inv) { return ops::runLogsCLI(inv.args); }, true},
      {"update", [](const Invocation& inv) { return ops::runSecureUpdateCLI(inv.args); }, true},
      {"service", [](const Invocation& inv) { return ops::runService(inv.args); }, true},
      {"key", [](const Invocation& inv) { return ops::runKey(inv.args); }, true, true},
      {"type", [](const Invocation& inv) { return ops::runType(inv.args); }, true, true},
      {"screen", [](const Invocation& inv) { return ops::runScreen(inv.args); }, true, true},
      {"expect", [](const Invocation& inv) { return ops::runExpect(inv.args); }, true, true},
      {"smoke", [](const Invocation& inv) { return ops::runSmoke(inv.args); }, true, true},
  };
  return table;
}

const WordEntry* findWord(std::string_view word) {
  for (const auto& e : wordTable())
    if (word == e.word) return &e;
  return nullptr;
}

std::string versionLine(std::string_view version, std::string_view describe) {
  std::string line(version);
  // A describe that is the version's own tag adds nothing.
  if (!describe.empty() && describe != version && describe != "v" + std::string(version))
    line += " (" + std::string(describe) + ")";
  return line;
}

std::string lastFlagValue(const std::vector<std::string>& argv, std::string_view flag) {
  std::string v;
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) v = argv[i + 1];
  return v;
}

namespace {

// A known word whose arguments passed: the process is set up and the word runs.
int runWord(const WordEntry& e, std::vector<std::string> argv, std::vector<std::string> args) {
  util::initRuntimeInfo();
  // Crash reports are cleaned of the owner token.
  diag::setCrashReportSecretSource([] { return std::vector<std::string>{identity::expectedToken()}; });
  // The notifier exists before any session does.
  (void)notify::processNotifier();
  // The anomaly check's grace period counts from the process's start.
  (void)api::processAnomalyCheck();
  Invocation inv;
  inv.argv = std::move(argv);
  inv.word = e.word;
  inv.args = std::move(args);
  // From the arguments as the flag check wrote them, so "--addr=x" counts.
  std::string addr = lastFlagValue(inv.args, "--addr");
  std::string backend = lastFlagValue(inv.args, "--backend");
  inv.listenAddr = addr.empty() ? util::frontendAddr() : addr;
  inv.hostAddr = addr.empty() ? util::defaultSessiondAddr() : addr;
  inv.backendAddr = backend.empty() ? util::defaultSessiondAddr() : backend;

  if (e.needsManager) inv.manager = createSessionManager();
  return e.run(inv);
}

}  // namespace

std::optional<int> answerBeforeRunning(const std::vector<std::string>& argv, std::vector<std::string>& args) {
  if (argv.size() < 2) {
    out(helpListing());
    return 2;
  }
  const std::string& word = argv[1];
  std::vector<std::string> rest(argv.begin() + 2, argv.end());
  if (word == "help" || word == "--help" || word == "-h") {
    if (word == "help" && asksForHelp(rest)) {
      out(*wordUsage("help"));
      return 0;
    }
    if (!rest.empty()) {
      auto usage = wordUsage(rest[0]);
      if (!usage) return unknownWord(rest[0]);
      out(*usage);
      return 0;
    }
    out(helpListing());
    return 0;
  }
  // The version with what the build was made from, as other programs'
  // --version answer (and `agent version`); nothing starts for it either.
  if (word == "--version") {
    out(versionLine(util::kAgentVersion, util::buildDescribe()) + "\n");
    return 0;
  }
  const WordEntry* e = findWord(word);
  if (!e) return unknownWord(word);
  if (asksForHelp(rest)) {
    out(wordUsage(word).value_or(std::string("usage: agent ") + word + "\n"));
    return 0;
  }
  // A flag the word does not define stops it here, before it acts.
  std::string diag;
  if (auto rc = e->anyArgs ? std::nullopt : checkWordFlags(word, rest, e->ownFlags, diag)) {
    err(diag);
    return *rc;
  }
  args = std::move(rest);
  return std::nullopt;
}

int runMain(int argc, char** argv) {
  std::vector<std::string> all(argv, argv + argc), args;
  if (auto rc = answerBeforeRunning(all, args)) return *rc;
  const WordEntry* e = findWord(all[1]);
  return runWord(*e, std::move(all), std::move(args));
}

}  // namespace agent

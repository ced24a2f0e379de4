/*
 * Builds the table of built-in harnesses as plain data and picks command lines out of a manifest.
 * make() fills what the entries share, then builtinHarnesses() adds flags, resume lines, health
 * checks and screen phrases to an entry before moving it into the list. The command pickers work
 * on whatever manifest they are given, while isSignInCommand() derives its own list from the table
 * once and keeps it. Nothing else is held between calls, so a caller may change the list it gets.
 */
#include "harness/builtin_table.hpp"

#include <algorithm>

#include "harness/local_endpoint.hpp"
#include "util/strings.hpp"

namespace harness {
namespace {

using Templates = std::map<std::string, std::string>;

// Takes its arguments by value and moves them into the manifest. Whatever it does not set keeps
// the manifest's default until the caller changes it on the result.
HarnessAdapterManifest make(std::string id, std::string name, std::string provider, std::string entry,
                            Templates templates, std::vector<std::string> caps, std::vector<std::string> envKeys,
                            std::vector<std::string> ready) {
  HarnessAdapterManifest m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Provider = std::move(provider);
  // Sessions start in the user's own shell; the two shell harnesses name
  // theirs.
  m.DefaultShell = "cmd";
  m.EntryPoint = std::move(entry);
  // The two shell harnesses pass no templates; for them CommandTemplates keeps its default and the
  // entry point is what remains to launch.
  if (!templates.empty()) m.CommandTemplates = std::move(templates);
  m.Capabilities = std::move(caps);
  m.EnvKeys = std::move(envKeys);
  m.ReadySignals = std::move(ready);
  m.Builtin = true;
  return m;
}

// The last three arguments may be left out and then stay empty, as in the two models of the gemini
// entry.
ModelOption model(std::string id, std::string label, std::string arg = "", std::vector<std::string> levels = {},
                  std::string def = "") {
  ModelOption o;
  o.ID = std::move(id);
  o.Label = std::move(label);
  o.Arg = std::move(arg);
  o.EffortLevels = std::move(levels);
  o.DefaultEffort = std::move(def);
  return o;
}

// What today's Claude Code says on its screen. Its folder trust question
// ("Quick safety check ... Yes, I trust this folder"), the key it offers to
// use, its theme choice on a first start, and the one-time question about
// auto mode, which takes an Enter as its answer; its permission prompt names
// the tool in a header ("Bash command") with the command below.
ScreenPhrases claudePhrases() {
  ScreenPhrases p;
  p.gates = {{"workspace_trust", {"yes, i trust this folder"}, {}},
             {"provider_auth", {"do you want to use this api key?"}, {}},
             {"provider_onboarding", {"choose the text style", "make auto mode your default permission mode?"}, {}}};
  // The first prompt does not name its tool, so it carries " command", the ending of a header such
  // as "Bash command". The other two name their tool outright.
  p.approvals = {{"Do you want to proceed?", "", "", " command", ""},
                 {"Do you want to make this edit", "Edit", "", "", ""},
                 {"Do you want to create", "Write", "", "", ""}};
  // The same question stands among the gates above in lower case. If its wording changes on
  // screen, both places have to follow.
  p.questions = {"Make auto mode your default permission mode?"};
  p.statusBars = {"? for shortcuts",       "esc to interrupt",   "manual mode on",
                  "bypass permissions on", "shift+tab to cycle", "auto mode on"};
  return p;
}

// Codex: its trust question in a new folder (which it draws after its
// prompt), its sign-in menu, its command approval with the command on a
// "$ " line, and the status bar under its prompt ("gpt-... default ·
// ~/folder · ... ? for shortcuts").
ScreenPhrases codexPhrases() {
  ScreenPhrases p;
  p.gates = {{"workspace_trust", {"trust this folder?", "1. trust and continue"}, {}},
             {"provider_auth", {"sign in with chatgpt"}, {}}};
  p.approvals = {{"Would you like to run the following command?", "shell", "", "", "$ "},
                 {"Would you like to make the following edits?", "apply_patch", "", "", ""}};
  // The bytes C2 B7 are the middle dot in UTF-8. The blanks around " default · " are part of the
  // phrase, so the bare word "default" is not the same text.
  p.statusBars = {"? for shortcuts",    "esc to interrupt", "context left", "ctrl + t to view",
                  " default \xC2\xB7 ", "worked for ",      "f2 to view"};
  // The UTF-8 bytes of "›" and a blank. The blank also ends the last hex escape: a hex digit
  // written right after \xBA would be read as part of it.
  p.promptMark = "\xE2\x80\xBA ";
  p.approveKey = "y";
  // The Escape character, so denying is a single key just as approving is.
  p.denyKey = "\x1b";
  p.stateMark = "7501";
  return p;
}

// Gemini CLI: its trust question, its sign-in choice, its permission
// prompt ("Allow execution of [Shell]?" under a header "? Shell <command>"),
// and the status lines around its input box.
ScreenPhrases geminiPhrases() {
  ScreenPhrases p;
  p.gates = {{"provider_auth", {"how would you like to authenticate"}, {}}};
  // "? " is the start of the header line. The first prompt leaves the tool name empty because that
  // header carries it; the second has the fixed name Edit.
  p.approvals = {{"Allow execution of", "", "? ", "", ""}, {"Apply this change?", "Edit", "? ", "", ""}};
  p.statusBars = {"? for shortcuts",   "shift+tab to accept edits",
                  "type your message", "workspace (/directory)",
                  "no sandbox",        "esc to cancel"};
  p.promptMark = "> ";
  return p;
}

// Used for the built-in launch line and as the model flag of the hermes entry, so a chosen model
// keeps the same provider as the default one.
const char* kHermesModelFlag = "-m {{model}} --provider custom:zai-coding";
// The double quotes let the shell expand the variable and still keep a path with blanks as one
// word.
const char* kGeminiLive = "\"$QUORVEL_AGENT_EXE\" gemini-live";

}  // namespace

// Gives "hermes -m glm-5.2 --provider custom:zai-coding".
std::string hermesBuiltinLine() { return "hermes " + util::replaceAll(kHermesModelFlag, "{{model}}", "glm-5.2"); }

std::vector<HarnessAdapterManifest> builtinHarnesses() {
  std::vector<HarnessAdapterManifest> v;
  // Room for the fifteen entries pushed below. The number only saves reallocations; an entry
  // beyond it would still be added.
  v.reserve(15);

  // Texts of the prompt's own hint line: the welcome banner also heads the
  // first-run screens, which may end without a prompt (offline).
  auto claude = make("claude-code", "Claude Code", "claude", "claude", {{"interactive", "claude"}},
                     {"interactive", "tasks", "hooks", "approvals"}, {"ANTHROPIC_API_KEY"},
                     {"shift+tab to cycle", "? for shortcuts", "bypass permissions on"});
  claude.ModelFlagTemplate = "--model {{model}}";
  claude.EffortFlagTemplate = "--effort {{effort}}";
  claude.ResumeTemplate = "claude --resume {{id}}";
  claude.TranscriptGlob = "~/.claude/projects/*/*.jsonl";
  claude.HealthCheck = HarnessHealthCheck{"~/.claude", "~/.claude/.credentials.json"};
  claude.Phrases = claudePhrases();
  v.push_back(std::move(claude));

  // The sign-in line differs from the launch line, which is what makes isSignInCommand() recognise
  // it.
  auto codex = make("codex", "ChatGPT", "openai", "codex --no-alt-screen",
                    {{"interactive", "codex --no-alt-screen"}, {"setup_auth", "codex login --device-auth"}},
                    {"interactive", "tasks"}, {}, {"OpenAI Codex"});
  codex.ModelFlagTemplate = "-m {{model}}";
  // The single quotes keep the shell from eating the double quotes: for "high" the line has -c
  // 'model_reasoning_effort="high"', and codex receives the value still quoted.
  codex.EffortFlagTemplate = "-c 'model_reasoning_effort=\"{{effort}}\"'";
  codex.ResumeTemplate = "codex resume {{id}}";
  codex.TranscriptGlob = "~/.codex/sessions/*/*/*/rollout-*.jsonl";
  codex.HealthCheck = HarnessHealthCheck{"~/.codex", "~/.codex/auth.json"};
  codex.Phrases = codexPhrases();
  v.push_back(std::move(codex));

  // The input box's placeholder: "Gemini CLI" is also in the words of its
  // trust and sign-in questions.
  auto gemini = make("gemini", "Gemini", "gemini", "gemini", {{"interactive", "gemini"}}, {"interactive", "tasks"},
                     {"GEMINI_API_KEY"}, {"Type your message"});
  gemini.ModelFlagTemplate = "-m {{model}}";
  gemini.ResumeTemplate = "gemini --resume {{id}}";
  gemini.TranscriptGlob = "~/.gemini/tmp/*/chats/*.jsonl";
  gemini.DefaultModel = "gemini-3.5-flash";
  gemini.Models = {model("gemini-3.5-flash", "Gemini 3.5 Flash"), model("gemini-3.1-pro", "Gemini 3.1 Pro")};
  // Two paths share one string, parted by "|", as in the grok and hermes entries.
  gemini.HealthCheck = HarnessHealthCheck{"~/.gemini", "~/.gemini/oauth_creds.json|~/.gemini/google_accounts.json"};
  gemini.Phrases = geminiPhrases();
  v.push_back(std::move(gemini));

  // The task line is the live line plus "--once". One side is made a std::string because two C
  // strings cannot be joined with +.
  v.push_back(make("gemini-live", "Gemini Live", "gemini", kGeminiLive,
                   {{"interactive", kGeminiLive}, {"task", std::string(kGeminiLive) + " --once {{task}}"}},
                   {"interactive", "tasks", "live", "websocket"}, {"GEMINI_API_KEY"}, {"Gemini Live"}));

  auto ollama =
      make("ollama", "Local model", "ollama", "ollama", {{"interactive", "ollama"}}, {"interactive", "local"}, {}, {});
  ollama.ServerKind = "ollama";
  ollama.BaseURL = ollamaDefaultBase();
  v.push_back(std::move(ollama));

  auto grok = make("grok", "Grok", "grok", "grok --no-alt-screen", {{"interactive", "grok --no-alt-screen"}},
                   {"interactive", "tasks"}, {"XAI_API_KEY"}, {"Grok Build"});
  grok.ModelFlagTemplate = "--model {{model}}";
  grok.EffortFlagTemplate = "--effort {{effort}}";
  grok.TranscriptGlob = "~/.grok/sessions/*/*/chat_history.jsonl";
  grok.HealthCheck = HarnessHealthCheck{"~/.grok/bin/grok|~/.local/bin/grok", "~/.grok/auth.json"};
  v.push_back(std::move(grok));

  // PowerShell 7 is the PowerShell of Linux.
  auto pwsh = make("powershell", "PowerShell", "powershell", "pwsh", {}, {"shell"}, {}, {});
  // Replaces the "cmd" that make() sets; the login bash below does the same with "wsl".
  pwsh.DefaultShell = "powershell";
  v.push_back(std::move(pwsh));

  // The WSL shell of the original is a login bash here.
  auto bash = make("wsl-bash", "Bash (login)", "wsl", "bash", {}, {"shell"}, {}, {});
  bash.DefaultShell = "wsl";
  v.push_back(std::move(bash));

  auto droid = make("droid", "Droid", "droid", "droid", {{"interactive", "droid"}, {"task", "droid exec {{task}}"}},
                    {"interactive", "tasks", "noninteractive", "models", "reasoning", "resume", "mcp", "plugins"},
                    {"FACTORY_API_KEY"}, {"Droid"});
  droid.ResumeTemplate = "droid --resume {{id}}";
  droid.HealthCheck = HarnessHealthCheck{};
  v.push_back(std::move(droid));

  // Here setup_auth equals the launch line, so isSignInCommand() does not count "pi" as a sign-in.
  auto pi = make("pi", "Pi", "pi", "pi", {{"interactive", "pi"}, {"setup_auth", "pi"}},
                 {"interactive", "tasks", "sessions", "skills", "extensions"}, {}, {});
  pi.HealthCheck = HarnessHealthCheck{"", "~/.pi/agent/auth.json"};
  v.push_back(std::move(pi));

  // One string for both the entry point and the interactive template, so the two cannot drift
  // apart.
  const std::string hermesLine = hermesBuiltinLine();
  auto hermes = make("hermes", "Hermes", "hermes", hermesLine, {{"interactive", hermesLine}},
                     {"interactive", "tasks", "memory", "skills", "messaging"}, {}, {"Welcome to Hermes Agent!"});
  hermes.ModelFlagTemplate = kHermesModelFlag;
  // Effort is a slash command here, such as "/reasoning high", and not a launch flag; openclaw has
  // the same arrangement with "/think".
  hermes.EffortInputTemplate = "/reasoning {{effort}}";
  hermes.ResumeTemplate = "hermes --resume {{id}}";
  hermes.HealthCheck = HarnessHealthCheck{"", "~/.config/hermes/auth.json|~/.local/share/hermes/auth.json"};
  v.push_back(std::move(hermes));

  auto agy = make("agy", "Antigravity CLI", "gemini", "agy", {{"interactive", "agy"}, {"task", "agy -i {{task}}"}},
                  {"interactive", "tasks"}, {}, {});
  agy.ModelFlagTemplate = "--model \"{{model}}\"";
  agy.EffortFlagTemplate = "--effort {{effort}}";
  agy.EffortLevels = {"low", "medium", "high"};
  agy.DefaultEffort = "high";
  agy.DefaultModel = "gemini-3.6-flash";
  // The Gemini entries have an Arg that ends in their default effort, so ID and Arg differ:
  // "gemini-3.6-flash" goes with "gemini-3.6-flash-high". Gemini 3.1 Pro offers no "medium",
  // although the harness-wide list has it. The last three entries leave Arg and levels empty.
  agy.Models = {
      model("gemini-3.6-flash", "Gemini 3.6 Flash", "gemini-3.6-flash-high", {"low", "medium", "high"}, "high"),
      model("gemini-3.5-flash", "Gemini 3.5 Flash", "gemini-3.5-flash-high", {"low", "medium", "high"}, "high"),
      model("gemini-3.1-pro", "Gemini 3.1 Pro", "gemini-3.1-pro-high", {"low", "high"}, "high"),
      model("claude-sonnet-4-6", "Claude Sonnet 4.6"),
      model("claude-opus-4-6-thinking", "Claude Opus 4.6 \xC2\xB7 Thinking"),
      model("gpt-oss-120b-medium", "GPT-OSS 120B \xC2\xB7 Medium"),
  };
  v.push_back(std::move(agy));

  auto opencode =
      make("opencode", "OpenCode", "opencode", "opencode",
           {{"interactive", "opencode"}, {"task", "opencode run {{task}}"}, {"serve", "opencode serve"}},
           {"interactive", "tasks", "noninteractive", "models", "resume", "serve", "agents"}, {}, {"OpenCode"});
  opencode.ModelFlagTemplate = "--model {{model}}";
  opencode.ResumeTemplate = "opencode --session {{id}}";
  v.push_back(std::move(opencode));

  auto openclaw = make("openclaw", "OpenClaw", "openclaw", "openclaw tui --local",
                       {{"interactive", "openclaw tui --local"}, {"setup_auth", "openclaw onboard"}},
                       {"interactive", "tasks", "gateway", "sessions", "goals"}, {}, {"OpenClaw"});
  openclaw.EffortInputTemplate = "/think {{effort}}";
  openclaw.EffortLevels = {"off", "minimal", "low", "medium", "high"};
  openclaw.DefaultEffort = "medium";
  openclaw.HealthCheck = HarnessHealthCheck{"", "~/.openclaw/openclaw.json"};
  v.push_back(std::move(openclaw));

  auto cursor = make("cursor-agent", "Cursor", "cursor", "cursor-agent",
                     {{"interactive", "cursor-agent"},
                      {"task", "cursor-agent --print --output-format text {{task}}"},
                      {"setup_auth", "cursor-agent login"}},
                     {"interactive", "tasks", "noninteractive", "models", "resume"},
                     {"CURSOR_API_KEY", "CURSOR_AUTH_TOKEN"}, {"Cursor Agent"});
  cursor.ModelFlagTemplate = "--model {{model}}";
  cursor.ResumeTemplate = "cursor-agent --resume {{id}}";
  v.push_back(std::move(cursor));
  return v;
}

// Trimming comes before the test, so a template of blanks counts as missing and the next choice is
// tried. The result is empty only when the entry point is blank too.
std::string firstHarnessCommand(const HarnessAdapterManifest& m) {
  for (const char* name : {"interactive", "task"}) {
    std::string t(util::trimSpace(m.templateOf(name)));
    if (!t.empty()) return t;
  }
  return std::string(util::trimSpace(m.EntryPoint));
}

// An entry without its own sign-in line is set up by starting it: droid gives "droid", while codex
// gives "codex login --device-auth".
std::string harnessAuthSetupCommand(const HarnessAdapterManifest& m) {
  std::string t(util::trimSpace(m.templateOf("setup_auth")));
  return t.empty() ? firstHarnessCommand(m) : t;
}

// Compares whole lines word by word: both sides are split and joined again with single blanks, so
// extra spacing does not matter. An added argument makes it a different line and gives false.
bool isSignInCommand(std::string_view line) {
  const std::string words = util::join(util::fields(util::trimSpace(line)), " ");
  if (words.empty()) return false;
  // Built on the first call that has a non-blank line and kept from then on; the language makes
  // this initialisation happen once even when threads race for it.
  static const std::vector<std::string> signIns = [] {
    std::vector<std::string> v;
    for (const auto& m : builtinHarnesses()) {
      std::string auth(util::trimSpace(m.templateOf("setup_auth")));
      // Drops lines that also start the harness, since those may be repeated. From the table above
      // this leaves "codex login --device-auth", "openclaw onboard" and "cursor-agent login".
      if (!auth.empty() && auth != firstHarnessCommand(m)) v.push_back(util::join(util::fields(auth), " "));
    }
    return v;
  }();
  return std::find(signIns.begin(), signIns.end(), words) != signIns.end();
}

}  // namespace harness

// The pure rules of the neighbouring services that the core calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fabric/mcp_mode.hpp"
#include "harness/chat_capable.hpp"
#include "harness/harness.hpp"
#include "harness/run_text.hpp"
#include "harness/runtime_model.hpp"
#include "mesh/mesh.hpp"
#include "session/adb_health.hpp"
#include "usage/usage.hpp"
#include "util/env.hpp"
#include "util/temp_dir.hpp"
#include "util/timefmt.hpp"

using env::ScopedOverride;

namespace {
// Creates missing parent folders first and replaces any earlier content, so a test can rewrite the
// same path.
void writeFile(const std::string& p, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
}  // namespace

TEST(HarnessIDs, CleanAndProvider) {
  // Blanks, dots, underscores and slashes become dashes, runs of them collapse to one, and a plus
  // sign simply disappears. The limit is 64 characters: the last case has 65, and cutting it
  // leaves a trailing dash that is dropped too, so 63 remain.
  std::pair<std::string, std::string> clean[] = {
      {"  My Tool.v2 ", "my-tool-v2"},
      {"Claude Code", "claude-code"},
      {"--a__b--", "a-b"},
      {"a. /b", "a-b"},
      {"a+b", "ab"},
      {"  ", ""},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "-y", std::string(63, 'x')},
  };
  for (auto& [in, want] : clean) EXPECT_EQ(harness::cleanHarnessID(in), want) << in;
  // The display name works as well as the id, and an unknown harness gives an empty provider.
  EXPECT_EQ(harness::providerForHarnessID("Claude Code"), "claude");
  EXPECT_EQ(harness::providerForHarnessID("codex"), "openai");
  EXPECT_EQ(harness::providerForHarnessID("cursor-agent"), "cursor");
  EXPECT_EQ(harness::providerForHarnessID("my-custom"), "");
}

TEST(HarnessIDs, HermesProviderFlag) {
  EXPECT_EQ(harness::hermesLaunchProvider("hermes.bat -m x --provider=XAI-OAUTH"), "xai-oauth");
  EXPECT_EQ(harness::hermesLaunchProvider("hermes.bat --provider  custom:zai-coding -m x"), "custom:zai-coding");
  EXPECT_EQ(harness::hermesLaunchProvider("hermes.bat -m x"), "");
  // Both spellings of the flag are removed, and a single new one is appended at the end. An id
  // with a blank or a slash is refused, which leaves the command as it was.
  EXPECT_EQ(harness::applyHermesProviderSwap("h --provider a  -m x --provider=b", " custom:zai-coding"),
            "h -m x --provider custom:zai-coding");
  EXPECT_EQ(harness::applyHermesProviderSwap("h --provider a", "bad id"), "h --provider a");
  EXPECT_EQ(harness::applyHermesProviderSwap("h --provider a", "x/y"), "h --provider a");
  EXPECT_EQ(harness::applyHermesProviderSwap("", "x"), "");
}

TEST(RunsText, ProvidersAndCodexWords) {
  // The command text outweighs the shell named in the second argument.
  EXPECT_EQ(harness::providerFromRun("hermes -m glm-5.2", "powershell"), "hermes");
  EXPECT_EQ(harness::providerFromRun("OpenCode run", ""), "opencode");
  EXPECT_EQ(harness::providerFromRun("codex.cmd resume x", "cmd"), "openai");
  EXPECT_EQ(harness::providerFromRun("foo --provider xai-oauth", ""), "grok");
  EXPECT_EQ(harness::providerFromRun("", " "), "");
  // "pi" counts only as a whole word, so "pipeline" does not match.
  EXPECT_EQ(harness::providerFromText("pi"), "pi");
  EXPECT_EQ(harness::providerFromText("run pi now"), "pi");
  EXPECT_EQ(harness::providerFromText("pipeline"), "");
  EXPECT_EQ(harness::providerFromText("gpt-5 session"), "openai");
  EXPECT_EQ(harness::providerFromText("bash"), "wsl");
  EXPECT_EQ(harness::providerFromText("pwsh"), "powershell");
  // The whole trimmed text must be the exit word, in either case; further words make it an
  // ordinary message.
  EXPECT_TRUE(harness::isCodexExitRequest("  /Quit "));
  EXPECT_FALSE(harness::isCodexExitRequest("exit now"));
  EXPECT_TRUE(harness::isCodexRun(" CODEX", ""));
  EXPECT_TRUE(harness::isCodexRun("", "OpenAI"));
  EXPECT_FALSE(harness::isCodexRun("claude-code", "claude"));
  // The last session id in the output wins, and the blank after the colon is optional.
  EXPECT_EQ(harness::scanHermesSessionID("Session: 20260101_120000_abcd\nSession:20260102_130000_0123456789ab x"),
            "20260102_130000_0123456789ab");
  EXPECT_EQ(harness::scanHermesSessionID("Session: 2026_1200_abcd"), "");
}

TEST(RunsText, CodexConfigEffort) {
  TempDir t;
  ScopedOverride home("CODEX_HOME", t.path);
  // A fake clock lets the test step over the cache lifetime without sleeping.
  util::FakeClock clock;
  util::ScopedClock sc(clock);
  clock.advance(std::chrono::hours(1));  // past any earlier cached answer
  // Single quotes, a trailing note and upper case are all accepted, and the level comes back in
  // lower case.
  writeFile(t / "config.toml", "# c\n\nmodel = \"x\"\nmodel_reasoning_effort = 'High' # note\n[profiles]\n");
  EXPECT_EQ(harness::codexConfigEffort(), "high");
  writeFile(t / "config.toml", "model_reasoning_effort = \"turbo\"\n");
  EXPECT_EQ(harness::codexConfigEffort(), "high");  // cached for 5 s
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(harness::codexConfigEffort(), "");  // not a known level
  writeFile(t / "config.toml", "[t]\nmodel_reasoning_effort = \"low\"\n");
  // Without this step the cached empty answer from the check before would satisfy the next one,
  // and the new file would go unread.
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(harness::codexConfigEffort(), "");  // only before the first table
}

TEST(ChatAndMCP, Switches) {
  // A harness id that is not blank decides alone, so "opencode" is refused despite the provider
  // "claude". Only a blank id falls back to the provider.
  EXPECT_TRUE(harness::chatConversationCapable(" Claude-Code ", ""));
  EXPECT_FALSE(harness::chatConversationCapable("opencode", "claude"));
  EXPECT_TRUE(harness::chatConversationCapable("  ", "Anthropic"));
  EXPECT_FALSE(harness::chatConversationCapable("", "ollama"));
  // Values are trimmed and lowercased, and anything unknown or empty means "dual".
  for (auto [v, want] : std::vector<std::pair<const char*, const char*>>{
           {" OFF ", "off"}, {"modern", "modern"}, {"legacy", "legacy"}, {"weird", "dual"}, {"", "dual"}}) {
    ScopedOverride m("TARVIK_MCP_MODE", std::string(v));
    EXPECT_EQ(fabric::mcpMode(), want) << v;
  }
  // Writing needs one of the accepted words; "on" is not among them and leaves it disabled.
  for (auto [v, want] : std::vector<std::pair<const char*, bool>>{{" Yes", true}, {"1", true}, {"on", false}}) {
    ScopedOverride m("TARVIK_MCP_ALLOW_WRITE", std::string(v));
    EXPECT_EQ(fabric::mcpWriteEnabled(), want) << v;
  }
  // 1,800,000,000 seconds falls in mid-January 2027.
  EXPECT_EQ(usage::transferMonthKey(util::fromUnixSeconds(1'800'000'000)), "2027-01");
}

TEST(AdbEnv, HealthRecordsBecomeSessionVariables) {
  TempDir t;
  ScopedOverride xdg("XDG_STATE_HOME", t.path);
  ScopedOverride ch("TARVIK_CHANNEL", std::nullopt);
  // A fixed time makes the age limits exact to the second.
  const auto now = util::fromUnixSeconds(1'800'000'000);
  const std::string file = t / "tarvik/adb_health.json";
  // Values are pasted in without escaping, so they must not contain quotes or backslashes.
  auto rec = [](const std::string& status, const std::string& reason, const std::string& serial,
                const std::string& route, int64_t at) {
    return "{\"schema\":1,\"status\":\"" + status + "\",\"reason\":\"" + reason + "\",\"serial\":\"" + serial +
           "\",\"route\":\"" + route + "\",\"checked_at\":" + std::to_string(at) + "}";
  };
  struct Case {
    std::string content;  // "" = no file
    std::string status, reason, serial;
  } cases[] = {
      {"", "unknown", "health_missing", ""},
      {"not json", "unknown", "health_invalid", ""},
      {"{\"schema\":2,\"checked_at\":1800000000}", "unknown", "health_invalid", ""},
      {rec("ready", "roundtrip_ok", "R58N", "usb", 1'800'000'000 - 121), "offline", "health_stale", ""},
      {rec("ready", "roundtrip_ok", "R58N", "usb", 1'800'000'000 + 31), "offline", "health_stale", ""},
      {rec(" READY ", "roundtrip_ok", "R58N", "usb", 1'800'000'000 - 120), "ready", "roundtrip_ok", "R58N"},
      {rec("ready", "roundtrip_ok", "emulator-5554", "usb", 1'800'000'000), "offline", "health_target_mismatch", ""},
      {rec("ready", "roundtrip_ok", "10.0.0.5:5555", "wireless/lan", 1'800'000'000), "ready", "roundtrip_ok",
       "10.0.0.5:5555"},
      {rec("ready", "roundtrip_ok", "127.0.0.1:5555", "wireless/lan", 1'800'000'000), "offline",
       "health_target_mismatch", ""},
      {rec("ready", "connect_recovered", "127.0.0.1:15555", "tarvik-loopback", 1'800'000'000), "ready",
       "connect_recovered", "127.0.0.1:15555"},
      {rec("ready", "guess", "R58N", "usb", 1'800'000'000), "offline", "health_target_mismatch", ""},
      {rec("busy", "", "R58N", "usb", 1'800'000'000), "unknown", "not_ready", ""},
      {rec("offline", "unplugged", "", "usb", 1'800'000'000), "offline", "unplugged", ""},
  };
  for (const auto& c : cases) {
    // Removing the file keeps one case's record from leaking into the next, and gives the empty
    // case its missing file.
    std::filesystem::remove(file);
    if (!c.content.empty()) writeFile(file, c.content);
    std::vector<std::string> want = {"TARVIK_ADB_HEALTH_FILE=" + file, "TARVIK_ADB_TARGET=127.0.0.1:15555",
                                     "TARVIK_ADB_STATUS=" + c.status, "TARVIK_ADB_REASON=" + c.reason};
    // The serial is exported only for a ready device. The vectors are compared whole, so the order
    // of the variables counts as well.
    if (c.status == "ready") want.push_back("ANDROID_SERIAL=" + c.serial);
    EXPECT_EQ(session::sessionAdbEnv(now), want) << c.content;
  }
}

TEST(MeshPaths, NodeNameAndGuardedPaths) {
  // These overrides keep the machine's own settings out, so every path below is built from the
  // temporary folder.
  TempDir t;
  ScopedOverride xdg("XDG_STATE_HOME", t.path);
  ScopedOverride ch("TARVIK_CHANNEL", std::nullopt);
  ScopedOverride meshDir("QUORVEL_BETA_MESH_DIR", std::nullopt);
  ScopedOverride pairDir("QUORVEL_BETA_PAIRING_DIR", std::nullopt);
  ScopedOverride key("QUORVEL_BETA_AGENT_KEY", std::nullopt);
  const std::string base = t / "tarvik";
  EXPECT_EQ(mesh::stateDir("n1"), base + "/beta-mesh-n1");
  EXPECT_EQ(mesh::pairingFile(), base + "/agent_pairing.json");
  EXPECT_EQ(mesh::agentKeyPath(), base + "/agent_ed25519");
  {
    // A pinned name is used as given, apart from its outer blanks.
    ScopedOverride n("QUORVEL_BETA_NODE_HOSTNAME", " pinned-name ");
    EXPECT_EQ(mesh::nodeHostname(), "pinned-name");
  }

  // A fresh preferred folder: the sibling with the newest state wins.
  const std::string state(100, 's');
  writeFile(base + "/beta-mesh-tarvik-my-pc-old/" + mesh::kMeshStateFile, state);
  writeFile(base + "/beta-mesh-tarvik-my-pc2/" + mesh::kMeshStateFile, state);
  writeFile(base + "/beta-mesh-tarvik-my-pc3/" + mesh::kMeshStateFile, "tiny");  // under 64 bytes: empty
  // Explicit times are set because the files are written moments apart. The folder written first
  // gets the newer time, so creation order cannot decide. The "tiny" file keeps the latest time of
  // all and must still lose because of its size.
  struct timespec older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{2000, 0}, {2000, 0}};
  ::utimensat(AT_FDCWD, (base + "/beta-mesh-tarvik-my-pc-old/" + mesh::kMeshStateFile).c_str(), newer, 0);
  ::utimensat(AT_FDCWD, (base + "/beta-mesh-tarvik-my-pc2/" + mesh::kMeshStateFile).c_str(), older, 0);
  // The host name is cut at its first dot, lowercased and prefixed, giving "tarvik-my-pc". That
  // folder has no state yet, so the sibling stamped 2000 beats the one stamped 1000.
  EXPECT_EQ(mesh::machineNodeName("My-PC.example.org", false, base), "tarvik-my-pc-old");
  // With the flag set, the siblings are not considered and the preferred name stands.
  EXPECT_EQ(mesh::machineNodeName("My-PC", true, base), "tarvik-my-pc");
  // A preferred folder with state of its own keeps the preferred name.
  writeFile(base + "/beta-mesh-tarvik-my-pc/" + mesh::kMeshStateFile, state);
  EXPECT_EQ(mesh::machineNodeName("my-pc", false, base), "tarvik-my-pc");
  // A host name with nothing before its first dot gives no node name at all, not a bare prefix.
  EXPECT_EQ(mesh::machineNodeName("...", false, base), "");
}

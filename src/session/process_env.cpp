// The environment a session's child gets on top of the agent's own.
#include <algorithm>
#include <mutex>

#include "platform/shells_exec.hpp"
#include "session/adb_health.hpp"
#include "session/session.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace session {

const std::vector<std::string>& reservedSessionEnvKeys() {
  static const std::vector<std::string> keys = {"PATH",
                                                "PATHEXT",
                                                "COMSPEC",
                                                "SYSTEMROOT",
                                                "WINDIR",
                                                "HOME",
                                                "USERPROFILE",
                                                "APPDATA",
                                                "LOCALAPPDATA",
                                                "TEMP",
                                                "TMP",
                                                "QZ_SESSION",
                                                "QUORVEL_AGENT_EXE",
                                                "QUORVEL_AGENT_DIR",
                                                "ANDROID_SERIAL",
                                                "TARVIK_ADB_HEALTH_FILE",
                                                "TARVIK_ADB_TARGET",
                                                "TARVIK_ADB_STATUS",
                                                "TARVIK_ADB_REASON",
                                                "LD_PRELOAD",
                                                "LD_LIBRARY_PATH",
                                                "DYLD_INSERT_LIBRARIES",
                                                "DYLD_LIBRARY_PATH"};
  return keys;
}

const std::vector<std::string>& blankedChildEnvKeys() {
  static const std::vector<std::string> keys = {"CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SUBAGENT",
                                                "CLAUDE_CODE_ENTRYPOINT", "CODEX_CHILD_SESSION"};
  return keys;
}

namespace {
std::mutex hookBaseMu;
std::string& hookBaseSlot() {
  static auto* base = new std::string();  // read by sessions revived on other threads
  return *base;
}
}  // namespace

void setHookBase(const std::string& listenAddr) {
  std::string host = listenAddr, port;
  if (auto colon = listenAddr.rfind(':'); colon != std::string::npos) {
    host = listenAddr.substr(0, colon);
    port = listenAddr.substr(colon + 1);
  }
  // A wildcard listener is reached on loopback by the sessions it hosts.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]" || host == "::") host = "[::1]";
  std::string base = port.empty() ? std::string() : "http://" + host + ":" + port;
  std::lock_guard lk(hookBaseMu);
  hookBaseSlot() = base;
}

std::string hookBase() {
  std::lock_guard lk(hookBaseMu);
  return hookBaseSlot();
}

bool sessionEnvKeyAllowed(std::string_view key) {
  key = util::trimSpace(key);
  if (key.empty() || key[0] < 'A' || key[0] > 'Z') return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  const auto& reserved = reservedSessionEnvKeys();
  if (std::find(reserved.begin(), reserved.end(), key) != reserved.end()) return false;
  // Names through which a value runs code in a POSIX child: a startup file
  // or command of the shell, or a library loaded into every program.
  static const std::vector<std::string_view> injection = {
      "BASH_ENV",   "ENV", "PROMPT_COMMAND", "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH",
      "GCONV_PATH", "PS4", "SHELLOPTS",      "BASHOPTS"};
  return std::find(injection.begin(), injection.end(), key) == injection.end();
}

std::vector<std::string> sessionEnv(const std::string& id, const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  out.push_back("QZ_SESSION=" + id);
  // Started from inside a harness: the child must not believe it is a
  // harness's own sub-process.
  for (const auto& k : blankedChildEnvKeys()) {
    if (!env::get(k).empty()) out.push_back(k + "=");
  }
  out.push_back("CLAUDE_CODE_FORCE_SESSION_PERSISTENCE=1");
  out.push_back("CLAUDE_CODE_DISABLE_ALTERNATE_SCREEN=1");
  for (auto& line : session::sessionAdbEnv(util::now())) out.push_back(std::move(line));

  std::string exe = util::executablePath();
  std::string exeDir = exe.empty() ? std::string() : util::dirName(exe);
  if (!exe.empty()) {
    out.push_back("QUORVEL_AGENT_EXE=" + exe);
    out.push_back("QUORVEL_AGENT_DIR=" + exeDir);
  }
  if (std::string base = hookBase(); !base.empty() && env::get("QUORVEL_BETA_HOOK_URL").empty())
    out.push_back("QUORVEL_BETA_HOOK_URL=" + base);
  out.push_back("PATH=" + platform::sessionSearchPath());

  for (const auto& [k, v] : extra) {
    if (!sessionEnvKeyAllowed(k)) continue;
    if (v.empty() || v.size() > 4096 || v.find('\0') != std::string::npos) continue;
    // The trimmed key: "FOO " would otherwise name a different variable
    // than the one that passed the check.
    out.push_back(std::string(util::trimSpace(k)) + "=" + v);
  }
  return out;
}

}  // namespace session

/*
 * Holds the session host's callbacks behind a mutex and answers through them, with a default for
 * each slot left empty. Tools are then looked up by name, the shell list is empty, and a plain
 * character rule decides on environment names.
 */
#include "harness/registry_host.hpp"

#include <mutex>

#include "platform/shells_exec.hpp"

namespace harness {
namespace {

std::mutex gHostMu;
RegistryHost gHost;

// Returns a copy, so a callback runs without the lock held and may itself call setRegistryHost.
RegistryHost current() {
  std::lock_guard lk(gHostMu);
  return gHost;
}

}  // namespace

void setRegistryHost(RegistryHost h) {
  std::lock_guard lk(gHostMu);
  gHost = std::move(h);
}

std::map<std::string, std::string> hostAITools() {
  if (auto h = current(); h.aiTools) return h.aiTools();
  static const char* kNames[] = {"claude", "codex",    "gemini",   "agy", "grok",
                                 "droid",  "openclaw", "opencode", "pi",  "ollama"};
  std::map<std::string, std::string> found;
  for (const char* n : kNames)
    if (std::string p = lookPathForSessions(n); !p.empty()) found[n] = p;
  return found;
}

std::vector<ShellEntry> hostShells() {
  if (auto h = current(); h.shells) return h.shells();
  return {};
}

bool envKeyAllowed(std::string_view key) {
  if (auto h = current(); h.envKeyAllowed) return h.envKeyAllowed(key);
  // The first character must be a letter: "A1_B" passes, "_A" and "1A" do not.
  if (key.empty() || key[0] < 'A' || key[0] > 'Z') return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string lookPathForSessions(std::string_view name) {
  return platform::findExecutable(name, platform::sessionSearchPath());
}

}  // namespace harness
